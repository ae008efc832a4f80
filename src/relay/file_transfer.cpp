/*
 * Packs a file into a JSON record of filename, size and data, with the content in standard base64,
 * and seals it under the room's message key; receipt reverses this. Names pass through
 * sanitize_filename on both sides, so only a last path component without '..' is ever written or
 * reported. receive_files runs the shared poll loop with a handler that opens each envelope and
 * checks the record's size against its decoded data. It writes through a FileWriter wrapped to
 * check the output directory first, then tells the loop whether the file was kept, failed to open,
 * or ended the run.
 */
#include "relay/file_transfer.hpp"

#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "derive/derive.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "relay/node_client.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

// The three fields a record must carry, with the kinds parse_struct checks them against.
constexpr json::FieldShape kFileEnvelopeFields[] = {
    {"filename", json::Kind::String},
    {"size", json::Kind::U64},
    {"data", json::Kind::String},
};
constexpr json::RecordShape kFileEnvelopeShape{"FileEnvelope", kFileEnvelopeFields};

}  // namespace

std::string too_large(std::size_t size) {
  return "file too large: " + std::to_string(size) + " bytes exceeds maximum " +
         std::to_string(kMaxFileSize) + " bytes (64 KB)";
}

Secret32 derive_file_key(const base::Bytes32& k_room) {
  return derive_message_key(k_room);
}

std::string derive_topic_file_hex(const base::Bytes32& k_room) {
  return base::hex::encode(derive::derive_topics(k_room).topic_file);
}

std::string file_content_topic(std::string_view topic_hex) {
  return content_topic(topic_hex);
}

base::Result<std::string, std::string> sanitize_filename(std::string_view name) {
  // Any '..' anywhere rejects the name, even inside a..b, before any stripping happens.
  if (name.find("..") != std::string_view::npos) {
    return base::unexpected(std::string("filename contains '..': path traversal rejected"));
  }
  // Keeps what follows the last '/' and then the last backslash, so dir/sub\x.txt becomes x.txt. A
  // name ending in a separator, such as a/, is left empty and fails below.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (const auto backslash = name.rfind('\\'); backslash != std::string_view::npos) {
    name.remove_prefix(backslash + 1);
  }
  name = base::utf8::trim(name);
  if (name.empty()) {
    return base::unexpected(std::string("filename is empty after sanitization"));
  }
  return std::string(name);
}

base::Result<base::Bytes, std::string> encrypt_file(std::span<const std::uint8_t, 32> key,
                                                    std::string_view filename,
                                                    base::ByteView content,
                                                    platform::RandomSource& random) {
  // The name is checked before the size, so a bad name is reported even for an oversized file.
  TRY_ASSIGN(const std::string name, sanitize_filename(filename));
  if (content.size() > kMaxFileSize) {
    return base::unexpected(too_large(content.size()));
  }
  // A JSON text holds UTF-8 only; the receiver's reader would refuse anything else.
  if (!base::utf8::is_valid(name)) {
    return base::unexpected(
        std::string("failed to serialize file envelope: file name is not valid UTF-8"));
  }
  // The record is written by hand. Only the name needs JSON escaping; the size is decimal and
  // base64 needs none.
  std::string record = R"({"filename":)";
  json::write_string(record, name);
  record.append(R"(,"size":)" + std::to_string(content.size()) + R"(,"data":")");
  const std::size_t at = record.size();
  // The base64 is encoded straight into the record's grown tail, with no separate copy of the
  // encoded content.
  record.resize(at + b64::encoded_size(content.size()));
  b64::encode_into(content, record.data() + at, b64::Alphabet::Standard);
  record.append(R"("})");
  auto envelope = encrypt(key, base::as_bytes(record), random);
  // The plaintext record holds the whole file and is wiped whether or not sealing succeeded.
  platform::wipe(std::span<char>(record));
  return envelope;
}

base::Result<FileEnvelope, std::string> decrypt_file(std::span<const std::uint8_t, 32> key,
                                                     base::ByteView envelope) {
  TRY_ASSIGN(base::Bytes plaintext, decrypt(key, envelope));
  auto record = read_file_record(plaintext);
  // Wiped after parsing, whatever the parse's outcome.
  platform::wipe(plaintext);
  return record;
}

base::Result<FileEnvelope, std::string> read_file_record(base::ByteView plaintext) {
  auto parsed = json::parse_struct(base::as_text(plaintext), kFileEnvelopeShape, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid file envelope JSON: " + parsed.error());
  }
  json::Value& record = *parsed;
  FileEnvelope file;
  file.filename = json::field_text(record, kFileEnvelopeShape, "filename");
  file.size = json::field_u64(record, kFileEnvelopeShape, "size");
  file.data = json::field_text(record, kFileEnvelopeShape, "data");
  // The sender's name is sanitized again on receipt: ../x fails and a/b becomes b, so the received
  // name cannot steer the write.
  TRY_ASSIGN(file.filename, sanitize_filename(file.filename));
  return file;
}

base::Result<base::Bytes, std::string> extract_file_data(const FileEnvelope& envelope) {
  auto content = b64::decode(envelope.data, b64::Alphabet::Standard);
  if (!content) {
    return base::unexpected("invalid base64 in file envelope data: " + content.error());
  }
  // The declared size must equal the decoded length exactly; any difference refuses the file.
  if (content->size() != envelope.size) {
    return base::unexpected("file size mismatch: envelope says " + std::to_string(envelope.size) +
                            " bytes, data is " + std::to_string(content->size()) + " bytes");
  }
  return std::move(content).value();
}

std::optional<std::string> base_name(std::string_view path) {
  const std::optional<std::string_view> last = platform::last_path_component(path);
  // No component, a '..' component, or one that is not UTF-8 gives nothing.
  if (!last || *last == ".." || !base::utf8::is_valid(*last)) {
    return std::nullopt;
  }
  return std::string(*last);
}

namespace {

// The report on one envelope, and the failure to open it, when it did not: only those are the
// loop's to say within its bounds on a flood. A record that opens but is refused is said with
// the same prefix (scripts match that one), yet it came from someone who holds the room's key.
struct FileReport {
  std::string line;
  // Set only when decryption itself failed, and carries its error. A record that opens but is then
  // refused leaves it empty.
  Unopened unopened;
};

FileReport report_received_file(std::span<const std::uint8_t, 32> key, base::ByteView envelope,
                                const std::string& output_dir, const FileWriter& write) {
  auto plaintext = decrypt(key, envelope);
  if (!plaintext) {
    return {"decrypt error (skipping): " + plaintext.error() + "\n", plaintext.error()};
  }
  auto record = read_file_record(*plaintext);
  platform::wipe(*plaintext);
  if (!record) {
    return {"decrypt error (skipping): " + record.error() + "\n", std::nullopt};
  }
  auto content = extract_file_data(*record);
  if (!content) {
    return {"file data error (skipping): " + content.error() + "\n", std::nullopt};
  }
  // The received name is one more component of the directory's path, never a path of its own.
  const std::string target = base::join_path(output_dir, record->filename);
  // The writer gets only the sanitized name; target is composed for the report line.
  auto written = write(record->filename, *content);
  const std::size_t size = content->size();
  // The decoded content is wiped whether or not the write succeeded.
  platform::wipe(*content);
  if (!written) {
    return {"failed to write '" + target + "': " + written.error() + "\n", std::nullopt};
  }
  return {"File received: " + record->filename + " (" + std::to_string(size) + " bytes) \u2192 " +
              target + "\n",
          std::nullopt};
}

}  // namespace

std::string store_received_file(std::span<const std::uint8_t, 32> key, base::ByteView envelope,
                                const std::string& output_dir, const FileWriter& write) {
  return report_received_file(key, envelope, output_dir, write).line;
}

Outcome receive_files(LoopIo& io, std::string_view relay_url, std::string_view topic,
                      const Secret32& key, const std::string& output_dir, const FileWriter& write,
                      const HistoryPlan& plan, const DirectoryCheck& check) {
  HistoryPlan files = plan;
  files.carries = "file";
  // A directory that is no longer at its path ends the loop before anything is written: the
  // report would name a path the file is not at.
  std::optional<std::string> gone;
  bool unwritten = false;
  // Runs the directory check before each write. On failure the write is skipped and the error is
  // kept in gone for the handler.
  const FileWriter checked = [&](const std::string& name, base::ByteView content) -> Outcome {
    if (check) {
      if (auto here = check(); !here) {
        gone = std::move(here.error());
        return base::unexpected(*gone);
      }
    }
    Outcome written = write(name, content);
    unwritten = !written;
    return written;
  };
  return poll_until_stopped(
      io, relay_url, topic,
      [&](base::ByteView envelope, const Origin&) -> base::Result<Handled, std::string> {
        // Reset for each envelope, because checked runs only when a record reaches a write.
        // Without the reset, an earlier failed write would mark a later envelope as not kept.
        unwritten = false;
        FileReport report = report_received_file(key.span(), envelope, output_dir, checked);
        // A vanished directory ends the whole loop with its error, before any line is printed for
        // this envelope.
        if (gone) {
          return base::unexpected(std::move(*gone));
        }
        // The loop says these itself, within its bounds on a flood.
        if (report.unopened) {
          // Envelopes that did not decrypt go back to the loop unprinted.
          return Handled(std::move(report.unopened));
        }
        io.err(report.line);
        // A file not written (a full disk) is not taken as had: a later copy is written.
        return unwritten ? Handled::not_kept() : Handled();
      },
      files);
}

}  // namespace relay
