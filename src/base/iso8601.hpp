#pragma once

// Whether a text reads as an ISO 8601 date and time of day, the form a package's creation time is
// meant to have. Packages keep any text; this only tells a person when theirs is not one.

#include <string_view>

namespace base::iso8601 {

/// True for a calendar date and a time of day joined by "T", both in the extended form
/// (2026-12-14T09:30:00Z, with optional seconds, a decimal fraction of them after "." or ",",
/// and a zone of "Z", ±hh or ±hh:mm) or both in the basic form (20261214T093000Z, ±hh or ±hhmm).
/// Every field must be in range: the day within its month (leap years counted), hours 00-23 or
/// 24:00:00 alone, minutes 00-59, seconds 00-60 for a leap second.
bool is_date_time(std::string_view text);

}  // namespace base::iso8601
