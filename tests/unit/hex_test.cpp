#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Bytes;

TEST(Hex, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  const std::string text = base::hex::encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  const auto decoded = base::hex::decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, all);
}

TEST(Hex, AcceptsBothCases) {
  const auto decoded = base::hex::decode("00aBcDeF0A");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (Bytes{0x00, 0xab, 0xcd, 0xef, 0x0a}));
}

TEST(Hex, ReportsFirstFaultInOrder) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"odd length wins over a bad digit", "g", "Odd number of digits"},
      {"odd length", "abc", "Odd number of digits"},
      {"bad second digit", "0g", "Invalid character 'g' at position 1"},
      {"first of two", "00zz", "Invalid character 'z' at position 2"},
      {"blank", "0 ", "Invalid character ' ' at position 1"},
      {"double quote", "\"0", "Invalid character '\"' at position 0"},
      {"single quote", "'0", R"(Invalid character '\'' at position 0)"},
      {"backslash", "\\0", R"(Invalid character '\\' at position 0)"},
      {"nul", std::string("0\0", 2), R"(Invalid character '\0' at position 1)"},
      {"tab", "\t0", R"(Invalid character '\t' at position 0)"},
      {"line feed", "00\n0", R"(Invalid character '\n' at position 2)"},
      {"carriage return", "\r0", R"(Invalid character '\r' at position 0)"},
      {"control",
       "\x01"
       "0",
       R"(Invalid character '\u{1}' at position 0)"},
      {"escape",
       "\x1b"
       "0",
       R"(Invalid character '\u{1b}' at position 0)"},
      {"delete",
       "\x7f"
       "0",
       R"(Invalid character '\u{7f}' at position 0)"},
      {"C1 control",
       "\x80"
       "0",
       R"(Invalid character '\u{80}' at position 0)"},
      {"no-break space",
       "\xa0"
       "0",
       R"(Invalid character '\u{a0}' at position 0)"},
      {"soft hyphen",
       "\xad"
       "0",
       R"(Invalid character '\u{ad}' at position 0)"},
      {"Latin-1 letter",
       "\xe9"
       "0",
       "Invalid character '\xc3\xa9' at position 0"},
      {"byte 0xff", "0\xff", "Invalid character '\xc3\xbf' at position 1"},
      {"first byte of a UTF-8 letter", "\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = base::hex::decode(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
