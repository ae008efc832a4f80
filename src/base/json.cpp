/*
 * Builds JSON values, reads JSON text into them, and writes them back out as text. parse,
 * parse_keeping, parse_elements and parse_record each fill a TopLevel with their options and hand
 * it to run. run drives Parser::parse_document, a recursive descent that shares one read position,
 * a nesting depth and a discard counter across its methods. While the discard counter is above
 * zero, values are checked as strictly as usual but their strings and elements are not built. A
 * failure records a description and a byte offset, which position_suffix turns into a line and
 * column; write_value and write_string turn a Value back into compact or indented text.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace base::json {

// ---- Value ------------------------------------------------------------------------------

Value Value::boolean(bool b) {
  // Each factory starts from a default Value and assigns one alternative, so the argument's C++
  // type chooses the type: uint(5) and integer(5) are different values.
  Value v;
  v.m_data = b;
  return v;
}
Value Value::uint(std::uint64_t u) {
  Value v;
  v.m_data = u;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  v.m_data = i;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.m_data = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.m_data = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> elements) {
  Value v;
  v.m_data = std::move(elements);
  return v;
}
// An empty array; object() below is the empty object in the same way.
Value Value::array() {
  return array(std::vector<Value>{});
}
Value Value::object() {
  return object(std::vector<Member>{});
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.m_data = std::move(members);
  return v;
}

// The order of m_data's alternatives must match the enumerators of Type, since the variant index
// is cast to it directly.
Type Value::type() const {
  return static_cast<Type>(m_data.index());
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) {
    return nullptr;
  }
  // Searching from the back makes the last of several members with the same key win, as a parsed
  // object keeps every duplicate.
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) {
      return &it->value;
    }
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  auto& ms = members();
  // No duplicate check is made; the returned reference may be invalidated by the next add to the
  // same object when the vector grows.
  ms.push_back(Member{std::move(key), std::move(value), 0});
  return ms.back().value;
}

bool operator==(const Value& a, const Value& b) {
  // Only m_data is compared, so values of different alternatives, such as an unsigned 1 and a
  // floating 1.0, are unequal.
  return a.m_data == b.m_data;
}

// ---- Parser -----------------------------------------------------------------------------

namespace {

// enter increments the depth before comparing it, so 127 nested arrays or objects pass and the
// 128th fails.
constexpr int kMaxDepth = 128;  // the 128th level of nesting fails

// 1 for bytes that end the fast scan of a string: '"', '\\' and control characters.
constexpr auto kStringStop = [] {
  // Bytes from 0x80 up are not stops: they pass the fast scan and are checked afterwards as a
  // whole by valid_utf8 when checking is on.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[static_cast<std::size_t>(c)] = 1;
  }
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

struct Failure {
  const char* description;
  std::size_t offset;  // bytes read when the problem was found
};

// What a reader keeps of a large top-level value; everything is still checked strictly.
struct TopLevel {
  // Each element of a top-level array goes here as soon as it is read, and is not kept; the
  // reading stops where it answers false.
  const std::function<bool(Value&&)>* on_element = nullptr;
  // Elements of a top-level array past this many are read and dropped.
  std::size_t max_elements = SIZE_MAX;
  // With `bound_members`: of a top-level object, only the first two members of each of these
  // keys and the first member of any other key are kept.
  std::span<const std::string_view> record_keys;
  bool bound_members = false;
};

class Parser {
 public:
  // Only a pointer and length to the text are kept, so the text must outlive the parser.
  Parser(std::string_view text, Utf8 utf8, std::span<const std::string_view> keep,
         TopLevel top = {})
      : m_p(text.data()),
        m_len(text.size()),
        m_check_utf8(utf8 == Utf8::Check),
        m_keep(keep),
        m_top(top) {}

  bool parse_document(Value& out) {
    if (!parse_value(out)) {
      return false;
    }
    // After the element sink stopped, the rest of the text was never read, so it is not checked
    // for trailing characters.
    if (m_stopped) {
      return true;
    }
    skip_ws();
    if (m_i < m_len) {
      return peek_fail("trailing characters");
    }
    return true;
  }

  Failure failure() const { return m_failure; }

 private:
  // An error found at the current read position.
  bool fail(const char* description) {
    m_failure = {description, m_i};
    return false;
  }
  // An error found while looking at the next byte, which counts as read.
  bool peek_fail(const char* description) {
    // Clamped to the length so that a failure at the end of the text reports the text's length,
    // not one past it.
    m_failure = {description, std::min(m_len, m_i + 1)};
    return false;
  }

  void skip_ws() {
    while (m_i < m_len) {
      const char c = m_p[m_i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++m_i;
      } else {
        break;
      }
    }
  }

  // Called after the first letter; for "nul" at the end the result is the EOF error, and for
  // "nulx" an ident error whose offset counts the wrong byte.
  bool parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (m_i >= m_len) {
        return fail("EOF while parsing a value");
      }
      if (m_p[m_i++] != *rest) {
        return fail("expected ident");
      }
    }
    return true;
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (m_i >= m_len) {
      return peek_fail("EOF while parsing a value");
    }
    // The span recorded at the end runs from the value's first byte, after leading whitespace, to
    // the byte after its last.
    const std::size_t start = m_i;
    switch (m_p[m_i]) {
      case 'n':
        ++m_i;
        if (!parse_ident("ull")) {
          return false;
        }
        out = Value();
        break;
      case 't':
        ++m_i;
        if (!parse_ident("rue")) {
          return false;
        }
        out = Value::boolean(true);
        break;
      case 'f':
        ++m_i;
        if (!parse_ident("alse")) {
          return false;
        }
        out = Value::boolean(false);
        break;
      case '-':
        // Digits keep the position on their first byte, which parse_number reads itself; only the
        // sign is stepped over here.
        ++m_i;
        if (!parse_number(false, start, out)) {
          return false;
        }
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!parse_number(true, start, out)) {
          return false;
        }
        break;
      case '"': {
        ++m_i;
        // In discard mode the string is only checked, and out keeps whatever it held, which is a
        // default Value for a freshly made member or element.
        if (m_discard > 0) {
          if (!parse_string(nullptr)) {
            return false;
          }
          break;
        }
        std::string s;
        if (!parse_string(&s)) {
          return false;
        }
        out = Value::string(std::move(s));
        break;
      }
      case '[':
        if (!parse_array(out)) {
          return false;
        }
        break;
      case '{':
        if (!parse_object(out)) {
          return false;
        }
        break;
      default:
        return peek_fail("expected value");
    }
    out.set_span(start, m_i);
    return true;
  }

  bool enter() {
    if (++m_depth >= kMaxDepth) {
      return peek_fail("recursion limit exceeded");
    }
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter()) {
      return false;
    }
    ++m_i;  // '['
    std::vector<Value> elements;
    bool first = true;
    for (;;) {
      skip_ws();
      if (m_i >= m_len) {
        return peek_fail("EOF while parsing a list");
      }
      char c = m_p[m_i];
      if (c == ']') {
        ++m_i;
        break;
      }
      if (!first) {
        if (c != ',') {
          return peek_fail("expected `,` or `]`");
        }
        ++m_i;
        skip_ws();
        if (m_i >= m_len) {
          return peek_fail("EOF while parsing a value");
        }
        if (m_p[m_i] == ']') {
          return peek_fail("trailing comma");
        }
      }
      first = false;
      // Depth 1 here means this array is the document's top-level value, since enter has already
      // counted it.
      const bool top = m_discard == 0 && m_depth == 1;
      if (top && m_top.on_element != nullptr) {
        Value element;
        if (!parse_value(element)) {
          return false;
        }
        // Elements go to the sink one by one and none are stored, so the result is an empty array
        // either way.
        if (!(*m_top.on_element)(std::move(element))) {
          m_stopped = true;
          --m_depth;
          out = Value::array();
          return true;
        }
        continue;
      }
      // With max_elements 2, the third and later elements are parsed with the discard counter
      // raised and then thrown away, so syntax errors in them still fail the parse.
      const bool drop = top && elements.size() >= m_top.max_elements;
      if (m_discard > 0 || drop) {
        m_discard += drop ? 1 : 0;
        Value dropped;
        const bool ok = parse_value(dropped);
        m_discard -= drop ? 1 : 0;
        if (!ok) {
          return false;
        }
        continue;
      }
      elements.emplace_back();
      if (!parse_value(elements.back())) {
        return false;
      }
    }
    --m_depth;
    out = Value::array(std::move(elements));
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter()) {
      return false;
    }
    ++m_i;  // '{'
    std::vector<Member> members;
    // Only the top-level object is bounded; a record object nested deeper keeps all its members.
    const bool bounded = m_top.bound_members && m_discard == 0 && m_depth == 1;
    std::vector<int> kept_per_key(bounded ? m_top.record_keys.size() : 0, 0);
    bool kept_other = false;
    bool first = true;
    for (;;) {
      skip_ws();
      if (m_i >= m_len) {
        return peek_fail("EOF while parsing an object");
      }
      char c = m_p[m_i];
      if (c == '}') {
        ++m_i;
        break;
      }
      if (first) {
        if (c != '"') {
          return peek_fail("key must be a string");
        }
      } else {
        if (c != ',') {
          return peek_fail("expected `,` or `}`");
        }
        ++m_i;
        skip_ws();
        if (m_i >= m_len) {
          return peek_fail("EOF while parsing a value");
        }
        c = m_p[m_i];
        if (c == '}') {
          return peek_fail("trailing comma");
        }
        if (c != '"') {
          return peek_fail("key must be a string");
        }
      }
      first = false;
      ++m_i;  // opening quote of the key
      Member member;
      // In discard mode the key is not built, which is harmless because the keep and record checks
      // below only run when nothing is being discarded.
      if (!parse_string(m_discard > 0 ? nullptr : &member.key)) {
        return false;
      }
      // The offset just past the key's closing quote.
      member.key_end = m_i;
      skip_ws();
      if (m_i >= m_len) {
        return peek_fail("EOF while parsing an object");
      }
      if (m_p[m_i] != ':') {
        return peek_fail("expected `:`");
      }
      ++m_i;
      // A caller that reads only some top-level members lets the others be checked for
      // syntax without being kept: the result differs only in values nobody looks at.
      const bool drop = m_discard == 0 && m_depth == 1 && !m_keep.empty() &&
                        std::find(m_keep.begin(), m_keep.end(), member.key) == m_keep.end();
      // A record reader looks at its own keys, a repeat of one, and the first other key (which
      // is all an error can name): the rest of a huge object is checked and dropped.
      const bool skip = bounded && !keep_record_member(member.key, kept_per_key, kept_other);
      m_discard += drop || skip ? 1 : 0;
      const bool ok = parse_value(member.value);
      m_discard -= drop || skip ? 1 : 0;
      if (!ok) {
        return false;
      }
      // A member dropped for the keep list is still stored under its key, with a value read in
      // discard mode: a string becomes a default Value, and an array or object becomes empty.
      // Numbers and literals are kept as read.
      if (m_discard > 0 || skip) {
        continue;
      }
      members.push_back(std::move(member));
    }
    --m_depth;
    out = Value::object(std::move(members));
    return true;
  }

  bool keep_record_member(const std::string& key, std::vector<int>& kept_per_key,
                          bool& kept_other) const {
    for (std::size_t k = 0; k < m_top.record_keys.size(); ++k) {
      if (m_top.record_keys[k] == key) {
        // With record key "a" and members a, a, a, b, c, the counter lets the first two a's
        // through (0 and 1 are below 2), drops the third, keeps b as the first other key, and
        // drops c.
        return kept_per_key[k]++ < 2;
      }
    }
    if (kept_other) {
      return false;
    }
    kept_other = true;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  bool hex_escape(std::uint32_t& n) {
    // When fewer than four bytes remain, the position moves to the end so that the failure is
    // reported there.
    if (m_i + 4 > m_len) {
      m_i = m_len;
      return fail("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      // The position has already moved past a bad digit, so the offset counts it.
      const int v = hex_value(m_p[m_i++]);
      if (v < 0) {
        return fail("invalid escape");
      }
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Only values up to 0x10FFFF reach here, and no surrogate, so the 3-byte branch never writes
  // one.
  static void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // `out` null: the escape is checked, nothing is kept.
  bool parse_unicode_escape(std::string* out) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) {
      return false;
    }
    // A trailing surrogate without a leading one before it is refused.
    if (n >= 0xDC00 && n <= 0xDFFF) {
      return fail("lone leading surrogate in hex escape");
    }
    if (n < 0xD800 || n > 0xDBFF) {
      if (out != nullptr) {
        push_utf8(*out, n);
      }
      return true;
    }
    if (m_i >= m_len) {
      return fail("EOF while parsing a string");
    }
    if (m_p[m_i++] != '\\') {
      return fail("unexpected end of hex escape");
    }
    if (m_i >= m_len) {
      return fail("EOF while parsing a string");
    }
    if (m_p[m_i++] != 'u') {
      return fail("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex_escape(n2)) {
      return false;
    }
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      return fail("lone leading surrogate in hex escape");
    }
    if (out != nullptr) {
      push_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }
    return true;
  }

  // Called after the opening quote; leaves the position after the closing quote. With `out`
  // null the string is checked just as strictly but not kept.
  bool parse_string(std::string* out) {
    // Position of the first byte after the opening quote, used for the UTF-8 check over the raw
    // bytes.
    const std::size_t raw_start = m_i;
    for (;;) {
      const std::size_t run = m_i;
      // The long runs of plain bytes are where the time goes: scan them without branching
      // on each kind of byte.
      while (m_i < m_len && kStringStop[static_cast<unsigned char>(m_p[m_i])] == 0) {
        ++m_i;
      }
      if (out != nullptr) {
        // Plain runs are copied in one append rather than byte by byte.
        out->append(m_p + run, m_i - run);
      }
      if (m_i >= m_len) {
        return fail("EOF while parsing a string");
      }
      const char c = m_p[m_i];
      if (c == '"') {
        ++m_i;
        break;
      }
      if (c == '\\') {
        ++m_i;
        if (m_i >= m_len) {
          return fail("EOF while parsing a string");
        }
        const char e = m_p[m_i++];
        if (e == 'u') {
          if (!parse_unicode_escape(out)) {
            return false;
          }
          continue;
        }
        const char decoded = simple_escape(e);
        if (decoded == 0) {
          return fail("invalid escape");
        }
        if (out != nullptr) {
          out->push_back(decoded);
        }
        continue;
      }
      // The offending byte counts as read in the reported offset.
      ++m_i;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (m_check_utf8 && !valid_utf8(m_p + raw_start, m_i - 1 - raw_start)) {
      return fail("invalid unicode code point");
    }
    return true;
  }

  // The character a one-letter escape stands for, or 0 when the letter is not an escape.
  static char simple_escape(char e) {
    switch (e) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  static bool valid_utf8(const char* s, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t len = 0;
      std::uint32_t cp = 0;
      // C0 and C1 are not accepted as lead bytes because they could only give overlong 2-byte
      // forms.
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
      } else {
        return false;
      }
      if (i + len > n) {
        return false;
      }
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) {
          return false;
        }
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // The remaining overlong 3- and 4-byte forms, UTF-16 surrogates and values above 0x10FFFF
      // are rejected.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return false;
      }
      i += len;
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  char peek_or_null() const { return m_i < m_len ? m_p[m_i] : '\0'; }

  // Called after an optional '-'; `start` is the offset of the number's first byte.
  bool parse_number(bool positive, std::size_t start, Value& out) {
    if (m_i >= m_len) {
      return fail("EOF while parsing a value");
    }
    const char first = m_p[m_i++];
    bool integral = true;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (first == '0') {
      // A leading zero followed by another digit, such as 01, is refused.
      if (is_digit(peek_or_null())) {
        return peek_fail("invalid number");
      }
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(m_p[m_i] - '0');
        // For 2^64 = 18446744073709551616: at the last digit 6, significand 1844674407370955161
        // exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so the number overflows. With a
        // last digit of 5, the value UINT64_MAX still fits.
        if (!overflow && significand > (UINT64_MAX - digit) / 10) {
          overflow = true;  // the value no longer fits: it becomes a float, as a number does
        }
        if (!overflow) {
          significand = significand * 10 + digit;
        }
        ++m_i;
      }
    } else {
      return fail("invalid number");
    }
    if (peek_or_null() == '.') {
      integral = false;
      ++m_i;
      std::size_t digits = 0;
      while (is_digit(peek_or_null())) {
        ++m_i;
        ++digits;
      }
      // A point must be followed by at least one digit: "1." fails.
      if (digits == 0) {
        if (m_i < m_len) {
          return peek_fail("invalid number");
        }
        return peek_fail("EOF while parsing a value");
      }
    }
    const char e = peek_or_null();
    if (e == 'e' || e == 'E') {
      integral = false;
      ++m_i;
      const char sign = peek_or_null();
      if (sign == '+' || sign == '-') {
        ++m_i;
      }
      if (m_i >= m_len) {
        return fail("EOF while parsing a value");
      }
      // An exponent needs at least one digit after its optional sign.
      if (!is_digit(m_p[m_i++])) {
        return fail("invalid number");
      }
      while (is_digit(peek_or_null())) {
        ++m_i;
      }
    }
    if (integral && !overflow) {
      // A positive integer without fraction or exponent is always stored unsigned, even when
      // small.
      if (positive) {
        out = Value::uint(significand);
        return true;
      }
      // -0 and values below the signed range become floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        // 2^63 maps to INT64_MIN directly because negating it as a signed value would overflow.
        out = Value::integer(significand == (std::uint64_t{1} << 63)
                                 ? INT64_MIN
                                 : -static_cast<std::int64_t>(significand));
        return true;
      }
      out = Value::floating(-static_cast<double>(significand));
      return true;
    }
    // strtod needs a terminated copy; numbers are short.
    std::string lexeme(m_p + start, m_i - start);
    char* end = nullptr;
    const double d = std::strtod(lexeme.c_str(), &end);
    // Only overflow to infinity fails; a result that underflows toward zero is accepted.
    if (std::isinf(d)) {
      return fail("number out of range");
    }
    out = Value::floating(d);
    return true;
  }

  const char* m_p;
  std::size_t m_len;
  std::size_t m_i = 0;
  int m_depth = 0;
  bool m_check_utf8;
  std::span<const std::string_view> m_keep;
  TopLevel m_top;
  bool m_stopped = false;  // the element sink asked for no more
  int m_discard = 0;       // > 0 while parsing a value that is not kept
  Failure m_failure{"", 0};
};

Result<Value, std::string> run(std::string_view text, Utf8 utf8,
                               std::span<const std::string_view> keep, TopLevel top) {
  Parser parser(text, utf8, keep, top);
  Value value;
  if (!parser.parse_document(value)) {
    const Failure f = parser.failure();
    // The message is the description followed by " at line L column C".
    return unexpected(std::string(f.description) + position_suffix(text, f.offset));
  }
  return value;
}

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

Result<Value, std::string> parse(std::string_view text, Utf8 utf8) {
  // An empty keep list means no top-level member is dropped.
  return parse_keeping(text, {}, utf8);
}

Result<Value, std::string> parse_keeping(std::string_view text,
                                         std::span<const std::string_view> keep, Utf8 utf8) {
  return run(text, utf8, keep, {});
}

Result<Value, std::string> parse_elements(std::string_view text, Utf8 utf8,
                                          const std::function<bool(Value&&)>& on_element) {
  TopLevel top;
  top.on_element = &on_element;
  return run(text, utf8, {}, top);
}

Result<Value, std::string> parse_record(std::string_view text, Utf8 utf8, std::size_t max_elements,
                                        std::span<const std::string_view> record_keys) {
  TopLevel top;
  top.max_elements = max_elements;
  top.record_keys = record_keys;
  // Also bounds the top-level object's members, in addition to capping a top-level array's
  // elements.
  top.bound_members = true;
  return run(text, utf8, {}, top);
}

// ---- Writer -----------------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// 0: copy; otherwise the character after the backslash ('u' for \u00XX).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[static_cast<std::size_t>(c)] = 'u';
  }
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_float(std::string& out, double d) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double, which
  // fits easily in 64 bytes.
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(s);
  // 3.0 prints as "3", so ".0" is added to keep it a float when read back. Text with a point, an
  // exponent or an 'n' (as in inf and nan) gets nothing added.
  if (s.find_first_of(".eEn") == std::string_view::npos) {
    out.append(".0");
  }
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  // Two spaces per level of depth.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const Value& v, Layout layout, int depth) {
  const bool indent = layout == Layout::Indented;
  switch (v.type()) {
    case Type::Null:
      out.append("null");
      break;
    case Type::Bool:
      out.append(v.as_bool() ? "true" : "false");
      break;
    case Type::UInt:
      out.append(std::to_string(v.as_uint()));
      break;
    case Type::Int:
      out.append(std::to_string(v.as_int()));
      break;
    case Type::Float:
      write_float(out, v.as_float());
      break;
    case Type::String:
      write_string(out, v.as_string());
      break;
    case Type::Array: {
      const auto& a = v.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) {
          out.push_back(',');
        }
        if (indent) {
          newline(out, depth + 1);
        }
        write_value(out, a[i], layout, depth + 1);
      }
      // Empty containers stay "[]" and "{}" even when indented; otherwise the closing bracket goes
      // on its own line at the parent's depth.
      if (indent && !a.empty()) {
        newline(out, depth);
      }
      out.push_back(']');
      break;
    }
    case Type::Object: {
      const auto& ms = v.members();
      out.push_back('{');
      for (std::size_t i = 0; i < ms.size(); ++i) {
        if (i > 0) {
          out.push_back(',');
        }
        if (indent) {
          newline(out, depth + 1);
        }
        write_string(out, ms[i].key);
        // The compact layout has no spaces at all, for example {"a":[1,2]}.
        out.append(indent ? ": " : ":");
        write_value(out, ms[i].value, layout, depth + 1);
      }
      if (indent && !ms.empty()) {
        newline(out, depth);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char e = kEscape[static_cast<unsigned char>(s[i])];
    if (e == 0) {
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      out.append("00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_to(std::string& out, const Value& value, Layout layout) {
  write_value(out, value, layout, 0);
}

std::string write(const Value& value, Layout layout) {
  std::string out;
  write_to(out, value, layout);
  return out;
}

Value sorted(const Value& value) {
  switch (value.type()) {
    case Type::Array: {
      std::vector<Value> elements;
      elements.reserve(value.as_array().size());
      for (const auto& e : value.as_array()) {
        elements.push_back(sorted(e));
      }
      return Value::array(std::move(elements));
    }
    case Type::Object: {
      std::vector<Member> members;
      members.reserve(value.members().size());
      for (const auto& m : value.members()) {
        // key_end is reset to 0 because it only has meaning for a parsed member.
        members.push_back(Member{m.key, sorted(m.value), 0});
      }
      // A stable sort keeps members with equal keys in their first order, so find, which takes the
      // last match, still picks the same member after sorting.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      return Value::object(std::move(members));
    }
    default:
      // Scalars are returned as copies.
      return value;
  }
}

}  // namespace base::json
