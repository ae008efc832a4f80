#include "relay/since.hpp"

#include <optional>

#include "base/iso8601.hpp"
#include "base/terminal_text.hpp"
#include "base/utf8.hpp"
#include "relay/envelope.hpp"

namespace relay {

namespace {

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

std::optional<std::uint64_t> parse_duration(std::string_view t) {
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

// An RFC 3339 time, or none. The run's clock counts seconds since 1970, and nothing was sent
// before: an earlier time means the clock's start.
std::optional<std::uint64_t> since_time(std::string_view text) {
  const auto time = base::iso8601::read_date_time(text, base::iso8601::Profile::Rfc3339);
  if (!time) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> utc = time->unix_seconds();
  if (!utc) {
    return std::nullopt;
  }
  return *utc < 0 ? 0 : static_cast<std::uint64_t>(*utc);
}

// A leap second is inserted at the end of a UTC month's last minute, never elsewhere; read as
// the second before it, so the second after it starts a month.
bool leap_second_in_place(std::uint64_t utc) {
  return (utc + 1) % 86400 == 0 && utc_date(utc + 1).ends_with("-01");
}

}  // namespace

base::Result<std::uint64_t, std::string> parse_since(std::string_view text, std::uint64_t now) {
  const std::string shown = base::utf8::lossy(base::terminal::shorten_quote(text));
  if (auto back = parse_duration(text)) {
    return *back >= now ? 0 : now - *back;
  }
  if (auto at = since_time(text)) {
    const auto time = base::iso8601::read_date_time(text, base::iso8601::Profile::Rfc3339);
    if (time->second == 60 && !leap_second_in_place(*at)) {
      return base::unexpected("invalid --since '" + shown +
                              "': a leap second (:60) falls only at 23:59:60 UTC on the last day "
                              "of a month");
    }
    if (*at > now) {
      return base::unexpected("--since '" + shown + "' lies in the future");
    }
    return *at;
  }
  return base::unexpected("invalid --since '" + shown + "': " + std::string(kSinceForms));
}

}  // namespace relay
