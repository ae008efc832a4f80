#pragma once

// Sealed blobs: one content encrypted under a fresh random key into nonce || ciphertext || tag
// (XChaCha20-Poly1305, no associated data), the streaming encoder and decoder of a blob's text,
// and the client (over an injected Http) of the burn-after-read server that can hold a blob until
// its first retrieval. The command handlers read the files and streams and pass them in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/file_stream.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"

namespace seal {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint64_t kDefaultTtlSeconds = 86400;

/// Content is sealed in pieces of this many bytes. A multiple of 3, so that the text of each
/// piece but the last ends on a whole base64 group and the pieces' texts join without carry.
inline constexpr std::size_t kSealPiece = std::size_t{3} << 18;

/// The largest reply body that `open --url` accepts: the download reply
/// {"ciphertext":"<standard base64 of the blob>"} must fit, or the blob cannot be fetched back.
inline constexpr std::uint64_t kMaxDownloadBlobText = std::uint64_t{64} << 20;

/// What `seal` gives: the blob and the key that opens it (zeroed when the result is dropped).
struct SealResult {
  base::Bytes blob;
  base::Secret32 key;
};

/// Seals `content` under a key and nonce drawn from `random` (key first). Fails only when the
/// cipher does: "encryption failed: " + its description.
base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random);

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

/// Content held in memory, given out piece by piece.
class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  base::ByteView m_rest;
};

/// Takes the blob text piece by piece from `seal_to_text`.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(std::string_view text) = 0;
};

/// Seals everything `source` holds and writes the blob's base64url text (padded) to `sink` as
/// it goes, in memory that does not grow with the content. The content is read and encrypted on
/// a second thread while the text of the pieces before it is encoded and written here, so
/// `source` is read from that thread. The text is exactly that of `seal`'s
/// blob for the same random bytes. Gives the key; fails with the source's or the sink's text,
/// or "encryption failed: " + the cipher's description.
base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random);

/// A blob decoded from its text as `text` gives it piece by piece (`text_size` bytes in all),
/// straight into a buffer that then holds only the blob: a large blob is never held twice, nor
/// as text. The text must be blanks, canonical base64url and blanks; anything else (or a read
/// failure, or a text that is not `text_size` bytes) gives nothing, and the caller then reads it
/// the plain way, which also words any failure.
struct DecodedBlob {
  platform::LargeBuffer buffer;
  std::size_t size = 0;
};
std::optional<DecodedBlob> decode_blob_text(ContentSource& text, std::size_t text_size);

/// The JSON body of an upload: {"ciphertext":<standard base64 of blob>,"ttl_seconds":<ttl>}.
std::string upload_body(base::ByteView blob, std::uint64_t ttl_seconds);

/// The most content whose blob `download_blob` can fetch back from the server.
std::uint64_t max_upload_content();

/// Fails, naming both sizes, when the blob of `content_size` bytes of content could be stored
/// but never fetched back (`known` says whether the content's size is known exactly, or it is
/// only known to exceed `content_size`).
enum class SizeKnown { Exactly, AtLeast };
base::Result<void, std::string> check_uploadable(std::uint64_t content_size,
                                                 SizeKnown known = SizeKnown::Exactly);

/// Fails when `server_url` cannot take the store's path: it has a query or a fragment.
base::Result<void, std::string> check_server_url(std::string_view server_url);

/// What `seal_and_upload` gives: the server's identifier of the blob and the key that opens it.
struct Uploaded {
  std::string id;
  base::Secret32 key;
};

/// Seals what `source` gives and sends the upload body to the server as it seals, in memory
/// that does not grow with the content. `content_size` is what `source` holds: it sets the
/// announced length, and a source that gives more or less fails the upload. Before any
/// request: check_server_url, then check_uploadable. Then fails like `upload_blob`, with the
/// source's own text when it fails to give the content.
base::Result<Uploaded, std::string> seal_and_upload(
    platform::Http& http, std::string_view server_url, ContentSource& source,
    std::uint64_t content_size, std::uint64_t ttl_seconds, platform::RandomSource& random);

/// Stores `blob` on the burn-after-read server at `server_url`; gives the server's identifier,
/// which must be 1 to 256 characters of A-Z a-z 0-9 - . _ ~ ("invalid server response: ..."
/// otherwise), since it becomes part of the printed retrieval URL.
base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds);

/// Fetches a blob from its retrieval URL; the server destroys it on that first retrieval.
base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url);

/// The TTL given by the value of --ttl: a decimal unsigned 64-bit number (digits only, one
/// optional leading "+"); anything else stands for the default.
std::uint64_t parse_ttl(std::string_view text);

/// The URL that retrieves the blob stored as `id`: the server URL without its trailing "/" and
/// without any user name or password in it (they are for the upload, and the URL is handed on),
/// then "/store/v2/burn_secret/" and the identifier as the server gave it.
std::string retrieval_url(std::string_view server_url, std::string_view id);

}  // namespace seal
