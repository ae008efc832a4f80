#pragma once

// Typed reading of JSON records: a record's shape (its fields, their kinds, how strictly unknown
// and repeated keys are treated) and the checker that holds a parsed value to it, with the
// reader's exact messages. Fields of a checked record are then read by name.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace base::json {

/// What a record field must hold.
enum class Kind : std::uint8_t {
  U32,
  U64,
  String,
  Bool,
  StringArray,
  Struct,       // `nested` describes it
  StructArray,  // array of `nested`
  StringMap,    // object of string values
  Any,
};

/// Whether a key that is not a field of the record is an error or passed over.
enum class UnknownKeys : std::uint8_t { Ignore, Reject };
/// Whether the array of field values in declaration order stands for the record too.
enum class ArrayForm : std::uint8_t { Accept, Reject };
/// Whether a repeated known key is an error ("duplicate field `x`") or the last one counts.
enum class RepeatedKeys : std::uint8_t { LastWins, Reject };

struct RecordShape;

struct FieldShape {
  std::string_view name;
  Kind kind;
  const RecordShape* nested = nullptr;
};

struct RecordShape {
  std::string_view name;  // as in "struct Name"
  std::span<const FieldShape> fields;
  UnknownKeys unknown_keys = UnknownKeys::Ignore;
  ArrayForm array_form = ArrayForm::Accept;
};

/// How the record is read.
struct ReadMode {
  /// The text the value was parsed from: errors then carry " at line L column C" and are
  /// found in document order; without it members are visited in key order and no position
  /// is given.
  const std::string_view* text = nullptr;
  RepeatedKeys repeated_keys = RepeatedKeys::LastWins;
};

/// Checks `value` against `shape`: kind, field types, missing, unknown and repeated keys. The
/// first problem gives a message such as "missing field `x`" or
/// "invalid type: string \"a\", expected u32". After success, read fields with `field`.
Result<void, std::string> check_struct(const Value& value, const RecordShape& shape,
                                       ReadMode mode = {});

/// The value of the field `name` of a checked record (object member or array element). A name
/// that the shape does not define is a programming error and aborts.
const Value& field(const Value& record, const RecordShape& shape, std::string_view name);

/// Typed access to a field of a checked record.
inline const std::string& field_text(const Value& record, const RecordShape& shape,
                                     std::string_view name) {
  return field(record, shape, name).as_string();
}
inline std::uint32_t field_u32(const Value& record, const RecordShape& shape,
                               std::string_view name) {
  return static_cast<std::uint32_t>(field(record, shape, name).as_uint());
}
inline std::uint64_t field_u64(const Value& record, const RecordShape& shape,
                               std::string_view name) {
  return field(record, shape, name).as_uint();
}
inline bool field_bool(const Value& record, const RecordShape& shape, std::string_view name) {
  return field(record, shape, name).as_bool();
}

/// Parses `text` and checks it as `shape` with positions and repeated keys rejected.
Result<Value, std::string> parse_struct(std::string_view text, const RecordShape& shape,
                                        Utf8 utf8 = Utf8::Trusted);

/// The longest string whose content `describe` shows.
inline constexpr std::size_t kShownStringMax = 16;

/// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"" (longer
/// than kShownStringMax bytes: "string of 44 bytes"), "sequence" or "map": how a found value is
/// described in type errors.
std::string describe(const Value& value);

}  // namespace base::json
