#include "base/iso8601.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// One reader, two callers: the note on a package's creation time asks whether a text is an
// ISO 8601 date and time, and --since reads the RFC 3339 profile into an instant. Each row says
// what both make of one text; the profiles differ in letters, separators, fractions and zones.
TEST(Iso8601, DateTimes) {
  constexpr std::optional<std::int64_t> kNo;
  const struct {
    std::string text;
    bool date_time;                       // is_date_time: the note on a package's creation time
    std::optional<std::int64_t> rfc3339;  // the instant read in the profile --since takes
  } cases[] = {
      {"2026-12-14T09:30:00Z", true, 1797240600},
      {"2026-12-14T09:30:00.250+01:00", true, 1797237000},
      {"2026-12-14T09:30:00,5-05", true, kNo},
      {"2026-12-14T09:30", true, kNo},
      {"2026-12-14T09", true, kNo},
      {"20261214T093000Z", true, kNo},
      {"20261214T0930+0100", true, kNo},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2026-06-30T23:59:60Z", true, 1782863999},
      {"2026-12-14T24:00:00Z", true, kNo},
      {"2026-12-14T09:30:00", true, kNo},
      {"2026-12-14T09:30:00+01", true, kNo},
      {"2026-12-14T09:30:00,5Z", true, kNo},
      {"2026-12-14T11:30:00+02:00", true, 1797240600},
      {"2026-12-14T04:00:00-05:30", true, 1797240600},
      {"2026-12-14T09:30:00-00:00", true, 1797240600},
      {"2026-12-14T09:30:00.123456z", false, 1797240600},
      // Before 1970: read, and refused by --since itself.
      {"1969-12-31T23:59:59Z", true, -1},
      {"0001-01-01T00:00:00Z", true, -62135596800},
      // Not a date and a time of day.
      {"", false, kNo},
      {" ", false, kNo},
      {"now", false, kNo},
      {"2026-12-14", false, kNo},
      {"09:30:00Z", false, kNo},
      {"2026-12-14 09:30:00Z", false, 1797240600},
      {" 2026-12-14T09:30:00Z", false, kNo},
      {"2026-12-14T09:30:00Z ", false, kNo},
      {"2026-12-14t09:30:00z", false, 1797240600},
      // Out of range or malformed fields.
      {"2026-13-01T00:00:00Z", false, kNo},
      {"2026-00-10T00:00:00Z", false, kNo},
      {"2026-02-29T00:00:00Z", false, kNo},
      {"1900-02-29T00:00:00Z", false, kNo},
      {"2026-04-31T00:00:00Z", false, kNo},
      {"2026-12-14T25:00:00Z", false, kNo},
      {"2026-12-14T24:00:01Z", false, kNo},
      {"2026-12-14T24:00:00.1Z", false, kNo},
      {"2026-12-14T09:60:00Z", false, kNo},
      {"2026-12-14T09:30:61Z", false, kNo},
      {"2026-12-14T09:30:00.Z", false, kNo},
      {"2026-12-14T09:30:00+24:00", false, kNo},
      {"2026-12-14T09:30:00+01:60", false, kNo},
      {"2026-12-14T09:30:00+1", false, kNo},
      {"2026-12-14T9:30:00Z", false, kNo},
      // Basic and extended forms are not mixed.
      {"2026-12-14T093000Z", false, kNo},
      {"20261214T09:30:00Z", false, kNo},
      {"2026-12-14T09:30:00+0100", false, kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(base::iso8601::is_date_time(c.text), c.date_time);
    const auto read = base::iso8601::read_date_time(c.text, base::iso8601::Profile::Rfc3339);
    ASSERT_EQ(read.has_value(), c.rfc3339.has_value());
    if (read) {
      EXPECT_EQ(read->unix_seconds(), c.rfc3339);
    }
  }
}

}  // namespace
