/*
 * Reads the node's message archive for a receive run. parse_since turns a --since argument into a
 * start time in seconds, and history_url builds the store query for a window in nanoseconds, with
 * a cursor when continuing. fetch_history_page streams one reply into a size-capped sink, then
 * read_history_page parses it and hands each decodable message to a callback. A HistoryPage
 * carries the count of elements seen and the next cursor; a HistoryFailure carries the text, the
 * HTTP status, and whether a reply came that could not be read. utc_date formats seconds as a
 * calendar date.
 */
#include "relay/history.hpp"

#include <chrono>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "relay/messaging.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

constexpr auto kHistoryTimeout = std::chrono::seconds(15);
constexpr std::string_view kStorePath = "/store/v3/messages";
constexpr std::string_view kSinceForms =
    "expected a duration (90s, 15m, 2h, 3d) or an RFC 3339 time (2026-12-14T09:30:00Z)";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number of `n` digits at `at`, or none when any of them is not a digit.
std::optional<std::uint64_t> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(text[i])) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil), for years from 1970 on.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the year before, so the leap day falls last. The
  // divisions assume y is not negative, which the caller's check for years from 1970 on ensures;
  // days_from_civil(1970, 1, 1) is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = y / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::uint64_t y, std::uint64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The leap rule makes 2024 and 2000 leap years but not 2100. m must be 1 to 12 because it
  // indexes kDays; parse_rfc3339 checks the month before calling.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<std::uint64_t> parse_rfc3339(std::string_view t) {
  // 2026-12-14T09:30:00[.fraction](Z|+HH:MM|-HH:MM)
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  // Every field is tested before any separator, so a text shorter than 19 characters fails at
  // `second` and, by short-circuit, t[4] and the others are never read past its end. The date and
  // time may be joined by T, t or a space.
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // Second 60 passes for a leap second and is counted as 59 below. Because the day is checked
  // against its month, 2025-02-29 is refused while 2024-02-29 passes.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction needs at least one digit and is skipped: it does not change the whole second
  // returned.
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < t.size() && is_digit(t[at])) {
      ++at;
    }
    if (at == first) {
      return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  // Only a zone may follow: Z, or ±HH:MM as exactly the last six characters. Anything else leaves
  // `at` short of the end and fails below.
  if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at == t.size()) {
    return std::nullopt;  // a time without its zone names no instant
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    const auto oh = digits(t, at + 1, 2);
    const auto om = digits(t, at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // Example: 1970-01-01T01:00:00+01:00 gives local 3600 and offset 3600, so utc is 0. With
    // 00:30:00 instead, utc would be -1800, which is refused below.
    offset = static_cast<std::int64_t>(*oh * 3600 + *om * 60) * (t[at] == '+' ? 1 : -1);
    at += 6;
  }
  if (at != t.size()) {
    return std::nullopt;
  }
  const std::int64_t local =
      days_from_civil(static_cast<std::int64_t>(*year), static_cast<unsigned>(*month),
                      static_cast<unsigned>(*day)) *
          86400 +
      static_cast<std::int64_t>(*hour * 3600 + *minute * 60 + std::min<std::uint64_t>(*second, 59));
  const std::int64_t utc = local - offset;
  if (utc < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(utc);
}

std::optional<std::uint64_t> parse_duration(std::string_view t) {
  // Two to ten characters means one to nine digits before the unit, so even 999999999d times 86400
  // stays well inside 64 bits. Example: "15m" gives 15 × 60 = 900.
  if (t.size() < 2 || t.size() > 10) {
    return std::nullopt;
  }
  const auto count = digits(t, 0, t.size() - 1);
  if (!count) {
    return std::nullopt;
  }
  switch (t.back()) {
    case 's':
      return *count;
    case 'm':
      return *count * 60;
    case 'h':
      return *count * 3600;
    case 'd':
      return *count * 86400;
    default:
      return std::nullopt;
  }
}

// A query value: the same escaping as a path segment, which leaves no "&", "=" or "+" as such.
std::string query_value(std::string_view text) {
  return encode_path_segment(text);
}

HistoryFailure unreadable(std::string message) {
  // The node did answer, with the flag set, so the status is 200 rather than 0, which the archive
  // loop reads as no reply at all.
  return HistoryFailure{std::move(message), 200, true};
}

// Collects a reply, refusing to hold more than a page may be.
class PageSink final : public platform::ReplySink {
 public:
  // Refusing a piece that would take the body past kMaxHistoryPageBytes returns false, which ends
  // the transfer. The subtraction cannot wrap, because the body never grows beyond the limit.
  bool take(int status, std::string_view piece) override {
    m_status = status;
    if (piece.size() > kMaxHistoryPageBytes - m_body.size()) {
      m_too_long = true;
      return false;
    }
    m_body.append(piece);
    return true;
  }
  std::string& body() { return m_body; }
  bool too_long() const { return m_too_long; }

 private:
  int m_status = 0;
  std::string m_body;
  bool m_too_long = false;
};

}  // namespace

base::Result<std::uint64_t, std::string> parse_since(std::string_view text, std::uint64_t now) {
  // The argument is quoted in errors only after being shortened and having invalid UTF-8 replaced.
  const std::string shown = base::utf8::lossy(base::terminal::shorten_quote(text));
  // A duration is tried first and counts back from now, clamped at 0: with now 10000, "2h" gives
  // 2800 and "3h" gives 0.
  if (auto back = parse_duration(text)) {
    return *back >= now ? 0 : now - *back;
  }
  if (auto at = parse_rfc3339(text)) {
    // A time equal to now is accepted; only a later one is refused.
    if (*at > now) {
      return base::unexpected("--since '" + shown + "' lies in the future");
    }
    return *at;
  }
  return base::unexpected("invalid --since '" + shown + "': " + std::string(kSinceForms));
}

std::string utc_date(std::uint64_t unix_seconds) {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  std::string out = std::to_string(y);
  while (out.size() < 4) {
    out.insert(out.begin(), '0');
  }
  const auto two = [](unsigned v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  return out + "-" + two(m) + "-" + two(d);
}

std::string history_url(std::string_view relay_url, std::string_view topic, std::uint64_t start_ns,
                        std::uint64_t end_ns, const std::optional<std::string>& cursor) {
  // Dropping trailing slashes keeps the store path from being doubled. The topic and cursor are
  // escaped, and the window bounds are nanoseconds, read in ascending order kHistoryPageSize at a
  // time.
  std::string url = std::string(base::without_trailing_slashes(relay_url));
  url.append(kStorePath)
      .append("?contentTopics=")
      .append(query_value(topic))
      .append("&includeData=true&startTime=")
      .append(std::to_string(start_ns))
      .append("&endTime=")
      .append(std::to_string(end_ns))
      .append("&pageSize=")
      .append(std::to_string(kHistoryPageSize))
      .append("&ascending=true");
  if (cursor) {
    url.append("&cursor=").append(query_value(*cursor));
  }
  return url;
}

base::Result<HistoryPage, HistoryFailure> read_history_page(
    std::string_view body, const std::function<bool(ArchivedMessage&&)>& take) {
  // The page is parsed whole with UTF-8 checked; the sink has already capped its size.
  auto parsed = json::parse(body, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected(unreadable("the archive's reply is not JSON: " + parsed.error()));
  }
  const json::Value& page = *parsed;
  if (!page.is_object()) {
    return base::unexpected(unreadable("the archive's reply is not an object"));
  }
  // Only a numeric statusCode other than 200 is a refusal; one that is missing or of another type
  // lets the page be read. A code of 1000 or more becomes status 0, and a statusDesc that is not a
  // string is quoted as empty.
  if (const json::Value* code = page.find("statusCode");
      code != nullptr && code->type() == json::Type::UInt && code->as_uint() != 200) {
    const json::Value* desc = page.find("statusDesc");
    const std::string text = desc != nullptr && desc->is_string() ? desc->as_string() : "";
    const int status = code->as_uint() < 1000 ? static_cast<int>(code->as_uint()) : 0;
    return base::unexpected(
        HistoryFailure{platform::status_text(status) + ": " +
                           base::utf8::lossy(base::terminal::shorten_quote(text)),
                       status});
  }
  HistoryPage result;
  // An empty cursor counts as none, which ends the paging.
  if (const json::Value* cursor = page.find("paginationCursor");
      cursor != nullptr && cursor->is_string() && !cursor->as_string().empty()) {
    result.cursor = cursor->as_string();
  }
  const json::Value* messages = page.find("messages");
  // A missing or null list is an empty page, with any cursor kept.
  if (messages == nullptr || messages->is_null()) {
    return result;
  }
  if (!messages->is_array()) {
    return base::unexpected(unreadable("the archive's reply holds no list of messages"));
  }
  for (const json::Value& element : messages->as_array()) {
    // Each element is counted before its checks, so a page whose payloads are all unusable still
    // does not look empty to the caller.
    ++result.messages;
    const json::Value* message = element.find("message");
    if (message == nullptr) {
      continue;
    }
    const json::Value* payload = message->find("payload");
    if (payload == nullptr || !payload->is_string()) {
      continue;
    }
    auto bytes = b64::decode(payload->as_string(), b64::Alphabet::Standard);
    if (!bytes) {
      continue;
    }
    // The topic stays empty and the time 0 when the archive gives none; the caller reads 0 as no
    // time.
    ArchivedMessage archived{std::move(bytes).value(), {}, 0};
    if (const json::Value* topic = message->find("contentTopic");
        topic != nullptr && topic->is_string()) {
      archived.content_topic = topic->as_string();
    }
    if (const json::Value* stamp = message->find("timestamp");
        stamp != nullptr && stamp->type() == json::Type::UInt) {
      archived.timestamp_ns = stamp->as_uint();
    }
    // A false from take stops the page, and the remaining elements are neither counted nor handed
    // over.
    if (!take(std::move(archived))) {
      break;
    }
  }
  return result;
}

base::Result<HistoryPage, HistoryFailure> fetch_history_page(
    platform::Http& http, std::string_view relay_url, std::string_view topic,
    std::uint64_t start_ns, std::uint64_t end_ns, const std::optional<std::string>& cursor,
    const std::function<bool(ArchivedMessage&&)>& take) {
  PageSink sink;
  auto status = http.get_streaming(history_url(relay_url, topic, start_ns, end_ns, cursor),
                                   kHistoryTimeout, sink);
  // This is checked before the status, so a page cut off for its size is reported as too long
  // whatever get_streaming returned; shifting by 20 shows the limit in whole MiB.
  if (sink.too_long()) {
    HistoryFailure failure = unreadable("the archive sent a page of more than " +
                                        std::to_string(kMaxHistoryPageBytes >> 20) + " MiB");
    failure.too_long = true;
    return base::unexpected(std::move(failure));
  }
  if (!status) {
    return base::unexpected(HistoryFailure{"Waku store GET failed: " + status.error()});
  }
  // The refusal quotes only the start of the node's body, and the colon is left out when the body
  // is empty.
  if (!platform::is_success(*status)) {
    std::string text = platform::status_text(*status);
    const std::string said = base::utf8::lossy(base::terminal::shorten_quote(sink.body()));
    if (!said.empty()) {
      text.append(": ").append(said);
    }
    return base::unexpected(HistoryFailure{std::move(text), *status});
  }
  return read_history_page(sink.body(), take);
}

}  // namespace relay
