#include "base/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::terminal::shorten_quote;
using base::terminal::TextShape;
using base::terminal::visible;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible(c.text, TextShape::Message), c.message);
    EXPECT_EQ(visible(c.text, TextShape::SingleLine), c.single_line);
    // Shown once, it is shown the same way again.
    EXPECT_EQ(visible(c.message, TextShape::Message), c.message);
  }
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
