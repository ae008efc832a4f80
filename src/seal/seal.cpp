#include "seal/seal.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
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

// Reads until `out` is full or the source ends.
base::Result<std::size_t, std::string> read_fully(ContentSource& source,
                                                  std::span<std::uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    TRY_ASSIGN(const std::size_t n, source.read(out.subspan(used)));
    if (n == 0) {
      break;
    }
    used += n;
  }
  return used;
}

// Small content is sealed without the pipeline's thread and without libcrypto: a message or a
// small file is sealed about as fast as the other offline commands start.
static_assert(kOneCallContentBytes <= platform::kXChaChaSodiumMostBytes);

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

// A blob's key and nonce, drawn in that order: every way of sealing draws them alike, so that
// one random source gives one blob whichever way seals it.
struct Start {
  explicit Start(platform::RandomSource& random) {
    random.fill(key.mutable_bytes());
    random.fill(nonce);
  }
  base::Secret32 key;
  std::array<std::uint8_t, kNonceBytes> nonce{};
};

// The piecewise cipher under the drawn key and nonce.
base::Result<platform::XChaChaSealer, std::string> start_sealer(const Start& drawn) {
  auto sealer = platform::XChaChaSealer::start(drawn.key.bytes(), drawn.nonce);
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

base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random) {
  Start drawn(random);
  auto sealed = platform::xchacha20poly1305_seal(drawn.key.bytes(), drawn.nonce, {}, content);
  if (!sealed) {
    return base::unexpected("encryption failed: " + sealed.error());
  }
  SealResult result;
  result.blob.reserve(kNonceBytes + sealed->size());
  result.blob.assign(drawn.nonce.begin(), drawn.nonce.end());
  result.blob.insert(result.blob.end(), sealed->begin(), sealed->end());
  result.key = std::move(drawn.key);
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
  Start drawn(random);
  // The nonce goes out before any content is read: a sink that cannot be written fails at once,
  // even while the source would keep a person typing.
  TRY(sink.write(nonce_text(drawn, b64::Alphabet::UrlSafe)));
  base::SecretBytes head;
  TRY_ASSIGN(const std::size_t head_bytes, read_head(source, head, kOneCallContentBytes + 1));
  const base::ByteView held(head.bytes().data(), head_bytes);
  if (head_bytes <= kOneCallContentBytes) {
    auto sealed = platform::xchacha20poly1305_seal(drawn.key.bytes(), drawn.nonce, {}, held);
    if (!sealed) {
      return base::unexpected("encryption failed: " + sealed.error());
    }
    TRY(sink.write(b64::encode(*sealed, b64::Alphabet::UrlSafe)));
    return std::move(drawn.key);
  }
  TRY_ASSIGN(auto sealer, start_sealer(drawn));
  HeldThenRest content(held, source);
  SealPipeline pipeline(content, std::move(sealer), b64::Alphabet::UrlSafe);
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
  auto reply = http.request_streamed("POST", store_url(server_url), body, "application/json",
                                     kServerTimeout);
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
  auto reply = http.request_streamed("POST", store_url(server_url), body, "application/json",
                                     kServerTimeout);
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
                                        kServerTimeout));
}

namespace {

// The blob a whole retrieval reply holds: its `ciphertext` member, in standard base64.
base::Result<base::Bytes, std::string> blob_of_reply(std::string_view body) {
  auto parsed = json::parse_struct(body, kDownloadResponse, json::Utf8::Check);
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

}  // namespace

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
  return blob_of_reply(reply->body);
}

namespace {

// Where the string value of the top-level `ciphertext` member starts (just past its opening
// quote) in the first part of a reply, or the string of the record's array form. Nothing
// when that part ends first, the value is not a string, or the key is written with escapes;
// the full check of the reply afterwards words any real fault.
std::optional<std::size_t> ciphertext_value_start(std::string_view t) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
      ++i;
    }
  };
  const auto skip_string = [&] {  // at the opening quote
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  const auto skip_value = [&] {
    if (i < t.size() && t[i] == '"') {
      return skip_string();
    }
    if (i < t.size() && (t[i] == '{' || t[i] == '[')) {
      int depth = 0;
      while (i < t.size()) {
        if (t[i] == '"') {
          if (!skip_string()) {
            return false;
          }
          continue;
        }
        depth += (t[i] == '{' || t[i] == '[') ? 1 : (t[i] == '}' || t[i] == ']') ? -1 : 0;
        ++i;
        if (depth == 0) {
          return true;
        }
      }
      return false;
    }
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) {
      ++i;
    }
    return i < t.size();
  };
  skip_blanks();
  // The record's array form: its one field, the string itself.
  if (i < t.size() && t[i] == '[') {
    ++i;
    skip_blanks();
    if (i < t.size() && t[i] == '"') {
      return i + 1;
    }
    return std::nullopt;
  }
  if (i >= t.size() || t[i] != '{') {
    return std::nullopt;
  }
  ++i;
  for (;;) {
    skip_blanks();
    if (i >= t.size() || t[i] != '"') {
      return std::nullopt;
    }
    const std::size_t key_start = i + 1;
    if (!skip_string()) {
      return std::nullopt;
    }
    const std::string_view key = t.substr(key_start, i - 1 - key_start);
    skip_blanks();
    if (i >= t.size() || t[i] != ':') {
      return std::nullopt;
    }
    ++i;
    skip_blanks();
    if (key == "ciphertext") {
      if (i < t.size() && t[i] == '"') {
        return i + 1;
      }
      return std::nullopt;
    }
    if (!skip_value()) {
      return std::nullopt;
    }
    skip_blanks();
    if (i >= t.size() || t[i] != ',') {
      return std::nullopt;
    }
    ++i;
  }
}

// Receives a retrieval reply: whole while it is small, then with the blob text decoded into the
// spool as it arrives and only the JSON around it kept.
class DownloadSink final : public platform::ReplySink {
 public:
  DownloadSink(SpooledBlob& spool, BlobSink& out) : m_spool(spool), m_out(out) {}

  bool take(int status, std::string_view piece) override {
    m_status = status;
    if (status == 404 || status == 410) {
      return false;  // the body is not read
    }
    if (!platform::is_success(status)) {
      return keep(piece, "reply body");
    }
    if (m_stage == Stage::Whole) {
      if (!keep(piece, "reply body")) {
        return false;
      }
      if (m_body.size() <= kWholeReplyBytes) {
        return true;
      }
      return start_streaming();
    }
    return stream(piece);
  }

  base::Result<void, std::string> finish(base::Result<int, std::string> sent) {
    if (!m_error.empty()) {
      return base::unexpected(m_error);
    }
    if (m_status == 404 || m_status == 410 || (sent && (*sent == 404 || *sent == 410))) {
      return base::unexpected(std::string(kBurned));
    }
    if (!sent) {
      return base::unexpected("download failed: " + sent.error());
    }
    m_status = *sent;
    if (!platform::is_success(m_status)) {
      return base::unexpected(server_refusal(platform::HttpResponse{m_status, std::move(m_body)}));
    }
    if (m_stage == Stage::Whole) {
      TRY_ASSIGN(const base::Bytes blob, blob_of_reply(m_body));
      return m_out.write(blob);
    }
    if (m_stage != Stage::After) {
      return base::unexpected(
          std::string("invalid server response: the reply ends inside `ciphertext`"));
    }
    // The reply with the blob text left out must still be a valid reply, whose `ciphertext` is
    // the string that was decoded.
    const std::string rest = m_body + "\"" + m_after;
    auto parsed = json::parse_struct(rest, kDownloadResponse, json::Utf8::Check);
    if (!parsed) {
      return base::unexpected("invalid server response: " + parsed.error());
    }
    if (json::field(*parsed, kDownloadResponse, "ciphertext").begin() + 1 != m_body.size()) {
      return base::unexpected(
          std::string("invalid server response: `ciphertext` is not the member decoded"));
    }
    return {};
  }

 private:
  enum class Stage { Whole, Value, After };

  bool keep(std::string_view piece, const char* what) {
    if (piece.size() > kMaxKeptBytes - m_body.size()) {
      m_error = std::string("download failed: ") + what + " larger than " +
                std::to_string(kMaxKeptBytes) + " bytes";
      return false;
    }
    m_body.append(piece);
    return true;
  }

  bool fail(std::string error) {
    m_error = std::move(error);
    return false;
  }

  bool start_streaming() {
    const auto start = ciphertext_value_start(m_body);
    if (!start) {
      return fail("invalid server response: no `ciphertext` string within the first " +
                  std::to_string(kWholeReplyBytes) + " bytes of a larger reply");
    }
    if (auto r = m_spool.spool_now(); !r) {
      return fail(std::move(r).error());
    }
    m_stage = Stage::Value;
    std::string text = m_body.substr(*start);
    m_body.resize(*start);
    m_body.shrink_to_fit();
    return stream(text);
  }

  bool stream(std::string_view piece) {
    if (m_stage == Stage::After) {
      if (piece.size() > kMaxKeptBytes - m_after.size()) {
        return fail("download failed: reply body larger than " + std::to_string(kMaxKeptBytes) +
                    " bytes after `ciphertext`");
      }
      m_after.append(piece);
      return true;
    }
    const std::size_t quote = piece.find('"');
    const std::string_view text = piece.substr(0, quote);
    m_text_bytes += text.size();
    if (m_text_bytes > kMaxDownloadBlobText) {
      return fail("download failed: blob text larger than " + std::to_string(kMaxDownloadBlobText) +
                  " bytes");
    }
    if (!decoded(m_decoder.feed(text))) {
      return false;
    }
    if (quote == std::string_view::npos) {
      return true;
    }
    if (!decoded(m_decoder.finish())) {
      return false;
    }
    m_stage = Stage::After;
    return stream(piece.substr(quote + 1));
  }

  bool decoded(base::Result<void, std::string> r) {
    if (r) {
      return true;
    }
    if (!m_decoder.fault().empty()) {
      return fail("invalid ciphertext encoding: " + m_decoder.fault());
    }
    return fail(std::move(r).error());
  }

  // What is kept of a reply besides the blob text: the old cap of a whole reply.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

  SpooledBlob& m_spool;
  BlobSink& m_out;  // the spool, or what passes the bytes on to it
  TextDecoder m_decoder{b64::Alphabet::Standard, Blanks::None, m_out};
  int m_status = 0;
  Stage m_stage = Stage::Whole;
  std::string m_body;   // the whole reply, or what came before the blob text
  std::string m_after;  // what came after the blob text
  std::uint64_t m_text_bytes = 0;
  std::string m_error;
};

}  // namespace

base::Result<void, std::string> download_blob_to(platform::Http& http, const std::string& url,
                                                 SpooledBlob& out, BlobSink* via) {
  DownloadSink sink(out, via != nullptr ? *via : out);
  auto sent = http.get_streaming(url, kServerTimeout, sink);
  return sink.finish(std::move(sent));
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

namespace {

// Pieces of the passes over a large blob: small enough to stay in the processor's caches
// between reading, deciphering and writing.
constexpr std::size_t kPassPiece = std::size_t{256} << 10;
// Text held back from each piece, enough for the last quad with its padding and the blanks
// that commonly follow it; longer runs of trailing blanks make a text not canonical.
constexpr std::size_t kHeldBack = 64;

std::string not_canonical() {
  return std::string(kNotCanonical);
}

// A fault of base64 decoding found in a piece that starts `offset` characters into the text,
// with the piece's offsets and lengths moved to the whole text's.
std::string rebased(const std::string& fault, std::size_t offset) {
  for (const std::string_view marker :
       {std::string_view("offset "), std::string_view("length: ")}) {
    const std::size_t at = fault.rfind(marker);
    if (at == std::string::npos) {
      continue;
    }
    const std::size_t digits = at + marker.size();
    std::size_t end = digits;
    std::size_t value = 0;
    while (end < fault.size() && fault[end] >= '0' && fault[end] <= '9') {
      value = value * 10 + static_cast<std::size_t>(fault[end] - '0');
      ++end;
    }
    return fault.substr(0, digits) + std::to_string(value + offset) + fault.substr(end);
  }
  return fault;
}

}  // namespace

base::Result<void, std::string> TextDecoder::feed(std::string_view text) {
  if (!m_fault.empty()) {
    return base::unexpected(not_canonical());
  }
  if (!m_started) {
    std::size_t i = 0;
    while (m_blanks == Blanks::AtEnds && i < text.size() &&
           is_blank(static_cast<std::uint8_t>(text[i]))) {
      ++i;
    }
    m_leading.append(text.substr(0, i));
    text.remove_prefix(i);
    if (text.empty()) {
      return {};
    }
    m_started = true;
  }
  // A long piece is decoded where it lies: first what is held back, completed to whole quads,
  // then the piece's own whole quads, keeping back only its end.
  if (m_text.size() + text.size() > 2 * kHeldBack) {
    const std::size_t fill = std::min((4 - m_text.size() % 4) % 4, text.size());
    m_text.append(text.substr(0, fill));
    text.remove_prefix(fill);
    if (text.size() > kHeldBack && m_text.size() % 4 == 0) {
      if (auto r = decode_front(m_text.size(), false); !r) {
        m_text.append(text);
        return r;
      }
      const std::size_t whole = (text.size() - kHeldBack) / 4 * 4;
      if (auto r = decode(text.substr(0, whole), false); !r) {
        m_text.assign(text);
        return r;
      }
      text.remove_prefix(whole);
    }
  }
  m_text.append(text);
  if (m_text.size() > kHeldBack + kPassPiece) {
    TRY(decode_front((m_text.size() - kHeldBack) / 4 * 4, false));
  }
  return {};
}

base::Result<void, std::string> TextDecoder::finish() {
  if (!m_fault.empty()) {
    return base::unexpected(not_canonical());
  }
  std::size_t end = m_text.size();
  while (m_blanks == Blanks::AtEnds && end > 0 &&
         is_blank(static_cast<std::uint8_t>(m_text[end - 1]))) {
    --end;
  }
  return decode_front(end, true);
}

base::Result<void, std::string> TextDecoder::decode_front(std::size_t length, bool last) {
  TRY(decode(std::string_view(m_text.data(), length), last));
  m_text.erase(0, length);
  return {};
}

base::Result<void, std::string> TextDecoder::decode(std::string_view piece, bool last) {
  const std::size_t length = piece.size();
  m_bytes.resize(b64::decoded_size_max(length));
  const auto got = b64::decode_into(piece, m_bytes.data(), m_alphabet);
  // Inside the text every character must be a symbol: padding there ends a quad early.
  if (!got || (!last && *got != length / 4 * 3)) {
    if (last) {
      m_fault = rebased(got.error(), m_offset);
    } else {
      const std::string_view extra =
          m_alphabet == b64::Alphabet::Standard ? std::string_view("+/") : std::string_view("-_");
      const auto is_symbol = [&extra](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
      };
      const auto bad = std::find_if_not(piece.begin(), piece.end(), is_symbol);
      if (bad == piece.end()) {
        m_fault = got ? std::string("Invalid padding") : rebased(got.error(), m_offset);
      } else {
        const auto at = static_cast<std::size_t>(bad - piece.begin());
        m_fault = "Invalid symbol " + std::to_string(static_cast<std::uint8_t>(*bad)) +
                  ", offset " + std::to_string(m_offset + at) + ".";
      }
    }
    return base::unexpected(not_canonical());
  }
  TRY(m_out.write(base::ByteView(m_bytes.data(), *got)));
  m_offset += length;
  return {};
}
base::Result<std::size_t, std::string> MemoryBlob::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), m_blob.size() - m_read);
  std::copy_n(m_blob.begin() + static_cast<std::ptrdiff_t>(m_read), n, out.begin());
  m_read += n;
  return n;
}

base::Result<void, std::string> MemoryBlob::rewind() {
  m_read = 0;
  return {};
}

base::Result<void, std::string> SpooledBlob::spool_now() {
  if (m_spool) {
    return {};
  }
  auto spool = platform::SpoolFile::create();
  if (!spool) {
    return base::unexpected("cannot create a temporary file: " + spool.error());
  }
  m_spool.emplace(std::move(spool).value());
  return {};
}

base::Result<void, std::string> SpooledBlob::write(base::ByteView bytes) {
  if (stays_in_memory(bytes.size())) {
    if (!m_memory) {
      auto memory = platform::LargeBuffer::allocate(m_limit);
      if (!memory) {
        return base::unexpected("out of memory: " + memory.error());
      }
      m_memory.emplace(std::move(memory).value());
      m_memory->set_used(0);
    }
    std::copy(bytes.begin(), bytes.end(),
              m_memory->bytes().begin() + static_cast<std::ptrdiff_t>(m_used));
    m_used += bytes.size();
    m_memory->set_used(m_used);
    return {};
  }
  TRY(spool_now());
  if (auto r = m_spool->write(bytes); !r) {
    return base::unexpected("cannot write a temporary file: " + r.error());
  }
  return {};
}

base::Result<std::size_t, std::string> SpooledBlob::read(std::span<std::uint8_t> out) {
  if (m_read < m_used) {
    const std::size_t n = std::min(out.size(), m_used - m_read);
    std::copy_n(m_memory->bytes().begin() + static_cast<std::ptrdiff_t>(m_read), n, out.begin());
    m_read += n;
    return n;
  }
  if (!m_spool) {
    return 0;
  }
  auto n = m_spool->read(out);
  if (!n) {
    return base::unexpected("cannot read a temporary file: " + n.error());
  }
  return *n;
}

base::Result<void, std::string> SpooledBlob::rewind() {
  m_read = 0;
  if (m_spool) {
    if (auto r = m_spool->rewind(); !r) {
      return base::unexpected("cannot read a temporary file: " + r.error());
    }
  }
  return {};
}

std::uint64_t SpooledBlob::size_at_most() const {
  return m_used + (m_spool ? m_spool->size() : 0);
}

std::optional<std::span<std::uint8_t>> SpooledBlob::in_memory() {
  if (m_spool) {
    return std::nullopt;
  }
  if (!m_memory) {
    return std::span<std::uint8_t>();
  }
  return m_memory->bytes().first(m_used);
}

base::Result<void, std::string> SpooledBlob::replay(BlobSink& out) {
  if (!m_spool) {
    return m_memory ? out.write(m_memory->bytes().first(m_used))
                    : base::Result<void, std::string>{};
  }
  TRY(rewind());
  std::vector<std::uint8_t> piece(kPassPiece);
  for (;;) {
    TRY_ASSIGN(const std::size_t n, read(piece));
    if (n == 0) {
      return {};
    }
    TRY(out.write(base::ByteView(piece.data(), n)));
  }
}

base::Result<void, std::string> BlobTextReader::Buffer::write(base::ByteView in) {
  // Straight into the reader's caller while it has room; the rest waits here.
  const std::size_t direct = std::min(in.size(), target.size());
  std::copy_n(in.begin(), direct, target.begin());
  target = target.subspan(direct);
  delivered += direct;
  if (taken == bytes.size()) {
    bytes.clear();
    taken = 0;
  }
  bytes.insert(bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(direct), in.end());
  return {};
}

void BlobTextReader::reset() {
  m_decoded.bytes.clear();
  m_decoded.taken = 0;
  m_decoder.emplace(b64::Alphabet::UrlSafe, Blanks::AtEnds, m_decoded);
  m_text_ended = false;
}

base::Result<void, std::string> BlobTextReader::rewind() {
  TRY(m_text.rewind());
  reset();
  return {};
}

base::Result<std::size_t, std::string> BlobTextReader::read(std::span<std::uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    if (m_decoded.taken < m_decoded.bytes.size()) {
      const std::size_t n = std::min(out.size() - used, m_decoded.bytes.size() - m_decoded.taken);
      std::copy_n(m_decoded.bytes.begin() + static_cast<std::ptrdiff_t>(m_decoded.taken), n,
                  out.begin() + static_cast<std::ptrdiff_t>(used));
      m_decoded.taken += n;
      used += n;
      continue;
    }
    if (m_text_ended) {
      break;
    }
    // About as much text as fills the rest of `out`, so that most of it decodes in place.
    m_piece.resize(std::clamp<std::size_t>((out.size() - used) / 3 * 4, 4096, kPassPiece));
    TRY_ASSIGN(const std::size_t n, m_text.read(m_piece));
    m_decoded.target = out.subspan(used);
    m_decoded.delivered = 0;
    auto decoded =
        n == 0
            ? m_decoder->finish()
            : m_decoder->feed(std::string_view(reinterpret_cast<const char*>(m_piece.data()), n));
    used += m_decoded.delivered;
    m_decoded.target = {};
    m_text_ended = n == 0;
    if (!decoded) {
      m_not_canonical = !m_decoder->fault().empty();
      return base::unexpected(std::move(decoded).error());
    }
  }
  return used;
}

namespace {

// Reads a source on a thread of its own, a few slots ahead of the caller, so that reading and
// decoding a large blob overlap the rest of the work. A transform, when set, is work that
// thread also does on the bytes before the caller gets them: the second pass of an opening
// deciphers there, which leaves the caller only the writing. Where no thread can be started,
// the source is read, and transformed, on the caller's.
class ReadAhead final : public RereadableSource {
 public:
  /// Work on `bytes`, which start `at` bytes into the source (counted from the last rewind);
  /// a failure ends the source with its text.
  using Transform =
      std::function<base::Result<void, std::string>(std::uint64_t at, std::span<std::uint8_t>)>;

  explicit ReadAhead(RereadableSource& source) : m_source(source) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() override { halt(); }

  /// Applies from the next rewind on.
  void set_transform(Transform transform) { m_transform = std::move(transform); }

  /// Stops the thread and wipes the slots: what a transform made of the bytes (content, for an
  /// opening) does not stay behind, and the transform is no longer called.
  void halt() {
    stop();
    for (auto& slot : m_slots) {
      platform::wipe(slot.bytes);
    }
  }

  base::Result<void, std::string> rewind() override {
    stop();
    TRY(m_source.rewind());
    m_produced = 0;
    m_head = m_filled = m_offset = 0;
    m_stopping = m_ended = false;
    for (auto& slot : m_slots) {
      slot.bytes.resize(kSlotBytes);
    }
    try {
      m_worker = std::thread([this] { produce(); });
      m_threaded = true;
    } catch (const std::system_error&) {
      m_threaded = false;
    }
    return {};
  }

  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!m_threaded) {
      TRY_ASSIGN(const std::size_t n, m_source.read(out));
      TRY(transform(out.first(n)));
      return n;
    }
    std::size_t used = 0;
    while (used < out.size() && !m_ended) {
      Slot& slot = m_slots[m_head % kSlots];
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_filled > 0; });
      }
      if (!slot.error.empty()) {
        m_ended = true;
        return base::unexpected(slot.error);
      }
      if (slot.size == 0) {
        m_ended = true;
        break;
      }
      const std::size_t n = std::min(out.size() - used, slot.size - m_offset);
      std::copy_n(slot.bytes.begin() + static_cast<std::ptrdiff_t>(m_offset), n,
                  out.begin() + static_cast<std::ptrdiff_t>(used));
      used += n;
      m_offset += n;
      if (m_offset == slot.size) {
        m_offset = 0;
        ++m_head;
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_filled;
        m_changed.notify_all();
      }
    }
    return used;
  }

  std::uint64_t size_at_most() const override { return m_source.size_at_most(); }

 private:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotBytes = std::size_t{1} << 20;
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;  // 0: the source's end
    std::string error;     // the source's failure, which ends it too
  };

  void produce() {
    for (std::size_t tail = 0;; ++tail) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || m_filled < kSlots; });
        if (m_stopping) {
          return;
        }
      }
      Slot& slot = m_slots[tail % kSlots];
      auto n = read_fully(m_source, slot.bytes);
      auto done =
          n ? transform(std::span(slot.bytes).first(*n)) : base::Result<void, std::string>{};
      slot.error = !n ? std::move(n).error() : !done ? std::move(done).error() : std::string();
      slot.size = n && done ? *n : 0;
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_filled;
        m_changed.notify_all();
      }
      if (slot.size == 0) {
        return;
      }
    }
  }

  base::Result<void, std::string> transform(std::span<std::uint8_t> bytes) {
    const std::uint64_t at = m_produced;
    m_produced += bytes.size();
    if (!m_transform || bytes.empty()) {
      return {};
    }
    return m_transform(at, bytes);
  }

  void stop() {
    if (!m_threaded) {
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      m_changed.notify_all();
    }
    m_worker.join();
    m_threaded = false;
  }

  RereadableSource& m_source;
  Transform m_transform;
  std::uint64_t m_produced = 0;  // bytes read (and transformed) since the last rewind
  std::array<Slot, kSlots> m_slots;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_worker;
  bool m_threaded = false;
  bool m_stopping = false;
  bool m_ended = false;
  std::size_t m_filled = 0;  // slots the worker filled and the reader has not used up
  std::size_t m_head = 0;    // the slot the reader takes from
  std::size_t m_offset = 0;  // bytes of that slot already taken
};

base::Result<void, std::string> open_in_two_passes(ReadAhead& blob, base::ByteView key,
                                                   ContentSink& out,
                                                   const FirstPassResult* first_pass);

}  // namespace

base::Result<void, std::string> open_blob(RereadableSource& blob, base::ByteView key,
                                          ContentSink& out, std::size_t one_pass_limit,
                                          const FirstPassResult* first_pass) {
  if (key.size() != kKeyBytes) {
    return base::unexpected("invalid key length: expected " + std::to_string(kKeyBytes) +
                            " bytes, got " + std::to_string(key.size()));
  }
  const std::uint64_t most = blob.size_at_most();
  if (most <= std::uint64_t{one_pass_limit} + kNonceBytes + kTagBytes) {
    std::optional<platform::LargeBuffer> buffer;
    std::span<std::uint8_t> whole;
    if (auto held = blob.in_memory()) {
      whole = *held;
    } else {
      // One byte more than the bound shows a source that grew since it was measured.
      auto allocated = platform::LargeBuffer::allocate(static_cast<std::size_t>(most) + 1);
      if (!allocated) {
        return base::unexpected("out of memory: " + allocated.error());
      }
      buffer.emplace(std::move(allocated).value());
      TRY(blob.rewind());
      TRY_ASSIGN(const std::size_t n, read_fully(blob, buffer->bytes()));
      buffer->set_used(n);
      if (n > most) {
        return base::unexpected(std::string(kDecryptionFailed));
      }
      whole = buffer->bytes().first(n);
    }
    TRY_ASSIGN(const std::span<std::uint8_t> content, open_in_place(whole, key));
    auto written = out.write(content);
    platform::wipe(content);
    return written;
  }

  ReadAhead ahead(blob);
  return open_in_two_passes(ahead, key, out, first_pass);
}

FirstPass::FirstPass(SpooledBlob& out, base::ByteView key) : m_out(out) {
  std::copy_n(key.begin(), std::min(key.size(), kKeyBytes), m_key.mutable_bytes().begin());
  m_broken = key.size() != kKeyBytes;
}

base::Result<void, std::string> FirstPass::write(base::ByteView bytes) {
  if (!m_started) {
    if (m_out.stays_in_memory(bytes.size())) {
      return m_out.write(bytes);
    }
    m_started = true;
    absorb(m_out.memory_part());
  }
  TRY(m_out.write(bytes));
  absorb(bytes);
  return {};
}

void FirstPass::absorb(base::ByteView bytes) {
  if (m_broken) {
    return;
  }
  if (m_nonce_bytes < kNonceBytes) {
    const std::size_t n = std::min(kNonceBytes - m_nonce_bytes, bytes.size());
    std::copy_n(bytes.begin(), n,
                m_result.nonce.begin() + static_cast<std::ptrdiff_t>(m_nonce_bytes));
    m_nonce_bytes += n;
    bytes = bytes.subspan(n);
    if (m_nonce_bytes < kNonceBytes) {
      return;
    }
    auto check = platform::XChaChaTagCheck::start(m_key.bytes(), m_result.nonce);
    if (!check) {
      m_broken = true;
      return;
    }
    m_check.emplace(std::move(check).value());
  }
  // Everything but the last kTagBytes so far is ciphertext: first from what was held, then
  // from the new bytes.
  const std::size_t total = m_held_bytes + bytes.size();
  if (total <= kTagBytes) {
    std::copy(bytes.begin(), bytes.end(),
              m_held.begin() + static_cast<std::ptrdiff_t>(m_held_bytes));
    m_held_bytes = total;
    return;
  }
  const std::size_t feed = total - kTagBytes;
  const std::size_t from_held = std::min(feed, m_held_bytes);
  const std::size_t from_bytes = feed - from_held;
  if (!m_check->update(base::ByteView(m_held.data(), from_held)) ||
      !m_check->update(bytes.first(from_bytes))) {
    m_broken = true;
    return;
  }
  m_result.ciphertext_bytes += feed;
  std::array<std::uint8_t, kTagBytes> next{};
  const std::size_t kept = m_held_bytes - from_held;  // held bytes still among the last ones
  std::copy_n(m_held.begin() + static_cast<std::ptrdiff_t>(from_held), kept, next.begin());
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from_bytes), bytes.end(),
            next.begin() + static_cast<std::ptrdiff_t>(kept));
  m_held = next;
  m_held_bytes = kTagBytes;
}

std::optional<FirstPassResult> FirstPass::finish() {
  if (m_broken || !m_check || m_held_bytes < kTagBytes) {
    return std::nullopt;
  }
  m_result.tag = m_held;
  m_result.authentic = m_check->matches(m_held);
  m_check.reset();
  return m_result;
}

namespace {

// The first pass: the tag alone. The last kTagBytes read so far are held back, since only the
// end of the blob tells which bytes are the tag.
base::Result<FirstPassResult, std::string> check_tag(RereadableSource& blob,
                                                     std::span<const std::uint8_t, kKeyBytes> key32,
                                                     std::vector<std::uint8_t>& piece) {
  TRY(blob.rewind());
  FirstPassResult first;
  const auto& nonce = first.nonce;
  TRY_ASSIGN(const std::size_t nonce_bytes, read_fully(blob, first.nonce));
  if (nonce_bytes < kNonceBytes) {
    return base::unexpected("blob too short: expected at least " + std::to_string(kNonceBytes) +
                            " bytes (nonce), got " + std::to_string(nonce_bytes));
  }
  {
    auto check = platform::XChaChaTagCheck::start(key32, nonce);
    if (!check) {
      return base::unexpected("decryption failed: " + check.error());
    }
    std::size_t held = 0;
    for (;;) {
      TRY_ASSIGN(const std::size_t n, read_fully(blob, std::span(piece).subspan(held, kPassPiece)));
      if (n == 0) {
        break;
      }
      const std::size_t total = held + n;
      if (total > kTagBytes) {
        const std::size_t body = total - kTagBytes;
        if (auto r = check->update(base::ByteView(piece.data(), body)); !r) {
          return base::unexpected("decryption failed: " + r.error());
        }
        first.ciphertext_bytes += body;
        std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(body), kTagBytes, piece.begin());
        held = kTagBytes;
      } else {
        held = total;
      }
    }
    if (held < kTagBytes) {
      return first;  // not authentic
    }
    std::copy_n(piece.begin(), kTagBytes, first.tag.begin());
    first.authentic = check->matches(first.tag);
  }
  return first;
}

base::Result<void, std::string> open_in_two_passes(ReadAhead& blob, base::ByteView key,
                                                   ContentSink& out,
                                                   const FirstPassResult* first_pass) {
  const std::span<const std::uint8_t, kKeyBytes> key32(key.data(), kKeyBytes);
  std::vector<std::uint8_t> piece(kTagBytes + kPassPiece);
  FirstPassResult first;
  if (first_pass != nullptr) {
    first = *first_pass;
  } else {
    TRY_ASSIGN(first, check_tag(blob, key32, piece));
  }
  if (!first.authentic) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  const auto& nonce = first.nonce;
  const auto& tag = first.tag;
  const std::uint64_t ciphertext_bytes = first.ciphertext_bytes;

  // Second pass: the same bytes again, deciphered by the reading thread (only the ciphertext,
  // between the nonce and the tag, in order) and written here piece by piece.
  auto opener = platform::XChaChaOpener::start(key32, nonce);
  if (!opener) {
    return base::unexpected("decryption failed: " + opener.error());
  }
  const std::uint64_t text_end = kNonceBytes + ciphertext_bytes;
  blob.set_transform(
      [&opener, text_end](std::uint64_t at,
                          std::span<std::uint8_t> bytes) -> base::Result<void, std::string> {
        const std::uint64_t from = std::max<std::uint64_t>(at, kNonceBytes);
        const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), text_end);
        if (from >= to) {
          return {};
        }
        const auto part =
            bytes.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
        if (auto r = opener->update(part, part.data()); !r) {
          return base::unexpected("decryption failed: " + r.error());
        }
        return {};
      });
  // The thread must be gone before the opener it uses, whichever way this returns.
  struct Halt {
    ReadAhead& blob;
    ~Halt() {
      blob.halt();
      blob.set_transform(nullptr);
    }
  } halt{blob};
  TRY(blob.rewind());
  std::array<std::uint8_t, kNonceBytes> nonce_again{};
  TRY_ASSIGN(const std::size_t again_bytes, read_fully(blob, nonce_again));
  if (again_bytes != kNonceBytes || nonce_again != nonce) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  for (std::uint64_t left = ciphertext_bytes; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPassPiece));
    const std::span<std::uint8_t> part = std::span(piece).first(want);
    auto n = read_fully(blob, part);
    if (!n || *n != want) {
      platform::wipe(part);
      return base::unexpected(n ? std::string(kDecryptionFailed) : std::move(n).error());
    }
    auto written = out.write(part);
    platform::wipe(part);
    TRY(written);
    left -= *n;
  }
  std::array<std::uint8_t, kTagBytes + 1> tag_again{};
  TRY_ASSIGN(const std::size_t tag_bytes, read_fully(blob, tag_again));
  if (tag_bytes != kTagBytes || !std::equal(tag.begin(), tag.end(), tag_again.begin()) ||
      !opener->finish(tag)) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  return {};
}

}  // namespace

base::Result<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), m_rest.size());
  std::copy_n(m_rest.begin(), n, out.begin());
  m_rest = m_rest.subspan(n);
  return n;
}

base::Result<std::size_t, std::string> HeldThenRest::read(std::span<std::uint8_t> out) {
  TRY_ASSIGN(const std::size_t n, m_held.read(out));
  return n > 0 ? n : m_rest.read(out);
}

base::Result<std::size_t, std::string> read_head(ContentSource& source, base::SecretBytes& held,
                                                 std::size_t most) {
  // Most contents are a few bytes, and fresh memory costs more to touch than they take to seal:
  // the buffer starts small.
  std::size_t used = 0;
  for (std::size_t room = std::min<std::size_t>(std::size_t{16} << 10, most);;
       room = std::min(room * 4, most)) {
    base::SecretBytes larger{base::Bytes(room)};
    std::copy_n(held.bytes().begin(), used, larger.mutable_bytes().begin());
    held = std::move(larger);  // wipes the bytes where they were
    TRY_ASSIGN(const std::size_t n,
               read_fully(source, std::span(held.mutable_bytes()).subspan(used, room - used)));
    used += n;
    if (used < room || room == most) {
      return used;
    }
  }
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
