// The text of a blob, decoded as it streams in, against the whole-text decoder.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
