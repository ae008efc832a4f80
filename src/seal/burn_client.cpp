#include "seal/burn_client.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "seal/pipeline.hpp"
#include "seal/sealer.hpp"

namespace seal {

std::string server_refusal(const platform::HttpResponse& reply) {
  return "server returned " + platform::status_text(reply.status) + ": " +
         base::utf8::lossy(base::terminal::shorten_quote(reply.body));
}

namespace {

namespace b64 = base::b64;
namespace json = base::json;

constexpr std::string_view kStorePath = "/store/v2/burn_secret";

constexpr json::FieldShape kUploadResponseFields[] = {{"id", json::Kind::String}};
constexpr json::RecordShape kUploadResponse{"UploadResponse", kUploadResponseFields};

constexpr std::size_t kMaxIdBytes = 256;

bool is_plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}
// Gives exactly `size` bytes of `source`, and fails if it holds fewer or more: the announced
// length of an upload must be the length sent.
class ExactSource final : public ContentSource {
 public:
  ExactSource(ContentSource& source, std::uint64_t size) : m_source(source), m_left(size) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (m_left == 0) {
      std::uint8_t probe[1];
      TRY_ASSIGN(const std::size_t more, m_source.read(probe));
      if (more != 0) {
        platform::wipe(probe);
        return base::unexpected(std::string("content changed while it was read: it grew"));
      }
      return std::size_t{0};
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_left));
    TRY_ASSIGN(const std::size_t n, m_source.read(out.first(want)));
    if (n == 0) {
      return base::unexpected(std::string("content changed while it was read: it shrank"));
    }
    m_left -= n;
    return n;
  }

 private:
  ContentSource& m_source;
  std::uint64_t m_left;
};

// Copies as much of `pending` as `out` takes, and drops it from `pending`; gives how much.
std::size_t take_pending(std::string_view& pending, std::span<std::uint8_t> out) {
  const std::size_t take = std::min(out.size(), pending.size());
  std::memcpy(out.data(), pending.data(), take);
  pending.remove_prefix(take);
  return take;
}

// The upload body {"ciphertext":"<standard base64 of the blob>","ttl_seconds":N}, around a
// blob's text that a subclass gives piece by piece as curl asks for it.
class UploadBody : public platform::HttpBody {
 public:
  /// `head_text`: the start of the blob's text, sent first; `rest_size`: the size of what
  /// next_text gives after it.
  UploadBody(std::string_view head_text, std::uint64_t rest_size, std::uint64_t ttl_seconds)
      : m_head(std::string(kHead).append(head_text)),
        m_tail(std::string(kMiddle) + std::to_string(ttl_seconds) + "}"),
        m_size(m_head.size() + rest_size + m_tail.size()) {}

  std::uint64_t size() const override { return m_size; }

  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    while (n < out.size()) {
      if (m_pending.empty()) {
        auto more = advance();
        if (!more) {
          m_error = std::move(more).error();
          return base::unexpected(m_error);
        }
        if (!*more) {
          break;
        }
        continue;
      }
      n += take_pending(m_pending, out.subspan(n));
    }
    return n;
  }

  /// The failure that ended the body, if one did.
  const std::string& error() const { return m_error; }

 protected:
  /// The next piece of the blob's text after the head, valid until the next call; empty at its
  /// end.
  virtual base::Result<std::string_view, std::string> next_text() = 0;

 private:
  static constexpr std::string_view kHead = R"({"ciphertext":")";
  static constexpr std::string_view kMiddle = R"(","ttl_seconds":)";

  // Moves on to the next stretch of the body; false at its end.
  base::Result<bool, std::string> advance() {
    switch (m_stage) {
      case Stage::Head:
        m_pending = m_head;
        m_stage = Stage::Text;
        return true;
      case Stage::Text: {
        TRY_ASSIGN(m_pending, next_text());
        if (m_pending.empty()) {
          m_pending = m_tail;
          m_stage = Stage::Done;
        }
        return true;
      }
      case Stage::Done:
        return false;
    }
    return false;
  }

  enum class Stage { Head, Text, Done };
  std::string m_head;  // with the start of the blob's text
  std::string m_tail;
  std::uint64_t m_size;
  Stage m_stage = Stage::Head;
  std::string_view m_pending;
  std::string m_error;
};

// The body of a blob sealed as curl asks for it. Nothing is read before the first byte is asked
// for, so a server that cannot be reached costs no sealing.
class SealingUploadBody final : public UploadBody {
 public:
  SealingUploadBody(ContentSource& source, std::uint64_t content_size,
                    platform::XChaChaSealer sealer, const std::string& nonce_text,
                    std::uint64_t ttl_seconds)
      : UploadBody(nonce_text,
                   b64::encoded_size(kNonceBytes + content_size + kTagBytes) - nonce_text.size(),
                   ttl_seconds),
        m_source(source, content_size),
        m_sealer(std::move(sealer)) {}

 private:
  base::Result<std::string_view, std::string> next_text() override {
    if (!m_pipeline) {
      m_pipeline.emplace(m_source, std::move(m_sealer), b64::Alphabet::Standard);
    }
    return m_pipeline->next();
  }

  ExactSource m_source;
  platform::XChaChaSealer m_sealer;  // until the pipeline takes it
  std::optional<SealPipeline> m_pipeline;
};

// The body of a blob sealed before, from its base64url text (as seal_to_text writes it): the two
// characters in which the alphabets differ are turned into the standard ones on the way out,
// and the padding is the same in both.
class SealedTextUploadBody final : public UploadBody {
 public:
  SealedTextUploadBody(ContentSource& text, std::uint64_t text_size, std::uint64_t ttl_seconds)
      : UploadBody("", text_size, ttl_seconds), m_text(text, text_size), m_piece(1 << 20, '\0') {}

 private:
  base::Result<std::string_view, std::string> next_text() override {
    auto* bytes = reinterpret_cast<std::uint8_t*>(m_piece.data());
    TRY_ASSIGN(const std::size_t n, m_text.read(std::span(bytes, m_piece.size())));
    for (char& c : std::span(m_piece.data(), n)) {
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    return std::string_view(m_piece.data(), n);
  }

  ExactSource m_text;
  std::string m_piece;
};

}  // namespace
std::string upload_body(base::ByteView blob, std::uint64_t ttl_seconds) {
  // Base64 needs no JSON escaping, so the body is assembled directly: a large blob is then
  // encoded once, into its place.
  constexpr std::string_view kHead = R"({"ciphertext":")";
  constexpr std::string_view kMiddle = R"(","ttl_seconds":)";
  const std::string ttl = std::to_string(ttl_seconds);
  std::string body;
  body.reserve(kHead.size() + b64::encoded_size(blob.size()) + kMiddle.size() + ttl.size() + 1);
  body += kHead;
  body.resize(body.size() + b64::encoded_size(blob.size()));
  b64::encode_into(blob, body.data() + kHead.size(), b64::Alphabet::Standard);
  body += kMiddle;
  body += ttl;
  body += '}';
  return body;
}

namespace {

base::Result<std::string, std::string> read_upload_reply(
    base::Result<platform::HttpResponse, std::string> reply) {
  if (!reply) {
    return base::unexpected("upload failed: " + reply.error());
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  auto parsed = json::parse_struct(reply->body, kUploadResponse, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid server response: " + parsed.error());
  }
  std::string id = json::field_text(*parsed, kUploadResponse, "id");
  // The identifier goes into the printed retrieval URL unencoded, on the line before the key:
  // anything but a plain path segment could break the URL or forge a line of output.
  if (!is_plain_identifier(id)) {
    return base::unexpected(std::string("invalid server response: `id` must be 1 to ") +
                            std::to_string(kMaxIdBytes) + " characters of A-Z a-z 0-9 - . _ ~");
  }
  // "." and ".." are path segments of their own: the URL would name the store or its parent.
  if (id == "." || id == "..") {
    return base::unexpected("invalid server response: `id` is '" + id +
                            "', which a retrieval URL cannot carry");
  }
  return id;
}

std::string store_url(std::string_view server_url) {
  return std::string(base::without_trailing_slashes(server_url)) + std::string(kStorePath);
}

}  // namespace

std::uint64_t max_upload_content() {
  // Whole groups of 4 characters, each of 3 blob bytes; the blob is 40 bytes over the content.
  const std::uint64_t groups = kMaxDownloadBlobText / 4;
  return groups * 3 - kNonceBytes - kTagBytes;
}

base::Result<void, std::string> check_uploadable(std::uint64_t content_size, SizeKnown known) {
  const std::uint64_t most = max_upload_content();
  if (content_size <= most && known == SizeKnown::Exactly) {
    return {};
  }
  return base::unexpected(std::string("content too large to upload: ") +
                          (known == SizeKnown::AtLeast ? "more than " : "") +
                          std::to_string(content_size) +
                          " bytes, but open --url can fetch back at most " + std::to_string(most) +
                          " bytes of content");
}

base::Result<void, std::string> check_server_url(std::string_view server_url) {
  // The store's path is added to the end of the URL, which would put it inside a query or a
  // fragment; and a query can carry a token that must not be repeated in the retrieval URL.
  if (server_url.find_first_of("?#") != std::string_view::npos) {
    return base::unexpected(
        std::string("invalid --upload URL: a server URL takes no query ('?') or fragment ('#')"));
  }
  return {};
}

base::Result<Uploaded, std::string> seal_and_upload(
    platform::Http& http, std::string_view server_url, ContentSource& source,
    std::uint64_t content_size, std::uint64_t ttl_seconds, platform::RandomSource& random) {
  TRY(check_server_url(server_url));
  TRY(check_uploadable(content_size));
  Start drawn(random);
  TRY_ASSIGN(auto sealer, start_sealer(drawn));
  SealingUploadBody body(source, content_size, std::move(sealer),
                         nonce_text(drawn, b64::Alphabet::Standard), ttl_seconds);
  auto reply =
      http.request_streamed("POST", store_url(server_url), body, "application/json", kServerLimits);
  if (!body.error().empty()) {
    return base::unexpected(body.error());
  }
  TRY_ASSIGN(std::string id, read_upload_reply(std::move(reply)));
  return Uploaded{std::move(id), std::move(drawn.key)};
}

base::Result<std::string, std::string> upload_blob_text(platform::Http& http,
                                                        std::string_view server_url,
                                                        ContentSource& text,
                                                        std::uint64_t text_size,
                                                        std::uint64_t ttl_seconds) {
  TRY(check_server_url(server_url));
  if (text_size > kMaxDownloadBlobText) {
    return base::unexpected(check_uploadable(max_upload_content(), SizeKnown::AtLeast).error());
  }
  SealedTextUploadBody body(text, text_size, ttl_seconds);
  auto reply =
      http.request_streamed("POST", store_url(server_url), body, "application/json", kServerLimits);
  if (!body.error().empty()) {
    return base::unexpected(body.error());
  }
  return read_upload_reply(std::move(reply));
}

base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds) {
  return read_upload_reply(http.request("POST", store_url(server_url),
                                        upload_body(blob, ttl_seconds), "application/json",
                                        kServerLimits));
}
std::uint64_t parse_ttl(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return kDefaultTtlSeconds;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return kDefaultTtlSeconds;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return kDefaultTtlSeconds;
    }
    value = value * 10 + digit;
  }
  return value;
}
std::string retrieval_url(std::string_view server_url, std::string_view id) {
  return base::without_user_info(base::without_trailing_slashes(server_url)) +
         std::string(kStorePath) + "/" + std::string(id);
}

base::Result<std::size_t, std::string> Uploadable::read(std::span<std::uint8_t> out) {
  TRY_ASSIGN(const std::size_t n, m_source.read(out));
  m_count += n;
  if (m_count > m_most) {
    return base::unexpected(check_uploadable(m_most, SizeKnown::AtLeast).error());
  }
  return n;
}

base::Result<UploadedUnsized, std::string> seal_and_upload_unsized(
    platform::Http& http, std::string_view server_url, ContentSource& source,
    std::uint64_t ttl_seconds, platform::RandomSource& random, std::uint64_t most) {
  base::SecretBytes head;
  TRY_ASSIGN(const std::size_t head_bytes, read_head(source, head, kHeldForUpload + 1));
  const base::ByteView held = head.view().first(head_bytes);
  if (head_bytes <= kHeldForUpload) {
    MemorySource memory(held);
    TRY_ASSIGN(Uploaded uploaded,
               seal_and_upload(http, server_url, memory, head_bytes, ttl_seconds, random));
    return UploadedUnsized{std::move(uploaded), head_bytes};
  }
  auto spool = platform::SpoolFile::create();
  if (!spool) {
    return base::unexpected("cannot create a temporary file: " + spool.error());
  }
  SpoolText text(std::move(spool).value());
  HeldThenRest rest(held, source);
  Uploadable content(rest, most);
  TRY_ASSIGN(base::Secret32 key, seal_to_text(content, text, random));
  TRY(text.rewind());
  TRY_ASSIGN(std::string id, upload_blob_text(http, server_url, text, text.size(), ttl_seconds));
  return UploadedUnsized{Uploaded{std::move(id), std::move(key)}, content.count()};
}

}  // namespace seal
