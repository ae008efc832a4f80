#pragma once

// Small files through the Waku node: the FileEnvelope record inside the encrypted envelope of
// room messages, the rules that turn a name from the network into a safe file name, and the
// loop that hands each received file to a writer the caller chooses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/random.hpp"
#include "relay/envelope.hpp"
#include "relay/receive_loop.hpp"

namespace relay {

/// The largest file `send-file` sends: 64 KB.
inline constexpr std::size_t kMaxFileSize = 65536;

/// "file too large: N bytes exceeds maximum 65536 bytes (64 KB)".
std::string too_large(std::size_t size);

/// The record inside an encrypted file envelope.
struct FileEnvelope {
  std::string filename;  // sanitized base name
  std::uint64_t size = 0;
  std::string data;  // standard base64 of the content
};

/// The file key: the same room secret as the message key; files differ by their topic only.
Secret32 derive_file_key(const base::Bytes32& k_room);
/// Lowercase hex of the room's `topic_file`.
std::string derive_topic_file_hex(const base::Bytes32& k_room);
/// "/orvane/1/" + topic_hex + "/proto".
std::string file_content_topic(std::string_view topic_hex);

/// The last "/"- and then "\"-separated part of `name`, without Unicode white space at its ends.
/// Fails with "filename contains '..': path traversal rejected" when ".." occurs anywhere in
/// `name`, or "filename is empty after sanitization".
base::Result<std::string, std::string> sanitize_filename(std::string_view name);

/// The encrypted FileEnvelope of `content` named `filename` (sanitized first). Fails as
/// sanitize_filename, with "file too large: N bytes exceeds maximum 65536 bytes (64 KB)",
/// "failed to serialize file envelope: " or "AES-256-GCM encryption failed: ".
base::Result<base::Bytes, std::string> encrypt_file(std::span<const std::uint8_t, 32> key,
                                                    std::string_view filename,
                                                    base::ByteView content,
                                                    platform::RandomSource& random);

/// The record of an encrypted file envelope, its name sanitized. Fails as decrypt, with
/// "invalid file envelope JSON: " + the reader's description, or as sanitize_filename.
base::Result<FileEnvelope, std::string> decrypt_file(std::span<const std::uint8_t, 32> key,
                                                     base::ByteView envelope);

/// The record of a decrypted file envelope, its name sanitized. Fails as decrypt_file does
/// after decrypting.
base::Result<FileEnvelope, std::string> read_file_record(base::ByteView plaintext);

/// The content of a record. Fails with "invalid base64 in file envelope data: " or
/// "file size mismatch: envelope says N bytes, data is M bytes".
base::Result<base::Bytes, std::string> extract_file_data(const FileEnvelope& envelope);

/// The last component of a path under the system's rules ("." components and trailing
/// separators ignored); none for a path that ends in "..", is a root or holds no name, or whose
/// name is not UTF-8.
std::optional<std::string> base_name(std::string_view path);

/// Writes a received file's content under a name (one path component, already sanitized)
/// directly inside the output directory, replacing a file of that name; fails with the system's
/// description.
using FileWriter = std::function<Outcome(const std::string& name, base::ByteView content)>;

/// Handles one new envelope of `receive-files`: decrypts it and has `write` put the file
/// directly inside the output directory, whose path `output_dir` is used in the report only.
/// Gives the line to report on standard error, success or not.
std::string store_received_file(std::span<const std::uint8_t, 32> key, base::ByteView envelope,
                                const std::string& output_dir, const FileWriter& write);

/// Says, before each write, that the output directory is still the one at its path; its failure
/// ends the loop with that text, before the write.
using DirectoryCheck = std::function<Outcome()>;

/// The loop of `receive-files`, reporting on io.err only. A record that opens but is refused
/// (not a file record, a name refused) is reported as "decrypt error (skipping): ".
Outcome receive_files(LoopIo& io, std::string_view relay_url, std::string_view topic,
                      const Secret32& key, const std::string& output_dir, const FileWriter& write,
                      const HistoryPlan& plan = {}, const DirectoryCheck& check = {});

}  // namespace relay
