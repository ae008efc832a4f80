#pragma once

// ISO 8601 dates with a time of day, read into their fields and, when they name a zone, the
// instant. Two callers read them: the note on a package's creation time, which only asks whether
// a text is one, and `--since`, which takes the internet profile of them (RFC 3339) as a time.

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::iso8601 {

/// Which texts read_date_time takes.
enum class Profile {
  /// A calendar date and a time of day joined by "T", both in the extended form
  /// (2026-12-14T09:30:00Z, with optional seconds, a decimal fraction of them after "." or ",",
  /// and an optional zone of "Z", ±hh or ±hh:mm) or both in the basic form (20261214T093000Z,
  /// ±hh or ±hhmm). Hours 00-23, or 24:00:00 alone for the end of a day.
  Iso8601,
  /// RFC 3339: the extended form only, with "T", "t" or a space between date and time, seconds
  /// required, a fraction after "." only, and a zone required: "Z", "z" or ±hh:mm. Hours 00-23.
  Rfc3339,
};

/// The fields of a date and time of day as written; a fraction of a second is dropped.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;                     // 60 for a leap second
  std::optional<int> offset_minutes;  // east of UTC; none for a local time

  /// Seconds since 1970-01-01T00:00:00Z (negative before), a leap second counted as the second
  /// before it; none for a local time, which names no instant.
  std::optional<std::int64_t> unix_seconds() const;
};

/// The fields of `text` when the whole of it is a date and time of day of `profile`, every field
/// in range: the day within its month (leap years counted), minutes 00-59, seconds 00-60, zone
/// hours 00-23 and minutes 00-59. None otherwise.
std::optional<DateTime> read_date_time(std::string_view text, Profile profile);

/// Whether `text` reads as a date and time of day of the Iso8601 profile.
bool is_date_time(std::string_view text);

}  // namespace base::iso8601
