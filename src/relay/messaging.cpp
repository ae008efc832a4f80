#include "relay/messaging.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "derive/derive.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "platform/aead.hpp"
#include "platform/crypto.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

constexpr auto kPostTimeout = std::chrono::seconds(15);
constexpr auto kGetTimeout = std::chrono::seconds(10);
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPublishPath = "/relay/v1/auto/messages";
constexpr std::string_view kSubscribePath = "/relay/v1/auto/subscriptions";

// A node's reply body is quoted, but only its start: a hostile node can send megabytes.
std::string refusal(std::string_view prefix, const platform::HttpResponse& response) {
  return std::string(prefix) + platform::status_text(response.status) + ": " +
         base::utf8::lossy(base::terminal::shorten_quote(response.body));
}

base::Result<Secret32, std::string> decode_k_room_b64(const std::string& text) {
  auto decoded = b64::decode(text, b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected("invalid k_room_b64: " + decoded.error());
  }
  base::Bytes bytes = std::move(decoded).value();
  if (bytes.size() != 32) {
    const std::size_t n = bytes.size();
    platform::wipe(bytes);
    return base::unexpected("k_room must be 32 bytes, got " + std::to_string(n));
  }
  base::Bytes32 k_room;
  std::memcpy(k_room.data(), bytes.data(), 32);
  platform::wipe(bytes);
  return Secret32(k_room);
}

// The subscription request, its refusal with the node's status kept beside the message.
base::Result<void, PollFailure> subscribe(platform::Http& http, std::string_view relay_url,
                                          std::string_view topic) {
  std::string body = "[";
  json::write_string(body, topic);
  body.push_back(']');
  const std::string url =
      std::string(base::without_trailing_slashes(relay_url)) + std::string(kSubscribePath);
  auto reply = http.request("POST", url, body, kJson, kPostTimeout);
  if (!reply) {
    return base::unexpected(PollFailure{"Waku relay subscription POST failed: " + reply.error()});
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(
        PollFailure{refusal("Waku relay subscription returned ", *reply), reply->status});
  }
  return {};
}

}  // namespace

// ---- Relay REST client ------------------------------------------------------------------

std::string content_topic(std::string_view topic_hex) {
  return "/orvane/1/" + std::string(topic_hex) + "/proto";
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

base::Result<void, std::string> waku_send(platform::Http& http, std::string_view relay_url,
                                          std::string_view topic, base::ByteView payload) {
  std::string body = R"({"contentTopic":)";
  json::write_string(body, topic);
  body.append(R"(,"payload":")");
  const std::size_t at = body.size();
  body.resize(at + b64::encoded_size(payload.size()));
  b64::encode_into(payload, body.data() + at, b64::Alphabet::Standard);
  body.append(R"("})");
  const std::string url =
      std::string(base::without_trailing_slashes(relay_url)) + std::string(kPublishPath);
  auto reply = http.request("POST", url, body, kJson, kPostTimeout);
  if (!reply) {
    return base::unexpected("Waku relay POST failed: " + reply.error());
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(refusal("Waku relay returned ", *reply));
  }
  return {};
}

base::Result<void, std::string> waku_subscribe(platform::Http& http, std::string_view relay_url,
                                               std::string_view topic) {
  auto subscribed = subscribe(http, relay_url, topic);
  if (!subscribed) {
    return base::unexpected(std::move(subscribed.error().message));
  }
  return {};
}

base::Result<std::string, PollFailure> waku_poll(platform::Http& http, std::string_view relay_url,
                                                 std::string_view topic) {
  const std::string url = std::string(base::without_trailing_slashes(relay_url)) +
                          std::string(kPublishPath) + "/" + encode_path_segment(topic);
  auto reply = http.request("GET", url, "", "", kGetTimeout);
  if (!reply) {
    return base::unexpected(PollFailure{"Waku relay GET failed: " + reply.error()});
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(PollFailure{refusal("Waku relay returned ", *reply), reply->status});
  }
  return std::move(reply->body);
}

base::Result<std::vector<base::Bytes>, std::string> waku_receive(platform::Http& http,
                                                                 std::string_view relay_url,
                                                                 std::string_view topic) {
  auto body = waku_poll(http, relay_url, topic);
  if (!body) {
    return base::unexpected(std::move(body.error().message));
  }
  return parse_waku_messages(*body);
}

base::Result<std::vector<base::Bytes>, std::string> parse_waku_messages(std::string_view body) {
  std::vector<base::Bytes> payloads;
  TRY(read_waku_messages(body, [&payloads](base::Bytes&& payload) {
    payloads.push_back(std::move(payload));
    return true;
  }));
  return payloads;
}

base::Result<void, std::string> read_waku_messages(std::string_view body,
                                                   const std::function<bool(base::Bytes&&)>& take) {
  constexpr std::string_view kPrefix = "failed to parse Waku response: ";
  // The first reading only checks: its elements are dropped as soon as they are read.
  const std::function<bool(json::Value &&)> drop = [](json::Value&&) { return true; };
  auto checked = json::parse_elements(body, json::Utf8::Check, drop);
  if (!checked) {
    return base::unexpected(std::string(kPrefix) + checked.error());
  }
  const json::Value& reply = *checked;
  // A node written in Go marshals its empty list as `null`.
  if (reply.is_null()) {
    return {};
  }
  if (!reply.is_array()) {
    // Placed as the reader places type errors: containers at their opening bracket, scalars
    // after their last byte.
    const bool container = reply.is_object();
    return base::unexpected(std::string(kPrefix) + "invalid type: " + json::describe(reply) +
                            ", expected a sequence" +
                            json::position_suffix(body, container ? reply.begin() : reply.end()));
  }
  const std::function<bool(json::Value &&)> hand_over = [&take](json::Value&& element) {
    const json::Value* payload = element.find("payload");
    if (payload == nullptr) {
      payload = element.find("Payload");
    }
    if (payload == nullptr || !payload->is_string()) {
      return true;
    }
    auto bytes = b64::decode(payload->as_string(), b64::Alphabet::Standard);
    return !bytes || take(std::move(bytes).value());
  };
  // The text is known to be sound now: the second reading cannot fail.
  TRY(json::parse_elements(body, json::Utf8::Trusted, hand_over));
  return {};
}

// ---- Room messages ----------------------------------------------------------------------

base::Result<Secret32, std::string> extract_k_room(std::string_view text) {
  auto parsed = json::parse(text, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid JSON: " + parsed.error());
  }
  json::Value& document = *parsed;
  const json::Value* k_room_b64 = document.find("k_room_b64");
  if (k_room_b64 != nullptr && k_room_b64->is_string()) {
    auto k_room = decode_k_room_b64(k_room_b64->as_string());
    base::wipe_strings(document);
    return k_room;
  }
  base::wipe_strings(document);
  if (auto state = lifecycle::import_full_from_json(text)) {
    Secret32 k_room = Secret32::copy_of(state->k_room);
    state->wipe();
    return k_room;
  }
  if (auto state = lifecycle::import_invite_from_json(text)) {
    Secret32 k_room = Secret32::copy_of(state->k_room);
    state->wipe();
    return k_room;
  }
  return base::unexpected(std::string(
      "could not extract k_room from file (not a valid package, invite, or materialized state)"));
}

Secret32 derive_message_key(const base::Bytes32& k_room) {
  derive::RoomSecrets secrets = derive::derive_room_secrets(k_room);
  Secret32 key(secrets.message_encryption_seed);
  platform::wipe(secrets.topic_material);
  platform::wipe(secrets.membership_state_signing_seed);
  return key;
}

std::string derive_topic_msg_hex(const base::Bytes32& k_room) {
  return base::hex::encode(derive::derive_topics(k_room).topic_msg);
}

base::Result<base::Bytes, std::string> encrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView plaintext,
                                               platform::RandomSource& random) {
  std::array<std::uint8_t, kNonceSize> nonce;
  random.fill(nonce);
  auto sealed = platform::aes256gcm_seal(key, nonce, plaintext);
  if (!sealed) {
    return base::unexpected("AES-256-GCM encryption failed: " + sealed.error());
  }
  base::Bytes envelope;
  envelope.reserve(kNonceSize + sealed->size());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return envelope;
}

base::Result<base::Bytes, std::string> decrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView envelope) {
  if (envelope.size() < kMinEnvelopeSize) {
    return base::unexpected("envelope too short: expected at least " +
                            std::to_string(kMinEnvelopeSize) + " bytes, got " +
                            std::to_string(envelope.size()));
  }
  auto opened =
      platform::aes256gcm_open(key, envelope.first<kNonceSize>(), envelope.subspan(kNonceSize));
  if (!opened) {
    return base::unexpected(
        std::string("AES-256-GCM decryption failed: wrong key or tampered envelope"));
  }
  return std::move(opened).value();
}

std::string utc_time_of_day(std::uint64_t unix_seconds) {
  const std::uint64_t parts[] = {unix_seconds % 86400 / 3600, unix_seconds % 3600 / 60,
                                 unix_seconds % 60};
  std::string out;
  for (const std::uint64_t part : parts) {
    if (!out.empty()) {
      out.push_back(':');
    }
    out.push_back(static_cast<char>('0' + part / 10));
    out.push_back(static_cast<char>('0' + part % 10));
  }
  return out + " UTC";
}

namespace {

std::string stamped_line(std::string_view stamp, base::ByteView plaintext) {
  // Built by appending: g++ 12 at -O3 reports a false overlap in "[" + text + "] ".
  std::string line = "[";
  line.append(stamp).append("] ");
  const std::string_view text = base::as_text(plaintext);
  if (base::utf8::is_valid(text)) {
    line.append(text);
  } else {
    line.append("<binary: ").append(std::to_string(plaintext.size())).append(" bytes>");
  }
  line.push_back('\n');
  return line;
}

}  // namespace

std::string message_line(std::uint64_t unix_seconds, base::ByteView plaintext) {
  return stamped_line(utc_time_of_day(unix_seconds), plaintext);
}

std::string archived_message_line(std::uint64_t sent, std::uint64_t now, base::ByteView plaintext) {
  if (sent / 86400 == now / 86400) {
    return message_line(sent, plaintext);
  }
  return stamped_line(utc_date(sent) + " " + utc_time_of_day(sent), plaintext);
}

// ---- Seen set ---------------------------------------------------------------------------

namespace {

base::Bytes32 random_key(platform::RandomSource& random) {
  base::Bytes32 key;
  random.fill(key);
  return key;
}

// The table fills to 4/5 and grows by half: between 40 and 60 bytes per entry.
constexpr std::size_t kMinSlots = 16;
bool too_full(std::size_t size, std::size_t slots) {
  return size * 5 > slots * 4;
}

std::size_t home_slot(const base::Bytes32& digest, std::size_t slots) {
  std::uint64_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return static_cast<std::size_t>(h % slots);
}

bool is_zero(const base::Bytes32& digest) {
  std::uint8_t any = 0;
  for (const std::uint8_t b : digest) {
    any |= b;
  }
  return any == 0;
}

}  // namespace

SeenSet::SeenSet(platform::RandomSource& random) {
  base::Bytes32 key = random_key(random);
  m_key = Secret32(key);
}

SeenSet::Digest SeenSet::digest(base::ByteView envelope) const {
  return platform::hmac_sha256(m_key.bytes(), envelope);
}

bool SeenSet::contains(const Digest& digest) const {
  if (is_zero(digest)) {
    return m_has_zero;
  }
  if (m_slots.empty()) {
    return false;
  }
  for (std::size_t i = home_slot(digest, m_slots.size());; i = (i + 1) % m_slots.size()) {
    if (m_slots[i] == digest) {
      return true;
    }
    if (is_zero(m_slots[i])) {
      return false;
    }
  }
}

bool SeenSet::insert(const Digest& digest) {
  if (is_zero(digest)) {
    const bool fresh = !m_has_zero;
    m_has_zero = true;
    m_size += fresh ? 1 : 0;
    return fresh;
  }
  if (m_slots.empty() || too_full(m_size + 1, m_slots.size())) {
    grow();
  }
  for (std::size_t i = home_slot(digest, m_slots.size());; i = (i + 1) % m_slots.size()) {
    Digest& slot = m_slots[i];
    if (slot == digest) {
      return false;
    }
    if (is_zero(slot)) {
      slot = digest;
      ++m_size;
      return true;
    }
  }
}

void SeenSet::grow() {
  const std::size_t slots = std::max(kMinSlots, m_slots.size() + m_slots.size() / 2);
  std::vector<Digest> old;
  old.swap(m_slots);
  m_slots.assign(slots, Digest{});
  for (const Digest& digest : old) {
    if (!is_zero(digest)) {
      std::size_t i = home_slot(digest, slots);
      while (!is_zero(m_slots[i])) {
        i = (i + 1) % slots;
      }
      m_slots[i] = digest;
    }
  }
}

// ---- Envelopes that did not open ---------------------------------------------------------

// The digests are keyed HMACs: their first bytes are as good a hash as any, and nobody outside
// can aim at one bucket.
std::size_t RecentDigests::Hash::operator()(const SeenSet::Digest& digest) const {
  std::size_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

RecentDigests::RecentDigests(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1)) {}

bool RecentDigests::insert(const SeenSet::Digest& digest) {
  if (m_members.contains(digest)) {
    return false;
  }
  if (m_order.size() < m_capacity) {
    m_order.push_back(digest);
  } else {
    m_members.erase(m_order[m_next]);
    m_order[m_next] = digest;
    m_next = (m_next + 1) % m_capacity;
  }
  m_members.insert(digest);
  return true;
}

bool RecentDigests::contains(const SeenSet::Digest& digest) const {
  return m_members.contains(digest);
}

// ---- Receive loop -----------------------------------------------------------------------

namespace {

// What the loop says about the node's health. On a pipe every failed poll keeps its lines; on a
// terminal a poll error that the poll before also gave is not said again. The first good poll
// after errors ends a gap, whose start the loop mends from the archive or, without one, says may
// be missing (a restarted node has lost its cache, an unreachable one may have overflowed it).
class HealthReport {
 public:
  explicit HealthReport(LoopIo& io) : m_io(io), m_last_good(io.now()) {}

  void failed(const std::string& line) {
    m_failing = true;
    const bool said_before =
        std::find(m_previous.begin(), m_previous.end(), line) != m_previous.end();
    if (!m_io.err_is_terminal || !said_before) {
      m_io.err(line);
    }
    m_current.push_back(line);
  }

  // A poll is over; `good` when the node answered it with a readable reply. Gives the time of
  // the last good poll when this one ends a run of failures.
  std::optional<std::uint64_t> poll_done(bool good) {
    std::optional<std::uint64_t> gap;
    const std::uint64_t now = m_io.now();
    if (good) {
      if (m_failing) {
        gap = m_last_good;
      }
      m_failing = false;
      m_last_good = now;
    }
    m_previous.swap(m_current);
    m_current.clear();
    return gap;
  }

  // The gap from `since` ended and nothing can mend it.
  void may_be_missing(std::uint64_t since) {
    if (m_io.err_is_terminal) {
      m_io.err("relay reachable again; messages sent between " + utc_time_of_day(since) + " and " +
               utc_time_of_day(m_io.now()) + " may be missing\n");
    }
  }

 private:
  LoopIo& m_io;
  std::uint64_t m_last_good;
  bool m_failing = false;
  std::vector<std::string> m_previous;  // the error lines of the poll before
  std::vector<std::string> m_current;
};

// The reports of envelopes that do not open, which anyone who can publish to the node can send
// without end: at most kDecryptLinesPerMinute lines a minute, and at the end of a minute that
// had more, one line that counts them.
class DecryptReports {
 public:
  explicit DecryptReports(LoopIo& io) : m_io(io) {}

  void report(const std::string& why) {
    roll();
    if (!m_open) {
      m_open = true;
      m_start = m_io.now();
    }
    if (m_shown < kDecryptLinesPerMinute) {
      ++m_shown;
      m_io.err("decrypt error (skipping): " + why + "\n");
    } else {
      ++m_hidden;
    }
  }

  // Ends the minute when it is over.
  void roll() {
    if (m_open && m_io.now() >= m_start + 60) {
      finish();
    }
  }

  void finish() {
    if (m_hidden > 0) {
      m_io.err("decrypt error (skipping): " + std::to_string(m_hidden) +
               " more in the last minute not shown\n");
    }
    m_open = false;
    m_shown = 0;
    m_hidden = 0;
  }

 private:
  LoopIo& m_io;
  bool m_open = false;
  std::uint64_t m_start = 0;
  std::size_t m_shown = 0;
  std::size_t m_hidden = 0;
};

// What became of an envelope handed to the run.
enum class Fate { Seen, Opened, Unopened };

// The envelopes of one run, from polls and from the archive alike: one seen set, so that an
// envelope that both give is handled once.
class Envelopes {
 public:
  Envelopes(LoopIo& io, const EnvelopeHandler& handle)
      : m_handle(handle), m_opened(io.random), m_unopened(kUnopenedKept), m_reports(io) {}

  base::Result<Fate, std::string> take(base::ByteView envelope, const Origin& origin) {
    const SeenSet::Digest digest = m_opened.digest(envelope);
    if (m_opened.contains(digest) || m_unopened.contains(digest)) {
      return Fate::Seen;
    }
    TRY_ASSIGN(Unopened fate, m_handle(envelope, origin));
    if (!fate) {
      m_opened.insert(digest);
      return Fate::Opened;
    }
    m_unopened.insert(digest);
    m_reports.report(*fate);
    return Fate::Unopened;
  }

  DecryptReports& reports() { return m_reports; }

 private:
  const EnvelopeHandler& m_handle;
  SeenSet m_opened;
  RecentDigests m_unopened;
  DecryptReports m_reports;
};

constexpr std::uint64_t kNanos = 1000000000;
// Statuses of an archive that is there but cannot answer now.
constexpr int kTooManyRequests = 429;
constexpr int kServerError = 500;
// A node's answer to a route or method it does not know.
constexpr int kBadRequest = 400;
// A node's answer for a topic it does not know (it restarted and lost the subscription) and,
// while it initialises, for every relay request.
constexpr int kNotFound = 404;

bool is_refused(std::string_view failure) {
  // The HTTP client's words for a port where nothing listens.
  return failure.find("Couldn't connect to server") != std::string_view::npos;
}

std::string count_of(std::size_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

// The node's archive as one run uses it: whether the node keeps one, how far the run has
// asked, and the requests for a window of it.
class Archive {
 public:
  enum class Kept { Unknown, Yes, No };
  enum class Asked { Done, NoArchive, Failed };

  Archive(LoopIo& io, std::string_view relay_url, std::string_view topic, const HistoryPlan& plan,
          Envelopes& envelopes)
      : m_io(io),
        m_relay_url(relay_url),
        m_topic(topic),
        m_plan(plan),
        m_envelopes(envelopes),
        m_covered(io.now()),
        m_last_asked(io.now()) {}

  Kept kept() const { return m_kept; }
  std::uint64_t covered() const { return m_covered; }
  std::uint64_t last_asked() const { return m_last_asked; }
  void set_covered(std::uint64_t t) { m_covered = t; }

  // Hands over the new envelopes the archive holds between two times (seconds) and says what
  // it recovered. Failed means no reply came; the window stays to be asked again.
  base::Result<Asked, std::string> ask(std::uint64_t from, std::uint64_t to) {
    m_last_asked = m_io.now();
    if (m_kept == Kept::No) {
      return Asked::NoArchive;
    }
    if (to < from) {
      to = from;
    }
    std::size_t handled = 0;  // archived elements looked at, of any kind
    std::size_t recovered = 0;
    std::size_t foreign = 0;
    std::size_t future = 0;
    std::optional<std::string> cursor;
    std::optional<std::string> stop;  // why the archive was not read to its end
    const std::uint64_t deadline = m_io.now() + kHistorySeconds;
    Outcome handled_ok;
    const auto take = [&](ArchivedMessage&& message) {
      if (!m_io.running.load() || handled >= m_plan.max_history) {
        return false;
      }
      ++handled;
      if (message.content_topic != m_topic) {
        ++foreign;
        return true;
      }
      Origin origin{true, std::nullopt};
      if (message.timestamp_ns != 0) {
        const std::uint64_t sent = message.timestamp_ns / kNanos;
        // A time the node cannot have stamped yet is no time of sending: shown as received.
        if (sent > to + kArchiveMargin) {
          ++future;
        } else {
          origin.sent = sent;
        }
      }
      auto fate = m_envelopes.take(message.payload, origin);
      platform::wipe(message.payload);
      if (!fate) {
        handled_ok = base::unexpected(std::move(fate.error()));
        return false;
      }
      recovered += *fate == Fate::Opened ? 1 : 0;
      return true;
    };
    auto wait = std::chrono::seconds(1);
    std::chrono::seconds waited{0};
    std::size_t pages = 0;
    while (m_io.running.load()) {
      // The window ends with the last nanosecond of its last second: the node stamps
      // nanoseconds, the loop's clock counts whole seconds.
      auto page = fetch_history_page(m_io.http, m_relay_url, m_topic, from * kNanos,
                                     (to + 1) * kNanos - 1, cursor, take);
      TRY(handled_ok);
      if (!page) {
        if (!m_io.running.load()) {
          break;
        }
        const HistoryFailure& failure = page.error();
        if (failure.status == 0) {
          return Asked::Failed;
        }
        if ((failure.status == kTooManyRequests || failure.status == kServerError) &&
            waited < kArchiveRetryFor) {
          const auto pause = std::min(wait, kArchiveRetryFor - waited);
          m_io.pause(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
          waited += pause;
          wait *= 2;
          continue;
        }
        if (m_kept == Kept::Yes) {
          // An archive that answered before: what it says now ends this request, said.
          stop = failure.unreadable ? failure.message : "it answered " + failure.message;
          break;
        }
        // The first answer of the run. A page too long to read came from a route that answers
        // like an archive; anything else is no archive of nwaku's kind.
        if (failure.too_long) {
          stop = failure.message;
          break;
        }
        no_archive(failure.message);
        return Asked::NoArchive;
      }
      m_kept = Kept::Yes;
      ++pages;
      if (!page->cursor) {
        break;
      }
      if (handled >= m_plan.max_history) {
        stop = "the limit of " + std::to_string(m_plan.max_history) +
               " archived messages was reached (--max-history)";
        break;
      }
      if (cursor && *cursor == *page->cursor) {
        stop = "it gave the same page again";
        break;
      }
      if (page->messages == 0) {
        stop = "it gave an empty page that claims more";
        break;
      }
      if (m_io.now() >= deadline) {
        stop = "it was still paging after " + std::to_string(kHistorySeconds) + " s (" +
               std::to_string(pages) + " pages)";
        break;
      }
      cursor = std::move(page->cursor);
    }
    if (!m_io.running.load()) {
      return Asked::Done;
    }
    m_covered = std::max(m_covered, to);
    if (foreign > 0) {
      m_io.err("warning: the node's archive gave " + count_of(foreign, "message") +
               " of another topic; skipped\n");
    }
    if (future > 0) {
      m_io.err("warning: the node's archive gave " + count_of(future, "message") +
               " stamped in the future; shown with the time they were received\n");
    }
    if (stop) {
      m_io.err("warning: the node's archive was not read to its end: " + *stop + "\n");
    }
    if (recovered > 0 || m_io.err_is_terminal) {
      m_io.err("recovered " + count_of(recovered, "message") + " sent between " +
               utc_time_of_day(from) + " and " + utc_time_of_day(to) +
               " from the node's archive\n");
    }
    return Asked::Done;
  }

 private:
  void no_archive(const std::string& answer) {
    m_kept = Kept::No;
    if (m_io.err_is_terminal || m_plan.since) {
      m_io.err("note: the node at " +
               base::without_user_info(base::without_trailing_slashes(m_relay_url)) +
               " keeps no message archive (it answered " + answer +
               "); start nwaku with --store=true\n");
    }
  }

  LoopIo& m_io;
  std::string_view m_relay_url;
  std::string_view m_topic;
  const HistoryPlan& m_plan;
  Envelopes& m_envelopes;
  Kept m_kept = Kept::Unknown;
  std::uint64_t m_covered;     // the end of the last window read
  std::uint64_t m_last_asked;  // when the archive was last asked
};

// One note, on a terminal, when nothing has listened at the relay URL for a while: the local
// test net ends after its lifetime and its URLs change when it is started again.
class RefusedNote {
 public:
  explicit RefusedNote(LoopIo& io) : m_io(io) {}

  void failed(std::string_view failure, std::string_view relay_url) {
    if (!is_refused(failure)) {
      m_refusing = false;
      return;
    }
    const std::uint64_t now = m_io.now();
    if (!m_refusing) {
      m_refusing = true;
      m_since = now;
    }
    if (!m_said && m_io.err_is_terminal && now - m_since >= kRefusedNoteSeconds) {
      m_said = true;
      m_io.err("note: nothing has answered at " +
               base::without_user_info(base::without_trailing_slashes(relay_url)) + " for " +
               std::to_string(now - m_since) +
               " s; a local test net ends after its lifetime (--max-lifetime) and must be "
               "started again, and its URLs change unless it is given --base-port\n");
    }
  }

  void answered() { m_refusing = false; }

 private:
  LoopIo& m_io;
  bool m_refusing = false;
  std::uint64_t m_since = 0;  // the first refusal of the current run of them
  bool m_said = false;
};

}  // namespace

Outcome poll_until_stopped(LoopIo& io, std::string_view relay_url, std::string_view topic,
                           const EnvelopeHandler& handle, const HistoryPlan& plan) {
  Envelopes envelopes(io, handle);
  HealthReport health(io);
  RefusedNote refused(io);
  Archive archive(io, relay_url, topic, plan, envelopes);
  if (plan.since) {
    const std::uint64_t now = io.now();
    archive.set_covered(*plan.since);
    TRY(archive.ask(*plan.since, now));
  }
  int at_once = 0;
  bool burst = false;
  bool busy_since_asked = false;
  bool restarted = false;  // in the gap going on
  while (io.running.load()) {
    auto body = waku_poll(io.http, relay_url, topic);
    if (!body) {
      // A request cut short by Ctrl+C is the end of the run, not a fault of the node's.
      if (!io.running.load()) {
        break;
      }
      health.failed("poll error: " + body.error().message + "\n");
      refused.failed(body.error().message, relay_url);
      const int status = body.error().status;
      // A node that lost the subscription was restarted: it relayed nothing while it was down,
      // so its own archive cannot hold all of the gap.
      restarted = restarted || status == kNotFound;
      if (status == kNotFound || status == kBadRequest) {
        if (auto again = subscribe(io.http, relay_url, topic); !again) {
          if (!io.running.load()) {
            break;
          }
          // Refused with 400 twice, poll and subscription alike: no relay interface answers at
          // this URL (a wrong path in it, most often), and polling on would only repeat that.
          if (status == kBadRequest && again.error().status == kBadRequest) {
            return base::unexpected("relay subscription failed: " + again.error().message);
          }
          health.failed("poll error: " + again.error().message + "\n");
        }
      }
      health.poll_done(false);
      envelopes.reports().roll();
      at_once = 0;
      burst = false;
      io.pause(kPollInterval);
      continue;
    }
    refused.answered();
    std::size_t fresh = 0;
    std::size_t opened = 0;
    Outcome handled;
    auto read = read_waku_messages(*body, [&](base::Bytes&& envelope) {
      // Ctrl+C is honoured between envelopes, however many one reply holds: the rest of the
      // reply is not even read. So is a failed handler, which ends the loop.
      if (!io.running.load()) {
        return false;
      }
      auto fate = envelopes.take(envelope, Origin{});
      if (!fate) {
        handled = base::unexpected(std::move(fate.error()));
        return false;
      }
      fresh += *fate != Fate::Seen ? 1 : 0;
      opened += *fate == Fate::Opened ? 1 : 0;
      return true;
    });
    TRY(handled);
    if (!read) {
      health.failed("poll error: " + read.error() + "\n");
    }
    const std::optional<std::uint64_t> gap = health.poll_done(read.has_value());
    envelopes.reports().roll();
    // Whatever the node's cache lost is in its archive, when it keeps one: after a gap or a
    // reply that may have overflowed the cache the window since the last request is read at
    // once.
    const bool full = fresh >= kFullReply;
    if (gap || full) {
      const std::uint64_t from = std::min(archive.covered(), gap.value_or(archive.covered()));
      TRY_ASSIGN(const Archive::Asked asked,
                 archive.ask(from > kArchiveMargin ? from - kArchiveMargin : 0, io.now()));
      if (asked == Archive::Asked::NoArchive) {
        if (full) {
          io.err("warning: " + std::to_string(fresh) +
                 " messages in one poll; the node keeps a limited number between polls (nwaku: "
                 "50, --rest-relay-cache-capacity), so earlier ones may be lost\n");
        }
        if (gap) {
          health.may_be_missing(*gap);
        }
      } else if (gap && restarted) {
        // Unless it asks a store peer that stayed up, which the loop cannot tell.
        health.may_be_missing(*gap);
      }
      restarted = restarted && !gap;
      busy_since_asked = false;
    }
    // A long reply means the node is filling up, and a burst can overflow it within one
    // interval: the next poll comes at once, then polls come at a quarter of the interval for as
    // long as the burst goes on at that rate, so that what follows is not pushed out of the
    // node's cache while the loop sleeps. Envelopes that do not open make no burst: anyone can
    // send those.
    const bool after_at_once = at_once > 0;
    if (read && opened >= kBusyReply && at_once < kMaxPollsAtOnce) {
      ++at_once;
      burst = true;
      busy_since_asked = true;
      continue;
    }
    at_once = 0;
    burst = read && burst && (after_at_once || opened * 4 >= kBusyReply) && opened < kBusyReply;
    // Once a burst has passed, and otherwise every kReconcileSeconds, the archive is asked for
    // what the polls may have missed without a sign. The periodic window stops short of the
    // last two polls, whose messages the cache still holds.
    if (archive.kept() != Archive::Kept::No && io.running.load()) {
      const std::uint64_t now = io.now();
      const bool periodic = now >= archive.last_asked() + kReconcileSeconds;
      if ((busy_since_asked && !burst) || periodic) {
        const std::uint64_t lag = busy_since_asked ? 0 : 2 * kPollInterval.count() / 1000;
        const std::uint64_t from = archive.covered();
        TRY(archive.ask(from > kArchiveMargin ? from - kArchiveMargin : 0,
                        std::max(from, now > lag ? now - lag : 0)));
        busy_since_asked = false;
      }
    }
    io.pause(burst ? kBusyPause : kPollInterval);
  }
  envelopes.reports().finish();
  return {};
}

Outcome receive_messages(LoopIo& io, std::string_view relay_url, std::string_view topic,
                         const Secret32& key, const HistoryPlan& plan) {
  return poll_until_stopped(
      io, relay_url, topic,
      [&](base::ByteView envelope, const Origin& origin) -> base::Result<Unopened, std::string> {
        auto plaintext = decrypt(key.span(), envelope);
        if (!plaintext) {
          return Unopened(std::move(plaintext.error()));
        }
        const std::uint64_t now = io.now();
        std::string line = origin.sent ? archived_message_line(*origin.sent, now, *plaintext)
                                       : message_line(now, *plaintext);
        platform::wipe(*plaintext);
        Outcome printed = io.out(line);
        platform::wipe(std::span<char>(line));
        TRY(printed);
        return Unopened();
      },
      plan);
}

}  // namespace relay
