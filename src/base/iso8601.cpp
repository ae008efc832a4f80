#include "base/iso8601.hpp"

#include <optional>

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

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

bool date(Reader& in, bool extended) {
  const auto year = in.number(4);
  if (!year || (extended && !in.take('-'))) {
    return false;
  }
  const auto month = in.number(2);
  if (!month || *month < 1 || *month > 12 || (extended && !in.take('-'))) {
    return false;
  }
  const auto day = in.number(2);
  return day && *day >= 1 && *day <= days_in_month(*year, *month);
}

bool time_of_day(Reader& in, bool extended) {
  const auto hour = in.number(2);
  if (!hour || *hour > 24) {
    return false;
  }
  int minute = 0;
  int second = 0;
  bool fraction_nonzero = false;
  if (extended ? in.take(':') : in.digit_next()) {
    const auto m = in.number(2);
    if (!m || *m > 59) {
      return false;
    }
    minute = *m;
    if (extended ? in.take(':') : in.digit_next()) {
      const auto s = in.number(2);
      if (!s || *s > 60) {
        return false;
      }
      second = *s;
      if (in.take('.') || in.take(',')) {
        const auto f = in.fraction();
        if (!f) {
          return false;
        }
        fraction_nonzero = *f;
      }
    }
  }
  // 24 stands only for the end of a day.
  return *hour < 24 || (minute == 0 && second == 0 && !fraction_nonzero);
}

bool zone(Reader& in, bool extended) {
  if (in.at_end() || in.take('Z')) {
    return true;
  }
  if (!in.take('+') && !in.take('-')) {
    return false;
  }
  const auto hours = in.number(2);
  if (!hours || *hours > 23) {
    return false;
  }
  if (extended ? in.take(':') : in.digit_next()) {
    const auto minutes = in.number(2);
    return minutes && *minutes <= 59;
  }
  return true;
}

}  // namespace

bool is_date_time(std::string_view text) {
  // The form of the date decides the form of the rest: ISO 8601 does not mix them.
  const bool extended = text.size() > 4 && text[4] == '-';
  Reader in(text);
  return date(in, extended) && in.take('T') && time_of_day(in, extended) && zone(in, extended) &&
         in.at_end();
}

}  // namespace base::iso8601
