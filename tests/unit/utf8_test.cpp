/*
 * Table-driven tests for the UTF-8 helpers: validation, lossy repair, trimming of white space and
 * truncation at character boundaries. Each test walks an array of cases and labels any failure
 * with SCOPED_TRACE, so adding a case means adding one more row. The lossy cases expect one
 * replacement per maximal subpart: a valid but cut-off prefix becomes a single replacement, while
 * each byte that can never start or continue a sequence becomes one of its own.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Three-byte UTF-8 form of U+FFFD; the expected lossy outputs are built by joining one copy per
// replaced subpart.
const std::string kFffd = "\xEF\xBF\xBD";

// The rows cover each sequence length at its limits. Overlong forms, surrogates and values past
// U+10FFFF must fail, and an embedded NUL must pass. The long ASCII rows use input longer than a
// machine word, one of them with a bad byte placed after a full word of ASCII.
TEST(Utf8, IsValid) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII longer than a word", "the quick brown fox", true},
      {"two-byte", "h\xC3\xA9llo", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"last scalar value", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xC0\x80", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"truncated at the end", "abc\xE2\x82", false},
      {"bad byte after a full ASCII word",
       "0123456789abc\xFF"
       "def",
       false},
      {"NUL is a character", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8::is_valid(c.text), c.valid);
  }
}

// A cut-off but valid prefix such as F0 90 80 yields one replacement. C0 80 yields two, because C0
// can never begin a well-formed sequence, so each of its bytes is a subpart of its own.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const struct {
    const char* name;
    std::string text;
    std::string repaired;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"truncated four-byte sequence", "\xF0\x90\x80", kFffd},
      {"truncated before ASCII", "\xF0\x9F\x98x", kFffd + "x"},
      {"overlong NUL", "\xC0\x80", kFffd + kFffd},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kFffd + "b"},
      {"E0 with a too-low second byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"byte 0xff", "\xFF", kFffd},
      // The example of the Unicode standard's "U+FFFD Substitution of Maximal Subparts".
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8::lossy(c.text), c.repaired);
  }
}

// Only the ends are stripped. The rows fix which characters count: NEL, no-break space, ogham
// space and the separator and space characters above U+2000 are removed, while zero width space,
// the Mongolian vowel separator and the control bytes 1C to 1F are kept.
TEST(Utf8, TrimRemovesWhiteSpaceOnly) {
  const struct {
    const char* name;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\n\v\f\r ", ""},
      {"ASCII around, inner kept", "  a b \t\n", "a b"},
      {"NEL and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax", "x"},
      {"line and paragraph separators", "x\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"narrow no-break, math, ideographic", "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80",
       "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"Mongolian vowel separator is not white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"information separators are not white space",
       "\x1C"
       "x\x1F",
       "\x1C"
       "x\x1F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8::trim(c.text), c.trimmed);
  }
}

// Worked example: a limit of 2 ends inside the two-byte é, so only h is kept. A limit of 6 ends
// inside the four-byte character that starts at byte 3, so the result stops at 3 bytes. A limit of
// 7 takes that character whole, and any limit of 8 or more returns the full text.
TEST(Utf8, TruncatesOnCharacterBoundaries) {
  const std::string text = "h\xC3\xA9\xF0\x9F\x98\x80!";  // 1 + 2 + 4 + 1 bytes
  const struct {
    std::size_t max;
    std::string prefix;
  } cases[] = {
      {0, ""},          {1, "h"},         {2, "h"},
      {3, "h\xC3\xA9"}, {6, "h\xC3\xA9"}, {7, "h\xC3\xA9\xF0\x9F\x98\x80"},
      {8, text},        {100, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(base::utf8::truncate_at_char_boundary(text, c.max), c.prefix);
  }
}

}  // namespace
