#pragma once

// The program's own JSON reader and writer. Their error texts, duplicate-key handling and
// nesting limit are part of the program's contract, so they are kept here rather than taken
// from a library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace base::json {

enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

/// A parsed or built JSON value. Objects keep every member in document order, repeats
/// included; `find` gives the last occurrence, which is the value that counts.
class Value {
 public:
  // Defined after Member is complete: the members of Value's storage need it.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value boolean(bool b);
  static Value uint(std::uint64_t u);
  /// A negative integer (non-negative ones are `uint`).
  static Value integer(std::int64_t i);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array();
  static Value array(std::vector<Value> elements);
  static Value object();
  static Value object(std::vector<Member> members);

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_object() const { return type() == Type::Object; }
  bool is_array() const { return type() == Type::Array; }
  bool is_string() const { return type() == Type::String; }

  bool as_bool() const { return std::get<bool>(m_data); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(m_data); }
  std::int64_t as_int() const { return std::get<std::int64_t>(m_data); }
  double as_float() const { return std::get<double>(m_data); }
  const std::string& as_string() const { return std::get<std::string>(m_data); }
  std::string& as_string() { return std::get<std::string>(m_data); }
  const std::vector<Value>& as_array() const { return std::get<std::vector<Value>>(m_data); }
  std::vector<Value>& as_array() { return std::get<std::vector<Value>>(m_data); }
  const std::vector<Member>& members() const { return std::get<std::vector<Member>>(m_data); }
  std::vector<Member>& members() { return std::get<std::vector<Member>>(m_data); }

  /// The value of the last member named `key`, or null when this is not an object or has none.
  const Value* find(std::string_view key) const;
  /// Appends a member (objects only); used to build documents in a chosen key order.
  Value& add(std::string key, Value value);

  /// Byte offsets of the value in the parsed text: first byte and one past the last byte.
  std::size_t begin() const { return m_begin; }
  std::size_t end() const { return m_end; }
  void set_span(std::size_t begin, std::size_t end) {
    m_begin = begin;
    m_end = end;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::vector<Value>, std::vector<Member>>
      m_data;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

struct Member {
  std::string key;
  Value value;
  /// Offset just past the key's closing quote in the parsed text.
  std::size_t key_end = 0;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

/// Whether the bytes to parse are already known to be valid UTF-8.
enum class Utf8 { Trusted, Check };

/// Parses one JSON value that makes up the whole text (white space around it allowed).
/// Fails with a description followed by " at line L column C".
Result<Value, std::string> parse(std::string_view text, Utf8 utf8 = Utf8::Trusted);

/// Like `parse`, but when the value is an object only the members named in `keep` hold their
/// values; the others are checked as strictly and come back without their contents. For readers
/// that look at a few top-level members of a large document. An empty `keep` keeps everything.
Result<Value, std::string> parse_keeping(std::string_view text,
                                         std::span<const std::string_view> keep,
                                         Utf8 utf8 = Utf8::Trusted);

/// Like `parse`, but each element of a top-level array is handed to `on_element` as soon as it
/// is read instead of being kept (the array comes back empty), so a reply of millions of
/// elements never stands in memory as values. An element handed over may still be followed by
/// a syntax error, which fails the whole parse. When `on_element` answers false, reading stops
/// there and succeeds: the rest of the text is not looked at. Any other top-level value comes
/// back whole.
Result<Value, std::string> parse_elements(std::string_view text, Utf8 utf8,
                                          const std::function<bool(Value&&)>& on_element);

/// Like `parse`, for a reader of one record: of a top-level array only the first
/// `max_elements` elements are kept; of a top-level object only the first two members of each
/// of `record_keys` and the first member of any other key. The rest is checked and dropped, so
/// that the record's checks find the same first fault in bounded memory.
Result<Value, std::string> parse_record(std::string_view text, Utf8 utf8, std::size_t max_elements,
                                        std::span<const std::string_view> record_keys);

/// " at line L column C" for a byte offset of `text` (line from 1, column = bytes of that
/// line up to the offset).
std::string position_suffix(std::string_view text, std::size_t offset);

enum class Layout { Compact, Indented };

/// Writes a value; members in their stored order. Writing cannot fail.
std::string write(const Value& value, Layout layout);
void write_to(std::string& out, const Value& value, Layout layout);
/// Appends `s` as a quoted JSON string with the program's escaping rules.
void write_string(std::string& out, std::string_view s);
/// A copy of `value` whose object members are sorted by key bytes at every level.
Value sorted(const Value& value);

}  // namespace base::json
