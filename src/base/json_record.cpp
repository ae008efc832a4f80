/*
 * Checks a parsed JSON value against a record shape (a named list of fields, each with a kind) and
 * builds the error text for the first fault it finds. parse_struct parses the text with
 * parse_record, keeping only what the checks need, and then runs a Checker. With the text in the
 * ReadMode, each message ends with a line and column, and a repeated key is refused.
 * Checker::check_struct accepts an object, or an array when the shape allows that form, and
 * recurses into nested shapes through check_field. describe, float_text and debug_string write the
 * found value into "invalid type" messages. field later reads a field out of a record that has
 * passed the check.
 */
#include "base/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace base::json {

namespace {

// A string the way a debugging print shows it: quoted, with escapes.
std::string debug_string(std::string_view s) {
  // Quote, backslash, newline, carriage return, tab and NUL get short escapes. Bytes from 0x80 up
  // are copied unchanged, so UTF-8 text stays readable.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out.append("\\u{");
          out.append(buf, static_cast<std::size_t>(r.ptr - buf));
          out.append("}");
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string float_text(double d) {
  // Plain decimal notation, never an exponent, with ".0" for whole numbers.
  char buf[64];
  // Scientific form gives the shortest digits that read back as the same double; the digits are
  // then moved around the decimal point.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string mantissa(sci.substr(0, e));
  // The exponent text keeps its sign, e.g. "+02" or "-02", which atoi reads as 2 or -2.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  std::string out;
  // E.g. 0.025 prints as "2.5e-02": digits "25", point -1, giving "0.025". 150 prints as
  // "1.5e+02": point 3 is at least 2 digits, giving "150.0". 3.14 gives point 1 and "3.14".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// The "expected ..." words of messages; a nested struct is named by its own shape's name.
std::string expected_text(const FieldShape& f) {
  switch (f.kind) {
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
    case Kind::String:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::StringArray:
    case Kind::StructArray:
      return "a sequence";
    case Kind::Struct:
      return "struct " + std::string(f.nested->name);
    case Kind::StringMap:
      return "a map";
    case Kind::Any:
      return "any value";
  }
  return "";
}

// Each check returns at the first fault, so the message always names the first fault in visiting
// order.
class Checker {
 public:
  explicit Checker(ReadMode mode) : m_mode(mode) {}

  Result<void, std::string> check_struct(const Value& v, const RecordShape& shape) {
    if (v.is_object()) {
      return check_object(v, shape);
    }
    // The array form is taken only when the shape opts in; otherwise an array is a type error.
    if (v.is_array() && shape.array_form == ArrayForm::Accept) {
      return check_array_form(v, shape);
    }
    return type_error(v, "struct " + std::string(shape.name));
  }

 private:
  std::string at(std::size_t offset) const {
    // Without the text, messages carry no position.
    return m_mode.text != nullptr ? position_suffix(*m_mode.text, offset) : std::string();
  }

  Result<void, std::string> fail(std::string message, std::size_t offset) const {
    return unexpected(std::move(message) + at(offset));
  }

  // Scalars are reported after they were read; arrays and objects before their bracket.
  Result<void, std::string> type_error(const Value& v, const std::string& expected) const {
    const bool container = v.is_array() || v.is_object();
    return fail("invalid type: " + describe(v) + ", expected " + expected,
                container ? v.begin() : v.end());
  }

  Result<void, std::string> check_field(const Value& v, const FieldShape& f) {
    switch (f.kind) {
      case Kind::U32:
      case Kind::U64: {
        // A negative number is stored as Int, so it gets "invalid value" rather than "invalid
        // type", as does 4294967296 for a U32; floats and other types fall through to type_error.
        const std::uint64_t max = f.kind == Kind::U32 ? 0xFFFFFFFFu : UINT64_MAX;
        if (v.type() == Type::UInt) {
          if (v.as_uint() > max) {
            return fail("invalid value: integer `" + std::to_string(v.as_uint()) + "`, expected " +
                            expected_text(f),
                        v.end());
          }
          return {};
        }
        if (v.type() == Type::Int) {
          return fail("invalid value: integer `" + std::to_string(v.as_int()) + "`, expected " +
                          expected_text(f),
                      v.end());
        }
        return type_error(v, expected_text(f));
      }
      case Kind::String:
        return v.is_string() ? Result<void, std::string>{} : type_error(v, expected_text(f));
      case Kind::Bool:
        return v.type() == Type::Bool ? Result<void, std::string>{}
                                      : type_error(v, expected_text(f));
      case Kind::StringArray:
        if (!v.is_array()) {
          return type_error(v, expected_text(f));
        }
        // Only the first element that is not a string is reported, at its own position.
        for (const auto& e : v.as_array()) {
          if (!e.is_string()) {
            return type_error(e, "a string");
          }
        }
        return {};
      case Kind::Struct:
        return check_struct(v, *f.nested);
      case Kind::StructArray:
        if (!v.is_array()) {
          return type_error(v, expected_text(f));
        }
        for (const auto& e : v.as_array()) {
          auto r = check_struct(e, *f.nested);
          if (!r) {
            return r;
          }
        }
        return {};
      case Kind::StringMap:
        if (!v.is_object()) {
          return type_error(v, expected_text(f));
        }
        // Member keys are already strings, so only the values are checked.
        for (const auto& m : v.members()) {
          if (!m.value.is_string()) {
            return type_error(m.value, "a string");
          }
        }
        return {};
      case Kind::Any:
        return {};
    }
    return {};
  }

  // E.g. fields a, b, c give "expected one of `a`, `b`, `c`".
  static std::string one_of(const RecordShape& shape) {
    std::string out;
    const auto& fs = shape.fields;
    if (fs.empty()) {
      return "there are no fields";
    }
    if (fs.size() == 1) {
      return "expected `" + std::string(fs[0].name) + "`";
    }
    if (fs.size() == 2) {
      return "expected `" + std::string(fs[0].name) + "` or `" + std::string(fs[1].name) + "`";
    }
    out = "expected one of ";
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (i > 0) {
        out.append(", ");
      }
      out.append("`").append(fs[i].name).append("`");
    }
    return out;
  }

  // A linear search returning the first field with that name, or -1 for a key the shape lacks.
  static std::ptrdiff_t field_index(const RecordShape& shape, std::string_view key) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].name == key) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }

  Result<void, std::string> check_object(const Value& v, const RecordShape& shape) {
    const auto& ms = v.members();
    std::vector<bool> seen(shape.fields.size(), false);
    // Members are visited in document order when the text is known, else in key order
    // with the last of repeated keys standing for them all.
    std::vector<const Member*> order;
    order.reserve(ms.size());
    // With the text, document order makes the first fault reported match its place in the text.
    // Without it, under LastWins each key keeps only its last occurrence; under Reject all
    // occurrences stay and the stable sort puts them next to each other, so the second one is
    // refused.
    if (m_mode.text != nullptr) {
      for (const auto& m : ms) {
        order.push_back(&m);
      }
    } else {
      for (std::size_t i = 0; i < ms.size(); ++i) {
        bool later = false;
        if (m_mode.repeated_keys == RepeatedKeys::LastWins) {
          for (std::size_t j = i + 1; j < ms.size(); ++j) {
            if (ms[j].key == ms[i].key) {
              later = true;
              break;
            }
          }
        }
        if (!later) {
          order.push_back(&ms[i]);
        }
      }
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
    }
    for (const Member* m : order) {
      const std::ptrdiff_t idx = field_index(shape, m->key);
      if (idx < 0) {
        if (shape.unknown_keys == UnknownKeys::Reject) {
          return fail("unknown field `" + m->key + "`, " + one_of(shape), m->key_end);
        }
        continue;
      }
      const auto i = static_cast<std::size_t>(idx);
      // Under other modes a repeated field is checked again, occurrence by occurrence.
      if (seen[i] && m_mode.repeated_keys == RepeatedKeys::Reject) {
        return fail("duplicate field `" + m->key + "`", m->key_end);
      }
      seen[i] = true;
      auto r = check_field(m->value, shape.fields[i]);
      if (!r) {
        return r;
      }
    }
    // Missing fields are reported only after every member has passed. They come in shape order, at
    // the offset one past the object's end.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!seen[i]) {
        return fail("missing field `" + std::string(shape.fields[i].name) + "`", v.end());
      }
    }
    return {};
  }

  // Fields are matched by position. E.g. a two-field shape S given [1] fails with "invalid length
  // 1, expected struct S with 2 elements" after element 0 passes its check.
  Result<void, std::string> check_array_form(const Value& v, const RecordShape& shape) {
    const auto& a = v.as_array();
    const std::size_t n = shape.fields.size();
    for (std::size_t i = 0; i < std::min(n, a.size()); ++i) {
      auto r = check_field(a[i], shape.fields[i]);
      if (!r) {
        return r;
      }
    }
    if (a.size() < n) {
      return fail("invalid length " + std::to_string(a.size()) + ", expected struct " +
                      std::string(shape.name) + " with " + std::to_string(n) +
                      (n == 1 ? " element" : " elements"),
                  v.end());
    }
    if (a.size() > n) {
      if (m_mode.text != nullptr) {
        // The first extra element is reported where it begins; parse_struct keeps one element past
        // the fields so that a[n] exists.
        return fail("trailing characters", a[n].begin());
      }
      return fail(
          "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array",
          v.end());
    }
    return {};
  }

  ReadMode m_mode;
};

}  // namespace

// Words for the value actually found, used in "invalid type" messages.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::UInt:
      return "integer `" + std::to_string(value.as_uint()) + "`";
    case Type::Int:
      return "integer `" + std::to_string(value.as_int()) + "`";
    case Type::Float:
      return "floating point `" + float_text(value.as_float()) + "`";
    case Type::String:
      // Type errors reach the user's terminal, and a long string in the wrong place is most
      // often a key pasted there: only short values are shown.
      if (value.as_string().size() > kShownStringMax) {
        return "string of " + std::to_string(value.as_string().size()) + " bytes";
      }
      return "string " + debug_string(value.as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "";
}

// A fresh Checker for each call, holding only the mode.
Result<void, std::string> check_struct(const Value& value, const RecordShape& shape,
                                       ReadMode mode) {
  Checker checker(mode);
  return checker.check_struct(value, shape);
}

// For the array form, the field's position in the shape is its index. For an object, find gives
// the last member with that name.
const Value& field(const Value& record, const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name != name) {
      continue;
    }
    if (record.is_array()) {
      return record.as_array().at(i);
    }
    if (const Value* v = record.find(name)) {
      return *v;
    }
    break;  // only called on records that passed check_struct
  }
  std::abort();  // a field name that the record does not define is a programming error
}

Result<Value, std::string> parse_struct(std::string_view text, const RecordShape& shape,
                                        Utf8 utf8) {
  // The checks look at no more than one array element past the fields (a longer array is
  // refused at that element) and at the record's own keys: a huge reply is read in bounded
  // memory with the same first fault.
  std::vector<std::string_view> keys;
  // Only the shape's own keys are passed. parse_record then keeps the first two members of each,
  // enough for a duplicate to be seen, and the first member of any other key, enough for an
  // unknown field to be refused.
  keys.reserve(shape.fields.size());
  for (const FieldShape& f : shape.fields) {
    keys.push_back(f.name);
  }
  // One element past the field count lets check_array_form report trailing characters at the first
  // extra element.
  auto value = parse_record(text, utf8, shape.fields.size() + 1, keys);
  if (!value) {
    return value;
  }
  ReadMode mode;
  // Giving the text makes messages carry a position and makes members be visited in document
  // order.
  mode.text = &text;
  mode.repeated_keys = RepeatedKeys::Reject;
  auto checked = check_struct(*value, shape, mode);
  if (!checked) {
    // On a failed check the parsed value is dropped and only the message goes back.
    return unexpected(std::move(checked).error());
  }
  return value;
}

}  // namespace base::json
