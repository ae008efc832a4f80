// The text of a blob, decoded as it streams in, against the whole-text decoder.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "seal/blob_text.hpp"
#include "seal_fakes.hpp"

namespace {

using base::Bytes;
namespace b64 = base::b64;
using seal_fakes::pattern;
constexpr std::size_t kPiece = std::size_t{256} << 10;  // the passes' piece size

// Collects decoded bytes.
class Decoded final : public seal::BlobSink {
 public:
  base::Result<void, std::string> write(base::ByteView in) override {
    bytes.insert(bytes.end(), in.begin(), in.end());
    return {};
  }
  Bytes bytes;
};

// The streaming decoder gives what the whole-text decoder gives, for every way of cutting the
// text, and stops at its faults with the whole-text decoder's words.
TEST(TextDecoder, AgreesWithTheWholeTextDecoder) {
  const std::string good = b64::encode(pattern(3 * kPiece + 2, 8), b64::Alphabet::UrlSafe);
  const auto with_at = [&good](std::size_t at, char c) {
    std::string t = good;
    t[at] = c;
    return t;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"good", good},
      {"empty", ""},
      {"one quad", "AAEC"},
      {"padded", "AAE="},
      {"bad symbol early", with_at(5, '+')},
      {"bad symbol in a later piece", with_at(2 * kPiece + 11, '!')},
      {"padding inside", with_at(kPiece + 3, '=')},
      {"stray bits in the last symbol", good.substr(0, good.size() - 2) + "B="},
      {"one character too many", good + "A"},
      {"padding missing", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = b64::decode(c.text, b64::Alphabet::UrlSafe);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4096},
                                  std::size_t{300001}, std::size_t{1} << 30}) {
      SCOPED_TRACE(cut);
      Decoded out;
      seal::TextDecoder decoder(b64::Alphabet::UrlSafe, seal::Blanks::AtEnds, out);
      base::Result<void, std::string> r;
      for (std::size_t at = 0; r && at < c.text.size(); at += cut) {
        r = decoder.feed(std::string_view(c.text).substr(at, cut));
      }
      if (r) {
        r = decoder.finish();
      }
      EXPECT_EQ(bool(r), bool(whole));
      if (whole) {
        EXPECT_EQ(out.bytes, *whole);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), seal::kNotCanonical);
        EXPECT_EQ(decoder.fault(), whole.error());
      }
    }
  }
}

TEST(TextDecoder, BlanksOnlyAtTheEndsAndOnlyWhenAllowed) {
  const struct {
    const char* name;
    std::string text;
    seal::Blanks blanks;
    bool ok;
  } cases[] = {
      {"around", " \r\n\tAAEC\n  ", seal::Blanks::AtEnds, true},
      {"inside", "AAEC\nAAEC", seal::Blanks::AtEnds, false},
      {"not allowed", "AAEC\n", seal::Blanks::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded out;
    seal::TextDecoder decoder(b64::Alphabet::UrlSafe, c.blanks, out);
    auto r = decoder.feed(c.text);
    if (r) {
      r = decoder.finish();
    }
    EXPECT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.bytes, (Bytes{0x00, 0x01, 0x02}));
    }
  }
}

// Trailing blanks may run long, in pieces cut anywhere; blanks followed by more text are a fault
// worded as the whole-text decoder words it.
TEST(TextDecoder, LongRunsOfTrailingBlanks) {
  const std::string blob = b64::encode(pattern(3 * kPiece + 1, 4), b64::Alphabet::UrlSafe);
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"200 line feeds", blob + std::string(200, '\n'), true},
      {"mixed blanks", " \n" + blob + std::string(3000, ' ') + "\r\n\t", true},
      {"text after them", blob + std::string(200, '\n') + "AAEC", false},
      {"text after a few", "AAEC\n\n\nAAEC", false},
      {"more than a mebibyte", blob + std::string((1 << 20) + 5000, '\n'), true},
      {"text after more than a mebibyte", blob + std::string((1 << 20) + 5000, '\n') + "AAEC",
       false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.text.size(), std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Decoded out;
      seal::TextDecoder decoder(b64::Alphabet::UrlSafe, seal::Blanks::AtEnds, out);
      base::Result<void, std::string> r;
      for (std::size_t at = 0; r && at < c.text.size(); at += piece) {
        r = decoder.feed(std::string_view(c.text).substr(at, piece));
      }
      if (r) {
        r = decoder.finish();
      }
      ASSERT_EQ(bool(r), c.ok);
      const auto whole = b64::decode(base::utf8::trim(c.text), b64::Alphabet::UrlSafe);
      if (c.ok) {
        ASSERT_TRUE(whole);
        EXPECT_TRUE(out.bytes == *whole);
      } else {
        ASSERT_FALSE(whole);
        EXPECT_EQ(decoder.fault(), whole.error());
      }
    }
  }
}

// The verdict on a whole text, from its pieces, is what the whole-text decoder says of it trimmed,
// for texts that mix symbols, padding, blanks, whitespace beyond ASCII and stray bytes, cut into
// pieces anywhere (inside a character too).
TEST(TextVerdict, AgreesWithTheWholeTextDecoder) {
  const std::vector<std::string> parts = {
      "A",  "Q", "g",        "-",    "_",       "AAEC",     "=",
      "==", " ", "\n",       "\r\n", "\t",      "\xc2\xa0", "\xe2\x80\x80",
      "!",  "+", "\xc3\xa9", "\xff", "\xe2\x82"};
  std::vector<std::string> texts = {
      "",
      "  \n",
      "AAEC",
      " \xc2\xa0"
      "AAEC\xe2\x80\x80\n",
      "AAE=",
      "AAECAA\n",
      "AAEC\nAAEC\n",
      "AAECA=\n",
  };
  // Folded at 76 columns, as mail and many tools fold base64.
  const std::string blob = b64::encode(pattern(3000, 2), b64::Alphabet::UrlSafe);
  std::string folded;
  for (std::size_t at = 0; at < blob.size(); at += 76) {
    folded += blob.substr(at, 76) + "\n";
  }
  texts.push_back(folded);
  texts.push_back("\n\n" + blob + "\n" + std::string(300, ' '));
  std::mt19937 random(7);
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const std::size_t count = random() % 12;
    for (std::size_t k = 0; k < count; ++k) {
      text += parts[random() % parts.size()];
    }
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    const std::size_t piece = 1 + random() % 9;
    SCOPED_TRACE(::testing::PrintToString(text) + " in pieces of " + std::to_string(piece));
    seal::TextVerdict verdict(b64::Alphabet::UrlSafe);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      verdict.feed(std::string_view(text).substr(at, piece));
    }
    const auto v = verdict.finish();
    // A text that starts with an ASCII character no blob text starts with is refused there,
    // whatever follows; the whole-text decoder may word a few such texts by their end.
    const std::string_view trimmed = base::utf8::trim(text);
    const auto lead = trimmed.empty() ? 0 : static_cast<std::uint8_t>(trimmed[0]);
    const bool refused_at_start =
        !trimmed.empty() && lead < 0x80 &&
        b64::decode(std::string(1, static_cast<char>(lead)) + "AAA", b64::Alphabet::UrlSafe)
                .has_value() == false;
    // Bytes that are not UTF-8 in the piece that holds the first character are said as such.
    if (base::utf8::is_valid(text)) {
      EXPECT_EQ(verdict.certain(), refused_at_start);
    }
    if (verdict.certain()) {
      EXPECT_TRUE(refused_at_start);
      EXPECT_TRUE(v.utf8);
      EXPECT_EQ(v.fault, "Invalid symbol " + std::to_string(lead) + ", offset 0.");
      const auto whole = b64::decode(trimmed, b64::Alphabet::UrlSafe);
      EXPECT_FALSE(whole);
      continue;
    }
    ASSERT_EQ(v.utf8, base::utf8::is_valid(text));
    if (!v.utf8) {
      continue;
    }
    const auto whole = b64::decode(trimmed, b64::Alphabet::UrlSafe);
    ASSERT_EQ(v.fault.has_value(), !whole);
    if (!whole) {
      EXPECT_EQ(*v.fault, whole.error());
    }
  }
}

}  // namespace
