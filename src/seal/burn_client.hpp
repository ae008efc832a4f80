#pragma once

// The client (over an injected Http) of the burn-after-read server, which holds a blob until its
// first retrieval: uploads sealed as they are sent, the retrieval URL, the TTL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "seal/sources.hpp"

namespace seal {

inline constexpr std::uint64_t kDefaultTtlSeconds = 86400;

/// The largest blob text (standard base64 in the `ciphertext` member of the server's reply) that
/// `download_blob_to` fetches: 4 GiB, so about 3 GiB of content. `seal --upload` refuses content
/// whose blob text would be larger, since it could not be fetched back.
inline constexpr std::uint64_t kMaxDownloadBlobText = std::uint64_t{4} << 30;

/// Replies up to this size are read whole before they are looked at.
inline constexpr std::size_t kWholeReplyBytes = std::size_t{16} << 20;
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

/// Sends a blob sealed before, as its base64url text (`text_size` bytes, as seal_to_text wrote
/// it), to the server in the upload body, read piece by piece: for content whose size was not
/// known before it was sealed. Checks check_server_url and that the text can be fetched back
/// before any request; then fails like `upload_blob`, or with the text source's own failure.
base::Result<std::string, std::string> upload_blob_text(platform::Http& http,
                                                        std::string_view server_url,
                                                        ContentSource& text,
                                                        std::uint64_t text_size,
                                                        std::uint64_t ttl_seconds);

/// Stores `blob` on the burn-after-read server at `server_url`; gives the server's identifier,
/// which must be 1 to 256 characters of A-Z a-z 0-9 - . _ ~ ("invalid server response: ..."
/// otherwise), since it becomes part of the printed retrieval URL.
base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds);

/// The TTL given by the value of --ttl: a decimal unsigned 64-bit number (digits only, one
/// optional leading "+"); anything else stands for the default.
std::uint64_t parse_ttl(std::string_view text);

/// The URL that retrieves the blob stored as `id`: the server URL without its trailing "/" and
/// without any user name or password in it (they are for the upload, and the URL is handed on),
/// then "/store/v2/burn_secret/" and the identifier as the server gave it.
std::string retrieval_url(std::string_view server_url, std::string_view id);

/// When a request to the burn server gives up: a blob can be large and the link slow, so no cap
/// over the whole exchange, only on connecting, on a transfer that stalls (less than 1 KiB in
/// any 30 s) and on one slower than 1 KiB a second over any 5 minutes, so that 4 GiB at a
/// trickle does not take years.
inline constexpr platform::HttpLimits kServerLimits =
    platform::HttpLimits::while_moving(std::chrono::seconds(30), 1024, std::chrono::seconds(30),
                                       300 * 1024, std::chrono::seconds(300));

/// A refusal of the server, quoting only the start of its reply body: a hostile server can send
/// megabytes.
std::string server_refusal(const platform::HttpResponse& reply);

/// Counts what a content of unknown size gives, and refuses it ("content too large to upload:
/// more than ...") once more than `most` bytes came: more than can be fetched back.
class Uploadable final : public ContentSource {
 public:
  explicit Uploadable(ContentSource& source, std::uint64_t most = max_upload_content())
      : m_source(source), m_most(most) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::uint64_t count() const { return m_count; }

 private:
  ContentSource& m_source;
  std::uint64_t m_most;
  std::uint64_t m_count = 0;
};

/// Content of unknown size (a pipe or a terminal) up to this much is held in memory before the
/// upload, whose length must be announced first; past it, the content's blob is sealed into a
/// temporary file (its ciphertext, never the content) and sent from there, so that memory stays
/// bounded however much comes.
inline constexpr std::size_t kHeldForUpload = std::size_t{16} << 20;

/// What `seal_and_upload_unsized` gives: the upload and the size of the content sealed.
struct UploadedUnsized {
  Uploaded uploaded;
  std::uint64_t content_size = 0;
};

/// Seals and uploads content whose size shows only as it is read: held in memory up to
/// kHeldForUpload, else sealed into a temporary file first (refused past `most` bytes).
base::Result<UploadedUnsized, std::string> seal_and_upload_unsized(
    platform::Http& http, std::string_view server_url, ContentSource& source,
    std::uint64_t ttl_seconds, platform::RandomSource& random,
    std::uint64_t most = max_upload_content());

}  // namespace seal
