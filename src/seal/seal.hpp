#pragma once

// Sealed blobs: one content encrypted under a fresh random key into nonce || ciphertext || tag
// (XChaCha20-Poly1305, no associated data), the client of the burn-after-read server that can
// hold a blob until its first retrieval, and the `seal` and `open` commands.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cli/args.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"

namespace seal {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint64_t kDefaultTtlSeconds = 86400;

/// A seal key, zeroed when it goes out of scope; moving leaves the source zeroed.
class SealKey {
 public:
  SealKey() { m_bytes.fill(0); }
  SealKey(SealKey&& other) noexcept;
  SealKey& operator=(SealKey&& other) noexcept;
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey();

  std::span<const std::uint8_t, kKeyBytes> bytes() const { return m_bytes; }
  std::span<std::uint8_t, kKeyBytes> mutable_bytes() { return m_bytes; }

 private:
  base::Bytes32 m_bytes;
};

/// What `seal` gives: the blob and the key that opens it.
struct SealResult {
  base::Bytes blob;
  SealKey key;
};

/// Seals `content` under a key and nonce drawn from `random` (key first). Fails only when the
/// cipher does: "encryption failed: " + its description.
base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random);
/// The same with the system's random source.
base::Result<SealResult, std::string> seal(base::ByteView content);

/// The content of `blob` under `key`. Checks, in order: the key length ("invalid key length:
/// ..."), the blob length ("blob too short: ..."), then the tag ("decryption failed: ...").
base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key);
/// Like `open`, decrypting in place: on success, the content is the part of `blob` between the
/// nonce and the tag; on failure nothing decrypted is left in `blob`.
base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key);

/// Reads content piece by piece for `seal_to_text`.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  /// Fills `out` as far as the content goes; 0 at its end. Fails with the whole message text.
  virtual base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

/// Takes the blob text piece by piece from `seal_to_text`.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(std::string_view text) = 0;
};

/// Seals everything `source` holds and writes the blob's base64url text (padded) to `sink` as
/// it goes, in memory that does not grow with the content. The text is exactly that of `seal`'s
/// blob for the same random bytes. Gives the key; fails with the source's or the sink's text,
/// or "encryption failed: " + the cipher's description.
base::Result<SealKey, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                platform::RandomSource& random);

/// The JSON body of an upload: {"ciphertext":<standard base64 of blob>,"ttl_seconds":<ttl>}.
std::string upload_body(base::ByteView blob, std::uint64_t ttl_seconds);

/// Stores `blob` on the burn-after-read server at `server_url`; gives the server's identifier.
base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds);
base::Result<std::string, std::string> upload_blob(std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds);

/// Fetches a blob from its retrieval URL; the server destroys it on that first retrieval.
base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url);
base::Result<base::Bytes, std::string> download_blob(const std::string& url);

/// The TTL given by the value of --ttl: a decimal unsigned 64-bit number (digits only, one
/// optional leading "+"); anything else stands for the default.
std::uint64_t parse_ttl(std::string_view text);

/// `seal`: prints the blob (or writes it to --output, or uploads it) and the key.
cli::Outcome cmd_seal(cli::Args args);
/// `open`: prints the content of a blob given by --blob or --url under --key.
cli::Outcome cmd_open(cli::Args args);

}  // namespace seal
