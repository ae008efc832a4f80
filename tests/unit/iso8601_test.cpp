#include "base/iso8601.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Iso8601, DateTimes) {
  const struct {
    std::string text;
    bool date_time;
  } cases[] = {
      {"2026-12-14T09:30:00Z", true},
      {"2026-12-14T09:30:00.250+01:00", true},
      {"2026-12-14T09:30:00,5-05", true},
      {"2026-12-14T09:30", true},
      {"2026-12-14T09", true},
      {"20261214T093000Z", true},
      {"20261214T0930+0100", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-06-30T23:59:60Z", true},
      {"2026-12-14T24:00:00Z", true},
      // Not a date and a time of day.
      {"", false},
      {" ", false},
      {"now", false},
      {"2026-12-14", false},
      {"09:30:00Z", false},
      {"2026-12-14 09:30:00Z", false},
      {" 2026-12-14T09:30:00Z", false},
      {"2026-12-14T09:30:00Z ", false},
      {"2026-12-14t09:30:00z", false},
      // Out of range or malformed fields.
      {"2026-13-01T00:00:00Z", false},
      {"2026-00-10T00:00:00Z", false},
      {"2026-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-12-14T25:00:00Z", false},
      {"2026-12-14T24:00:01Z", false},
      {"2026-12-14T24:00:00.1Z", false},
      {"2026-12-14T09:60:00Z", false},
      {"2026-12-14T09:30:61Z", false},
      {"2026-12-14T09:30:00.Z", false},
      {"2026-12-14T09:30:00+24:00", false},
      {"2026-12-14T09:30:00+01:60", false},
      {"2026-12-14T09:30:00+1", false},
      {"2026-12-14T9:30:00Z", false},
      // Basic and extended forms are not mixed.
      {"2026-12-14T093000Z", false},
      {"20261214T09:30:00Z", false},
      {"2026-12-14T09:30:00+0100", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::iso8601::is_date_time(c.text), c.date_time) << "'" << c.text << "'";
  }
}

}  // namespace
