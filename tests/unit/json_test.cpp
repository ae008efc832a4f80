/*
 * Tests the JSON reader and writer in base::json. `parse` either gives a Value or a message with a
 * line and column. It keeps integers that fit in 64 bits apart from floats, decodes escapes, and
 * keeps repeated members in order. `write` turns a Value back into compact or indented text,
 * `sorted` orders keys by bytes, and `describe` names a found value the way record errors quote
 * it. Record shapes check objects against typed fields, either from text with positions
 * (`parse_struct`) or from a parsed Value without them (`check_struct`). `parse_keeping` empties
 * dropped members but reports the same errors as a full parse.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json_record.hpp"

namespace json = base::json;
using json::Value;

namespace {

TEST(JsonParse, SyntaxErrorsCarryDescriptionAndPosition) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\n  \"a\": 1,\n  }", "trailing comma at line 3 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A failed parse tests false, and error() holds the rendered message.
    const auto r = json::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonParse, NestingUpTo127LevelsIsAccepted) {
  // 127 nested arrays are the deepest accepted. The 128th '[' is where the limit fires, so both
  // the 128-bracket row above and the million-bracket text below report column 128.
  const std::string text = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(text));
  // A million levels fail fast at the limit instead of exhausting the stack.
  const auto deep = json::parse(std::string(1000000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepIntegersApartFromFloats) {
  const auto v = json::parse(
      "[0, 7, 18446744073709551615, 18446744073709551616, -1, -0, 1.0, 1e0,"
      " -9223372036854775808, -9223372036854775809]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  // Non-negative integers up to 18446744073709551615 read as UInt, and negative ones down to
  // -9223372036854775808 read as Int. One past either end (index 3 and index 9) falls back to
  // Float rather than failing. So does any number written with a fraction or an exponent.
  EXPECT_EQ(a[0].type(), json::Type::UInt);
  EXPECT_EQ(a[2].as_uint(), UINT64_MAX);
  EXPECT_EQ(a[3].type(), json::Type::Float);
  EXPECT_EQ(a[4].as_int(), -1);
  EXPECT_EQ(a[5].type(), json::Type::Float);  // -0 has no integer form
  EXPECT_EQ(a[6].type(), json::Type::Float);
  EXPECT_EQ(a[7].type(), json::Type::Float);
  EXPECT_EQ(a[8].as_int(), INT64_MIN);
  EXPECT_EQ(a[9].type(), json::Type::Float);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepRepeatedKeys) {
  const auto v = json::parse(R"({"k":"a\"\\\/\b\f\n\r\tx\u00e9\ud83d\ude00","k":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].value.as_string(), "a\"\\/\b\f\n\r\tx\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->find("k")->as_uint(), 2u);  // the last of repeated keys counts
}

TEST(JsonParse, InvalidUtf8InsideStringsIsRefusedWhenChecked) {
  // Only Utf8::Check refuses the 0xFF byte. The reported column 5 is just past the string's
  // closing quote.
  const auto r = json::parse("[\"a\xFF\"]", json::Utf8::Check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid unicode code point at line 1 column 5");
}

TEST(JsonWrite, IndentedAndCompactLayouts) {
  Value v = Value::object();
  v.add("a", Value::uint(1));
  v.add("list", Value::array({Value::string("x"), Value::boolean(false)}));
  v.add("empty", Value::array());
  Value inner = Value::object();
  // A default-constructed Value is written as null.
  inner.add("n", Value());
  v.add("obj", std::move(inner));
  v.add("neg", Value::integer(-5));
  // Indented puts each member on its own line, two spaces deeper than its parent, with ": " after
  // keys; an empty array still stays "[]" on one line. Compact adds no whitespace anywhere.
  EXPECT_EQ(json::write(v, json::Layout::Indented),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    false\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {\n    \"n\": null\n  },\n  \"neg\": -5\n}");
  EXPECT_EQ(json::write(v, json::Layout::Compact),
            R"({"a":1,"list":["x",false],"empty":[],"obj":{"n":null},"neg":-5})");
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  json::write_string(out, std::string("q\"b\\/\x08\x09\x0A\x0C\x0D\x01\x1F\x7F\xC3\xA9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7F\xC3\xA9\"");
}

TEST(JsonWrite, SortedOrdersKeysByBytesAtEveryLevel) {
  const auto v = json::parse(R"({"b":{"z":1,"a":2},"B":0,"a":[{"y":1,"x":2}]})");
  ASSERT_TRUE(v);
  // Keys compare as bytes, so "B" (0x42) comes before "a" (0x61). Sorting also reaches objects
  // nested inside arrays.
  EXPECT_EQ(json::write(json::sorted(*v), json::Layout::Compact),
            R"({"B":0,"a":[{"x":2,"y":1}],"b":{"a":2,"z":1}})");
}

TEST(JsonWrite, ReadBackGivesTheSameValue) {
  const std::string text =
      R"({"s":"\u0000\u001f é \"q\"","n":[0,18446744073709551615,-3,1.5,1e300,-0.0,true,null],)"
      R"("o":{"":{}}})";
  const auto v = json::parse(text);
  ASSERT_TRUE(v);
  // Both layouts must parse back equal to the first parse. That holds only if the writer keeps
  // -0.0 a Float, keeps the largest unsigned value a UInt, escapes the NUL and 0x1F, and keeps the
  // empty key.
  for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    const auto again = json::parse(json::write(*v, layout));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

TEST(JsonDescribe, FoundValuesAreDescribedByKindAndValue) {
  const struct {
    std::string text;
    std::string description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"1.0", "floating point `1.0`"},
      {"1e0", "floating point `1.0`"},
      {"-0", "floating point `-0.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    // Floats are always shown with a decimal point and never with an exponent: 1e-7 becomes
    // 0.0000001, and 1e0 becomes 1.0. Strings are quoted and escaped as JSON. Arrays and objects
    // are named only as "sequence" and "map", without their contents.
    EXPECT_EQ(json::describe(*v), c.description);
  }
}

// The inner record has one boolean field, "x". The outer record's field order a, n, in is the
// order listed in "expected one of" messages and the order array-form elements fill.
constexpr std::array kInnerFields = {json::FieldShape{"x", json::Kind::Bool}};
constexpr json::RecordShape kInner{"Inner", kInnerFields, json::UnknownKeys::Reject,
                                   json::ArrayForm::Reject};
constexpr std::array kRecordFields = {
    json::FieldShape{"a", json::Kind::String},
    json::FieldShape{"n", json::Kind::U32},
    json::FieldShape{"in", json::Kind::Struct, &kInner},
};
// kStrict refuses unknown keys and array form. kLenient skips unknown keys and accepts a record
// written as an array.
constexpr json::RecordShape kStrict{"Rec", kRecordFields, json::UnknownKeys::Reject,
                                    json::ArrayForm::Reject};
constexpr json::RecordShape kLenient{"Rec", kRecordFields, json::UnknownKeys::Ignore,
                                     json::ArrayForm::Accept};

TEST(JsonRecords, StrictTextReadingReportsFirstProblemWithPosition) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"a":"x","n":1,"in":{"x":true},"zz":2})",
       "unknown field `zz`, expected one of `a`, `n`, `in` at line 1 column 35"},
      {R"({"a":"x","a":"y","n":1,"in":{"x":true}})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x","n":1})", "missing field `in` at line 1 column 15"},
      {"{\n  \"a\": \"x\",\n  \"in\": {\"x\": true}\n}", "missing field `n` at line 4 column 1"},
      {R"({"a":"x","n":"1","in":{"x":true}})",
       "invalid type: string \"1\", expected u32 at line 1 column 16"},
      {R"({"a":"x","n":[1],"in":{"x":true}})",
       "invalid type: sequence, expected u32 at line 1 column 13"},
      {R"({"a":"x","n":4294967296,"in":{"x":true}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"({"a":"x","n":1,"in":{"x":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {R"({"a":"x","n":1,"in":{}})", "missing field `x` at line 1 column 22"},
      {R"({"a":"x","n":1,"in":{"x":true,"y":1}})",
       "unknown field `y`, expected `x` at line 1 column 33"},
      {"[\"x\",1,{\"x\":true}]", "invalid type: sequence, expected struct Rec at line 1 column 0"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::parse_struct(c.text, kStrict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Key order in the text does not matter, and an empty string and a zero are valid values.
  EXPECT_TRUE(json::parse_struct(R"({"in":{"x":false},"n":0,"a":""})", kStrict));
}

TEST(JsonRecords, ValueReadingIgnoresUnknownKeysAndVisitsKeysInOrder) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      // Without a text, members are visited by key: "a" is found wrong before "n".
      {R"({"n":-1,"a":1,"in":{"x":true}})", "invalid type: integer `1`, expected a string"},
      {R"({"n":-1,"a":"","in":{"x":true}})", "invalid value: integer `-1`, expected u32"},
      {R"({"n":1.0,"a":"","in":{"x":true}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"n":1,"a":"","in":{"x":true},"n":"s"})", "invalid type: string \"s\", expected u32"},
      {R"({"n":1})", "missing field `a`"},
      {R"(["x",1])", "invalid length 2, expected struct Rec with 3 elements"},
      {R"(["x",1,{"x":true},4])", "invalid length 4, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct Rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    const auto r = json::check_struct(*v, kLenient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The unknown "zz" is skipped whatever it holds. Of the two "n" members, the last one, 2, is
  // what `field` returns.
  const auto ok = json::parse(R"({"zz":[{}],"n":1,"a":"","in":{"x":true},"n":2})");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(json::check_struct(*ok, kLenient));
  EXPECT_EQ(json::field(*ok, kLenient, "n").as_uint(), 2u);
  // In array form, elements fill the fields in their declared order, so element 0 is "a". Too few
  // or too many elements fail with the lengths shown in the rows above.
  const auto positional = json::parse(R"(["x",1,{"x":true}])");
  ASSERT_TRUE(positional);
  ASSERT_TRUE(json::check_struct(*positional, kLenient));
  EXPECT_EQ(json::field(*positional, kLenient, "a").as_string(), "x");
}

}  // namespace

namespace {

TEST(JsonParse, KeepingOnlySomeMembersChecksTheOthersJustAsStrictly) {
  const std::array<std::string_view, 2> keep = {"a", "b"};
  // Of the kept keys, "a" appears twice and the later "last" wins, as in a full parse.
  const auto v = json::parse_keeping(
      R"({"x":{"deep":["s",1,{"k":"\u00e9"}]},"a":"kept","y":"dropped","b":[1,2],"a":"last"})",
      keep);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->as_string(), "last");
  EXPECT_EQ(json::write(*v->find("b"), json::Layout::Compact), "[1,2]");
  ASSERT_NE(v->find("x"), nullptr);  // still present, so key checks see it
  // Dropped members keep their keys. The object "x" is left empty, and the string "y" is left as
  // null.
  EXPECT_TRUE(v->find("x")->members().empty());
  EXPECT_TRUE(v->find("y")->is_null());
  // Every syntax error of a dropped member is the one a full parse reports.
  for (const std::string& text : std::vector<std::string>{
           R"({"x":{"a":[1,2,}]},"a":1})", R"({"x":"\q","a":1})", R"({"x":["a" "b"],"a":1})",
           "{\"x\":\"\x01\"}", R"({"x":{"k":1e999}})",
           std::string("{\"x\":") + std::string(200, '[')}) {
    // The rows put each error inside a dropped member: a trailing comma, a bad escape, a missing
    // comma, a control byte, an out-of-range number and 200 levels of nesting. Skipping a member
    // therefore still checks its syntax, number range and depth.
    SCOPED_TRACE(text);
    const auto full = json::parse(text);
    const auto partial = json::parse_keeping(text, keep);
    ASSERT_FALSE(full);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), full.error());
  }
}

}  // namespace
