#include "base/iso8601.hpp"

namespace base::iso8601 {

namespace {

// Reads the text left to right; every step either takes what it expects or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_at == m_text.size(); }
  bool next_is(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
  bool digit_next() const { return m_at < m_text.size() && is_digit(m_text[m_at]); }

  bool take(char c) {
    if (!next_is(c)) {
      return false;
    }
    ++m_at;
    return true;
  }
  // Exactly `count` digits as a number.
  std::optional<int> number(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!digit_next()) {
        return std::nullopt;
      }
      value = value * 10 + (m_text[m_at++] - '0');
    }
    return value;
  }
  // One digit or more; whether any of them is not zero.
  std::optional<bool> fraction() {
    if (!digit_next()) {
      return std::nullopt;
    }
    bool nonzero = false;
    while (digit_next()) {
      nonzero = nonzero || m_text[m_at] != '0';
      ++m_at;
    }
    return nonzero;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view m_text;
  std::size_t m_at = 0;
};

// What a profile allows beyond the forms both take.
struct Rules {
  bool extended;         // the form, decided by the date
  bool lenient_letters;  // "t", "z" and a space as well as "T" and "Z"
  bool parts_optional;   // minutes and seconds may be left out
  bool comma_fraction;   // "," as well as "." before a fraction
  bool zone_optional;    // a local time without a zone
  bool short_zone;       // ±hh without minutes
  bool end_of_day;       // 24:00:00
};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool date(Reader& in, const Rules& rules, DateTime& out) {
  const auto year = in.number(4);
  if (!year || (rules.extended && !in.take('-'))) {
    return false;
  }
  const auto month = in.number(2);
  if (!month || *month < 1 || *month > 12 || (rules.extended && !in.take('-'))) {
    return false;
  }
  const auto day = in.number(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) {
    return false;
  }
  out.year = *year;
  out.month = *month;
  out.day = *day;
  return true;
}

bool separator(Reader& in, const Rules& rules) {
  return in.take('T') || (rules.lenient_letters && (in.take('t') || in.take(' ')));
}

// Whether the next field of a time follows: after ":" in the extended form, at once in the basic.
bool field_follows(Reader& in, const Rules& rules) {
  return rules.extended ? in.take(':') : in.digit_next();
}

bool time_of_day(Reader& in, const Rules& rules, DateTime& out) {
  const auto hour = in.number(2);
  if (!hour || *hour > (rules.end_of_day ? 24 : 23)) {
    return false;
  }
  out.hour = *hour;
  bool fraction_nonzero = false;
  if (field_follows(in, rules)) {
    const auto m = in.number(2);
    if (!m || *m > 59) {
      return false;
    }
    out.minute = *m;
    if (field_follows(in, rules)) {
      const auto s = in.number(2);
      if (!s || *s > 60) {
        return false;
      }
      out.second = *s;
      if (in.take('.') || (rules.comma_fraction && in.take(','))) {
        const auto f = in.fraction();
        if (!f) {
          return false;
        }
        fraction_nonzero = *f;
      }
    } else if (!rules.parts_optional) {
      return false;
    }
  } else if (!rules.parts_optional) {
    return false;
  }
  // 24 stands only for the end of a day.
  return out.hour < 24 || (out.minute == 0 && out.second == 0 && !fraction_nonzero);
}

bool zone(Reader& in, const Rules& rules, DateTime& out) {
  if (in.at_end()) {
    return rules.zone_optional;
  }
  if (in.take('Z') || (rules.lenient_letters && in.take('z'))) {
    out.offset_minutes = 0;
    return true;
  }
  const bool east = in.next_is('+');
  if (!in.take('+') && !in.take('-')) {
    return false;
  }
  const auto hours = in.number(2);
  if (!hours || *hours > 23) {
    return false;
  }
  int minutes = 0;
  if (field_follows(in, rules)) {
    const auto m = in.number(2);
    if (!m || *m > 59) {
      return false;
    }
    minutes = *m;
  } else if (!rules.short_zone) {
    return false;
  }
  out.offset_minutes = (*hours * 60 + minutes) * (east ? 1 : -1);
  return true;
}

}  // namespace

std::optional<std::int64_t> DateTime::unix_seconds() const {
  if (!offset_minutes) {
    return std::nullopt;
  }
  const int whole_second = second < 60 ? second : 59;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + whole_second -
         std::int64_t{*offset_minutes} * 60;
}

std::optional<DateTime> read_date_time(std::string_view text, Profile profile) {
  const bool iso = profile == Profile::Iso8601;
  // The form of the date decides the form of the rest: ISO 8601 does not mix them.
  const Rules rules{
      .extended = text.size() > 4 && text[4] == '-',
      .lenient_letters = !iso,
      .parts_optional = iso,
      .comma_fraction = iso,
      .zone_optional = iso,
      .short_zone = iso,
      .end_of_day = iso,
  };
  if (!iso && !rules.extended) {
    return std::nullopt;
  }
  Reader in(text);
  DateTime out;
  if (date(in, rules, out) && separator(in, rules) && time_of_day(in, rules, out) &&
      zone(in, rules, out) && in.at_end()) {
    return out;
  }
  return std::nullopt;
}

bool is_date_time(std::string_view text) {
  return read_date_time(text, Profile::Iso8601).has_value();
}

}  // namespace base::iso8601
