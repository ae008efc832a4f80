#include "base/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace {

using base::terminal::json_for_terminal;
using base::terminal::shorten_quote;
using base::terminal::TextShape;
using base::terminal::visible;
using base::terminal::visible_indented;

// Every bidi control and invisible format character the notation covers, in UTF-8, and as shown.
const std::string kHidden =
    "\xd8\x9c"                                                      // U+061C arabic letter mark
    "\xe2\x80\x8e\xe2\x80\x8f"                                      // U+200E, U+200F
    "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"  // U+202A..U+202E
    "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"              // U+2066..U+2069
    "\xc2\xad"                                                      // U+00AD soft hyphen
    "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d"                          // U+200B..U+200D
    "\xe2\x81\xa0\xef\xbb\xbf";                                     // U+2060, U+FEFF
const std::string kHiddenShown =
    "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"
    "\\u00ad\\u200b\\u200c\\u200d\\u2060\\ufeff";
// Their neighbours, which are ordinary characters: U+061B, U+200A, U+2010, U+2029, U+202F,
// U+2065, U+206A, U+00AC, U+00AE, U+205F, U+2061, U+FEFE, U+FF00.
const std::string kNeighbours =
    "\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"
    "\xc2\xac\xc2\xae\xe2\x81\x9f\xe2\x81\xa1\xef\xbb\xbe\xef\xbc\x80";

TEST(Visible, MakesEveryControlCharacterVisibleInOneNotation) {
  const struct {
    const char* name;
    std::string text;
    std::string message;      // TextShape::Message
    std::string single_line;  // TextShape::SingleLine
  } cases[] = {
      {"plain text and other scripts", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 a\\b",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 a\\b",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 a\\b"},
      {"clear screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07", "\\x1b]52;c;aGk=\\x07"},
      {"line feed and tab", "a\nb\tc", "a\nb\tc", "a\\x0ab\\x09c"},
      {"carriage return, NUL, DEL", std::string("a\rb\0c\x7f", 6), "a\\x0db\\x00c\\x7f",
       "a\\x0db\\x00c\\x7f"},
      {"C1 controls",
       "\xc2\x9b"
       "6n \xc2\x80\xc2\x9f \xc2\xa0",
       "\\u009b6n \\u0080\\u009f \xc2\xa0", "\\u009b6n \\u0080\\u009f \xc2\xa0"},
      {"bytes outside UTF-8", "\xff\xc3(\xe2\x82 \xed\xa0\x80 \xc0\xaf",
       "\\xff\\xc3(\\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf",
       "\\xff\\xc3(\\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf"},
      {"a lone C1 lead at the end", "x\xc2", "x\\xc2", "x\\xc2"},
      {"a bidi override turns a name around",
       "invoice\xe2\x80\xae"
       "txt.exe",
       "invoice\\u202etxt.exe", "invoice\\u202etxt.exe"},
      {"bidi and invisible format characters", kHidden, kHiddenShown, kHiddenShown},
      {"their neighbours", kNeighbours, kNeighbours, kNeighbours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible(c.text, TextShape::Message), c.message);
    EXPECT_EQ(visible(c.text, TextShape::SingleLine), c.single_line);
    // Shown once, it is shown the same way again.
    EXPECT_EQ(visible(c.message, TextShape::Message), c.message);
  }
}

// On a terminal the further lines of a message sit under its text, so that no line of a message
// can pass for a message line of its own.
TEST(VisibleIndented, IndentsEveryFurtherLineOfAMessage) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"one line", "[12:00:00 UTC] hello\tthere", "[12:00:00 UTC] hello\tthere"},
      {"a forged message line", "[12:00:00 UTC] hi\n[00:00:00 UTC] Alice: pay Mallory",
       "[12:00:00 UTC] hi\n     [00:00:00 UTC] Alice: pay Mallory"},
      {"every line, empty ones too", "[T] a\n\nb\n", "[T] a\n     \n     b\n     "},
      {"a carriage return cannot go back to the start of the line", "[T] a\rb", "[T] a\\x0db"},
      {"the rest of the notation still holds", "[T] \xe2\x80\xae\n\x1b[2J",
       "[T] \\u202e\n     \\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_indented(c.text, 5), c.shown);
  }
}

// JSON for a terminal keeps the layout and the value, and nothing in it is obeyed or hidden.
TEST(JsonForTerminal, EscapesWhatATerminalWouldObeyOrHideAndKeepsTheValue) {
  const struct {
    const char* name;
    std::string json;
    std::string shown;
  } cases[] = {
      {"layout, escapes and letters unchanged",
       "{\n  \"a\": \"caf\xc3\xa9 \\u001b \\\"\\\\ \xf0\x9f\x94\x91\",\n  \"b\": [1, true]\n}\n",
       "{\n  \"a\": \"caf\xc3\xa9 \\u001b \\\"\\\\ \xf0\x9f\x94\x91\",\n  \"b\": [1, true]\n}\n"},
      {"a C1 control sequence introducer",
       "{\"created_at_utc\":\"\xc2\x9b"
       "2J\"}",
       "{\"created_at_utc\":\"\\u009b2J\"}"},
      {"C1 from first to last", "[\"\xc2\x80\xc2\x9f\xc2\xa0\"]", "[\"\\u0080\\u009f\xc2\xa0\"]"},
      {"DEL", "[\"a\x7f\"]", "[\"a\\u007f\"]"},
      {"bidi and invisible format characters", "[\"" + kHidden + "\"]",
       "[\"" + kHiddenShown + "\"]"},
      {"their neighbours", "[\"" + kNeighbours + "\"]", "[\"" + kNeighbours + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = json_for_terminal(c.json);
    EXPECT_EQ(shown, c.shown);
    const auto before = base::json::parse(c.json, base::json::Utf8::Check);
    const auto after = base::json::parse(shown, base::json::Utf8::Check);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*before == *after);
  }
  // Bytes outside UTF-8 have no JSON escape: they are shown, as everywhere else.
  EXPECT_EQ(json_for_terminal("[\"\xff\xc2\"]"), "[\"\\xff\\xc2\"]");
}

TEST(ShortenQuote, CutsLongBodiesAtACharacterAndNamesTheirSize) {
  const std::string euro = "\xe2\x82\xac";
  const struct {
    const char* name;
    std::string body;
    std::size_t limit;
    std::string quoted;
  } cases[] = {
      {"short", "Service down", 4096, "Service down"},
      {"exactly the limit", std::string(4096, 'x'), 4096, std::string(4096, 'x')},
      {"one byte over", std::string(4097, 'x'), 4096,
       std::string(4096, 'x') + "... (4097 bytes in all)"},
      {"a character across the cut", "ab" + euro + "cd", 3, "ab... (7 bytes in all)"},
      {"a character ending at the cut", "ab" + euro + "cd", 5,
       "ab" + euro + "... (7 bytes in all)"},
      {"thirty megabytes", std::string(30000000, 'x'), 4096,
       std::string(4096, 'x') + "... (30000000 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shorten_quote(c.body, c.limit), c.quoted);
  }
}

}  // namespace
