#include "seal/seal.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
#include "platform/xchacha.hpp"

namespace seal {
namespace {

namespace b64 = base::b64;
namespace json = base::json;

constexpr std::chrono::seconds kServerTimeout{30};
constexpr std::string_view kStorePath = "/store/v2/burn_secret";
constexpr std::string_view kDecryptionFailed =
    "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
constexpr std::string_view kBurned =
    "blob not found or already retrieved (burn-after-read: destroyed after first retrieval)";

constexpr json::FieldShape kUploadResponseFields[] = {{"id", json::Kind::String}};
constexpr json::RecordShape kUploadResponse{"UploadResponse", kUploadResponseFields};
constexpr json::FieldShape kDownloadResponseFields[] = {{"ciphertext", json::Kind::String}};
constexpr json::RecordShape kDownloadResponse{"DownloadResponse", kDownloadResponseFields};

// The server's reply body is quoted, but only its start: a hostile server can send megabytes.
std::string server_refusal(const platform::HttpResponse& reply) {
  return "server returned " + platform::status_text(reply.status) + ": " +
         base::utf8::lossy(base::terminal::shorten_quote(reply.body));
}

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

bool is_blank(std::uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// Reads and encrypts the content on a worker thread while the caller encodes the text of the
// pieces before and writes it: the two halves cost about the same, so together they take about
// half the time. A few pieces in flight keep memory fixed whatever the content's size.
class SealPipeline {
 public:
  SealPipeline(ContentSource& source, platform::XChaChaSealer sealer, b64::Alphabet alphabet)
      : m_source(source),
        m_sealer(std::move(sealer)),
        m_alphabet(alphabet),
        m_text(b64::encoded_size(kSealPiece + kTagBytes), '\0') {
    for (auto& slot : m_slots) {
      slot.bytes.resize(kSealPiece + kTagBytes);
    }
    // Without a second thread the same work is done in turn, on the caller's thread.
    try {
      m_worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~SealPipeline() {
    {
      const std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable()) {
      m_worker.join();
    }
    // Only a failure leaves plaintext in a slot, but what is left is not worth sorting out.
    for (auto& slot : m_slots) {
      platform::wipe(slot.bytes);
    }
  }
  SealPipeline(const SealPipeline&) = delete;
  SealPipeline& operator=(const SealPipeline&) = delete;

  /// The text of the next piece, valid until the next call; empty once the last piece (the one
  /// that ends with the tag) has been given. Fails with the source's or the cipher's text.
  base::Result<std::string_view, std::string> next() {
    if (m_done) {
      return std::string_view();
    }
    Slot& slot = m_slots[m_next % kSlots];
    if (m_worker.joinable()) {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return slot.ready; });
    } else {
      produce(slot);
    }
    if (slot.failed) {
      m_done = true;
      return base::unexpected(slot.error);
    }
    const std::size_t size = slot.size;
    b64::encode_into(base::ByteView(slot.bytes.data(), size), m_text.data(), m_alphabet);
    m_done = slot.last;
    {
      const std::lock_guard lock(m_mutex);
      slot.ready = false;
    }
    m_changed.notify_all();
    ++m_next;
    return std::string_view(m_text.data(), b64::encoded_size(size));
  }

 private:
  static constexpr std::size_t kSlots = 4;
  // Between `ready` turning true and back to false the consumer owns the slot, otherwise the
  // worker does; `ready` itself is guarded by the mutex.
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    bool ready = false;
    bool last = false;
    bool failed = false;
    std::string error;
  };

  void run() {
    for (std::size_t i = 0;; ++i) {
      Slot& slot = m_slots[i % kSlots];
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || !slot.ready; });
        if (m_stop) {
          return;
        }
      }
      produce(slot);
      {
        const std::lock_guard lock(m_mutex);
        slot.ready = true;
      }
      m_changed.notify_all();
      if (slot.last || slot.failed) {
        return;
      }
    }
  }

  // Fills the slot with the next piece of content, encrypted where it was read; the piece that
  // finds the content's end also holds the tag.
  void produce(Slot& slot) {
    const auto fail = [&](std::string why) {
      platform::wipe(slot.bytes);
      slot.failed = true;
      slot.error = std::move(why);
    };
    std::size_t filled = 0;
    bool end = false;
    while (filled < kSealPiece) {
      const auto n = m_source.read(std::span(slot.bytes).subspan(filled, kSealPiece - filled));
      if (!n) {
        return fail(n.error());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (auto r = m_sealer.update(base::ByteView(slot.bytes.data(), filled), slot.bytes.data());
        !r) {
      return fail("encryption failed: " + r.error());
    }
    if (end) {
      const auto tag = m_sealer.finish();
      if (!tag) {
        return fail("encryption failed: " + tag.error());
      }
      std::copy(tag->begin(), tag->end(), slot.bytes.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += kTagBytes;
    }
    slot.size = filled;
    slot.last = end;
  }

  ContentSource& m_source;
  platform::XChaChaSealer m_sealer;  // used by the worker only
  b64::Alphabet m_alphabet;
  std::array<Slot, kSlots> m_slots;
  std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::size_t m_next = 0;
  bool m_done = false;
  std::thread m_worker;  // last: it starts once everything above is in place
};

// Draws the key, then the nonce, as `seal` does, and starts the cipher.
struct Start {
  base::Secret32 key;
  std::array<std::uint8_t, kNonceBytes> nonce{};
};
base::Result<platform::XChaChaSealer, std::string> start(Start& start,
                                                         platform::RandomSource& random) {
  random.fill(start.key.mutable_bytes());
  random.fill(start.nonce);
  auto sealer = platform::XChaChaSealer::start(start.key.bytes(), start.nonce);
  if (!sealer) {
    return base::unexpected("encryption failed: " + sealer.error());
  }
  return std::move(sealer).value();
}

std::string nonce_text(const Start& start, b64::Alphabet alphabet) {
  return b64::encode(start.nonce, alphabet);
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

// The upload body {"ciphertext":"<standard base64 of the blob>","ttl_seconds":N}, sealed as curl
// asks for it. Nothing is read before the first byte is asked for, so a server that cannot be
// reached costs no sealing.
class UploadBody final : public platform::HttpBody {
 public:
  UploadBody(ContentSource& source, std::uint64_t content_size, platform::XChaChaSealer sealer,
             std::string nonce_text, std::uint64_t ttl_seconds)
      : m_source(source, content_size),
        m_sealer(std::move(sealer)),
        m_head(std::string(kHead) + nonce_text),
        m_tail(std::string(kMiddle) + std::to_string(ttl_seconds) + "}"),
        m_size(m_head.size() - nonce_text.size() +
               b64::encoded_size(kNonceBytes + content_size + kTagBytes) + m_tail.size()) {}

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
      const std::size_t take = std::min(out.size() - n, m_pending.size());
      std::memcpy(out.data() + n, m_pending.data(), take);
      m_pending.remove_prefix(take);
      n += take;
    }
    return n;
  }

  /// The failure that ended the body, if one did.
  const std::string& error() const { return m_error; }

 private:
  static constexpr std::string_view kHead = R"({"ciphertext":")";
  static constexpr std::string_view kMiddle = R"(","ttl_seconds":)";

  // Moves on to the next stretch of the body; false at its end.
  base::Result<bool, std::string> advance() {
    switch (m_stage) {
      case Stage::Head:
        m_pending = m_head;
        m_stage = Stage::Blob;
        return true;
      case Stage::Blob: {
        if (!m_pipeline) {
          m_pipeline.emplace(m_source, std::move(m_sealer), b64::Alphabet::Standard);
        }
        TRY_ASSIGN(m_pending, m_pipeline->next());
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

  enum class Stage { Head, Blob, Done };
  ExactSource m_source;
  platform::XChaChaSealer m_sealer;  // until the pipeline takes it
  std::string m_head;                // with the nonce's text
  std::string m_tail;
  std::uint64_t m_size;
  Stage m_stage = Stage::Head;
  std::string_view m_pending;
  std::optional<SealPipeline> m_pipeline;
  std::string m_error;
};

}  // namespace

base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random) {
  SealResult result;
  random.fill(result.key.mutable_bytes());
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random.fill(nonce);
  auto sealer = platform::XChaChaSealer::start(result.key.bytes(), nonce);
  if (!sealer) {
    return base::unexpected("encryption failed: " + sealer.error());
  }
  result.blob.resize(kNonceBytes + content.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), result.blob.begin());
  if (auto r = sealer->update(content, result.blob.data() + kNonceBytes); !r) {
    return base::unexpected("encryption failed: " + r.error());
  }
  auto tag = sealer->finish();
  if (!tag) {
    return base::unexpected("encryption failed: " + tag.error());
  }
  std::copy(tag->begin(), tag->end(), result.blob.end() - kTagBytes);
  return result;
}

base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key) {
  if (key.size() != kKeyBytes) {
    return base::unexpected("invalid key length: expected " + std::to_string(kKeyBytes) +
                            " bytes, got " + std::to_string(key.size()));
  }
  if (blob.size() < kNonceBytes) {
    return base::unexpected("blob too short: expected at least " + std::to_string(kNonceBytes) +
                            " bytes (nonce), got " + std::to_string(blob.size()));
  }
  if (blob.size() < kNonceBytes + kTagBytes) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  const std::span<std::uint8_t> content =
      blob.subspan(kNonceBytes, blob.size() - kNonceBytes - kTagBytes);
  const auto opened = platform::xchacha20poly1305_open_in_place(
      std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes),
      std::span<const std::uint8_t, kNonceBytes>(blob.data(), kNonceBytes), {}, content,
      std::span<const std::uint8_t, kTagBytes>(blob.data() + blob.size() - kTagBytes, kTagBytes));
  if (!opened) {
    if (opened.error() == platform::kAuthenticationFailed) {
      return base::unexpected(std::string(kDecryptionFailed));
    }
    return base::unexpected("decryption failed: " + opened.error());
  }
  return content;
}

base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key) {
  base::Bytes work(blob.begin(), blob.end());
  auto content = open_in_place(work, key);
  if (!content) {
    return base::unexpected(std::move(content).error());
  }
  work.erase(work.begin(), work.begin() + kNonceBytes);
  work.resize(content->size());
  return work;
}

base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random) {
  Start drawn;
  TRY_ASSIGN(auto sealer, start(drawn, random));
  // The nonce goes out before any content is read: a sink that cannot be written fails at once,
  // even while the source would keep a person typing.
  TRY(sink.write(nonce_text(drawn, b64::Alphabet::UrlSafe)));
  SealPipeline pipeline(source, std::move(sealer), b64::Alphabet::UrlSafe);
  for (;;) {
    TRY_ASSIGN(const std::string_view text, pipeline.next());
    if (text.empty()) {
      break;
    }
    TRY(sink.write(text));
  }
  return std::move(drawn.key);
}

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
  return id;
}

std::string store_url(std::string_view server_url) {
  return std::string(base::without_trailing_slashes(server_url)) + std::string(kStorePath);
}

// The download reply {"ciphertext":"..."} around the blob's text.
constexpr std::uint64_t kReplyFraming = std::string_view(R"({"ciphertext":""})").size();

}  // namespace

std::uint64_t max_upload_content() {
  // Whole groups of 4 characters, each of 3 blob bytes; the blob is 40 bytes over the content.
  const std::uint64_t groups = (kMaxDownloadBlobText - kReplyFraming) / 4;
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
  Start drawn;
  TRY_ASSIGN(auto sealer, start(drawn, random));
  UploadBody body(source, content_size, std::move(sealer),
                  nonce_text(drawn, b64::Alphabet::Standard), ttl_seconds);
  auto reply = http.request_streamed("POST", store_url(server_url), body, "application/json",
                                     kServerTimeout);
  if (!body.error().empty()) {
    return base::unexpected(body.error());
  }
  TRY_ASSIGN(std::string id, read_upload_reply(std::move(reply)));
  return Uploaded{std::move(id), std::move(drawn.key)};
}

base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds) {
  return read_upload_reply(http.request("POST", store_url(server_url),
                                        upload_body(blob, ttl_seconds), "application/json",
                                        kServerTimeout));
}

base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url) {
  auto reply = http.request("GET", url, "", "", kServerTimeout);
  if (!reply) {
    return base::unexpected("download failed: " + reply.error());
  }
  if (reply->status == 404 || reply->status == 410) {
    return base::unexpected(std::string(kBurned));
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  auto parsed = json::parse_struct(reply->body, kDownloadResponse, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid server response: " + parsed.error());
  }
  auto blob = b64::decode(json::field_text(*parsed, kDownloadResponse, "ciphertext"),
                          b64::Alphabet::Standard);
  if (!blob) {
    return base::unexpected("invalid ciphertext encoding: " + blob.error());
  }
  return std::move(blob).value();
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

std::optional<DecodedBlob> decode_blob_text(ContentSource& source, std::size_t text_size) {
  // Enough held back from each piece to hold the last quad, with its padding, and the blanks
  // that commonly follow it; longer runs of trailing blanks take the plain way.
  constexpr std::size_t kHeldBack = 64;
  constexpr std::size_t kPiece = std::size_t{256} << 10;

  if (text_size == 0) {
    return std::nullopt;
  }
  auto buffer = platform::LargeBuffer::allocate(b64::decoded_size_max(text_size));
  if (!buffer) {
    return std::nullopt;
  }
  const std::span<std::uint8_t> out = buffer->bytes();
  std::vector<std::uint8_t> text(kHeldBack + 3 + kPiece);
  std::size_t pending = 0;  // text carried over at the front of `text`
  std::size_t written = 0;
  bool started = false;  // leading blanks passed
  for (;;) {
    const auto n = source.read(std::span(text).subspan(pending, kPiece));
    if (!n) {
      return std::nullopt;
    }
    if (*n == 0) {
      break;
    }
    std::size_t begin = 0;
    const std::size_t end = pending + *n;
    if (!started) {
      while (begin < end && is_blank(text[begin])) {
        ++begin;
      }
      started = begin < end;
    }
    const std::size_t available = end - begin;
    const std::size_t decodable =
        available > kHeldBack ? (available - kHeldBack) / 4 * 4 : std::size_t{0};
    if (decodable > 0) {
      if (b64::decoded_size_max(decodable) > out.size() - written) {
        return std::nullopt;
      }
      const std::string_view piece(reinterpret_cast<const char*>(text.data() + begin), decodable);
      const auto got = b64::decode_into(piece, out.data() + written, b64::Alphabet::UrlSafe);
      // Fewer bytes than whole quads give means padding before the end: not canonical.
      if (!got || *got != decodable / 4 * 3) {
        return std::nullopt;
      }
      written += *got;
    }
    pending = available - decodable;
    std::memmove(text.data(), text.data() + begin + decodable, pending);
  }
  while (pending > 0 && is_blank(text[pending - 1])) {
    --pending;
  }
  if (pending == 0 || b64::decoded_size_max(pending) > out.size() - written) {
    return std::nullopt;
  }
  const std::string_view last(reinterpret_cast<const char*>(text.data()), pending);
  const auto got = b64::decode_into(last, out.data() + written, b64::Alphabet::UrlSafe);
  if (!got) {
    return std::nullopt;
  }
  written += *got;
  buffer->set_used(written);
  return DecodedBlob{std::move(buffer).value(), written};
}

base::Result<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), m_rest.size());
  std::copy_n(m_rest.begin(), n, out.begin());
  m_rest = m_rest.subspan(n);
  return n;
}

std::string retrieval_url(std::string_view server_url, std::string_view id) {
  std::string url(base::without_trailing_slashes(server_url));
  // scheme://user:password@host...: the user-info ends at the authority's last "@".
  if (const auto scheme_end = url.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end) {
      url.erase(authority, at + 1 - authority);
    }
  }
  return url + std::string(kStorePath) + "/" + std::string(id);
}

}  // namespace seal
