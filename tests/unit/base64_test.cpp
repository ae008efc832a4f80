/*
 * Checks the Base64 encoder and decoder in both alphabets, first through the public functions and
 * then kernel by kernel through the detail entry points. Known vectors and round trips over every
 * small length fix the output bytes. A table of malformed texts fixes each error text and which
 * fault wins when there are several. Randomized comparisons require every kernel reported as
 * supported to reproduce the scalar kernel's output and errors exactly; the scalar kernel is the
 * reference throughout, and the public functions must agree with it.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64_kernels.hpp"

namespace {

using base::Bytes;
using base::b64::Alphabet;
using base::b64::detail::Kernel;

// Deterministic bytes of every value, so round trips cover all symbols.
Bytes pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  // Fills the buffer from an xorshift sequence seeded from `seed`, taking bits 32 to 39 of each
  // state as the byte, so the same n and seed always give the same bytes.
  Bytes out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

// Turns a decode into its error text, or into the marker "<decoded>" on success, so a case that
// should fail but decodes shows up as a mismatch instead of a crash.
std::string decode_error(std::string_view text, Alphabet alphabet) {
  const auto result = base::b64::decode(text, alphabet);
  return result ? std::string("<decoded>") : result.error();
}

TEST(Base64, EncodesKnownVectors) {
  const struct {
    std::string bytes;
    std::string standard;
    std::string url_safe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8="},
      {std::string("\xfb\xef\xbe\x00\x10\x83", 6), "++++ABCD", "----ABCD"},
      {"\xff\xff\xff\xff\xff\xff\xff", "/////////w==", "_________w=="},
  };
  // The last three cases use bytes that map to the two indices where the alphabets differ: '+' and
  // '/' in standard text, '-' and '_' in url-safe text. The other rows are identical in both
  // alphabets, and both keep the '=' padding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    const auto bytes = base::as_bytes(c.bytes);
    EXPECT_EQ(base::b64::encode(bytes, Alphabet::Standard), c.standard);
    EXPECT_EQ(base::b64::encode(bytes, Alphabet::UrlSafe), c.url_safe);
    const auto standard = base::b64::decode(c.standard, Alphabet::Standard);
    ASSERT_TRUE(standard) << standard.error();
    EXPECT_EQ(*standard, Bytes(bytes.begin(), bytes.end()));
    const auto url_safe = base::b64::decode(c.url_safe, Alphabet::UrlSafe);
    ASSERT_TRUE(url_safe) << url_safe.error();
    EXPECT_EQ(*url_safe, Bytes(bytes.begin(), bytes.end()));
  }
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) {
    lengths.push_back(n);
  }
  // Past the decoder's block size, at every remainder.
  for (std::size_t n : {1000u, 4095u, 4096u, 4097u, 100'002u, 100'003u, 100'004u}) {
    lengths.push_back(n);
  }
  // Each length is seeded with itself, so every length gets different bytes. The text size must
  // match encoded_size before decoding is tried; for example, 4 bytes give 8 characters.
  for (const Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(n);
      const Bytes bytes = pseudo_random_bytes(n, n);
      const std::string text = base::b64::encode(bytes, alphabet);
      ASSERT_EQ(text.size(), base::b64::encoded_size(n));
      const auto decoded = base::b64::decode(text, alphabet);
      ASSERT_TRUE(decoded) << decoded.error();
      ASSERT_EQ(*decoded, bytes);
    }
  }
}

TEST(Base64, EncodesInPiecesLikeAtOnce) {
  const Bytes bytes = pseudo_random_bytes(10'000, 7);
  const std::string whole = base::b64::encode(bytes, Alphabet::UrlSafe);
  std::string pieces(base::b64::encoded_size(bytes.size()), '\0');
  const base::ByteView all(bytes);
  std::size_t in = 0;
  std::size_t out = 0;
  // Every piece is a multiple of three bytes, so each encodes to exactly encoded_size(piece)
  // characters with no padding, and the pieces join into the one-shot text. Only the final call,
  // on the remaining 5692 bytes, may pad.
  for (const std::size_t piece : {3u, 300u, 999u, 6u, 3000u}) {
    base::b64::encode_into(all.subspan(in, piece), pieces.data() + out, Alphabet::UrlSafe);
    in += piece;
    out += base::b64::encoded_size(piece);
  }
  base::b64::encode_into(all.subspan(in), pieces.data() + out, Alphabet::UrlSafe);
  EXPECT_EQ(pieces, whole);
}

TEST(Base64, DecodesIntoCallerBuffer) {
  const Bytes bytes = pseudo_random_bytes(5000, 3);
  const std::string text = base::b64::encode(bytes, Alphabet::Standard);
  // decoded_size_max is an upper bound computed from the text length alone. The buffer is cut back
  // to the count that decode_into returns, and the comparison relies on that cut.
  Bytes out(base::b64::decoded_size_max(text.size()));
  const auto written = base::b64::decode_into(text, out.data(), Alphabet::Standard);
  ASSERT_TRUE(written) << written.error();
  out.resize(*written);
  EXPECT_EQ(out, bytes);
}

TEST(Base64, ReportsFirstFaultInOrder) {
  // 32 bytes encode to 44 characters ending in one '='. Taking the first 43 drops that '=', and an
  // appended line feed lands at offset 44.
  const std::string key_text = base::b64::encode(Bytes(32, 0x5a), Alphabet::UrlSafe);
  // The 8000-character texts place faults for the block-wise decoder: one at 3001, an earlier one
  // at 2000, an adjacent one at 3000, and one at 7990 near the end. The case names say which of
  // these share a block, and each expected error names the lowest offset.
  std::string long_text(8000, 'A');
  long_text[3001] = '!';
  std::string two_faults = long_text;
  two_faults[2000] = '*';
  std::string same_block = long_text;
  same_block[3000] = '*';
  std::string late_fault(8000, 'A');
  late_fault[7990] = '.';
  const struct {
    const char* name;
    std::string text;
    Alphabet alphabet;
    std::string error;
  } cases[] = {
      {"key without its '='", key_text.substr(0, 43), Alphabet::UrlSafe, "Invalid padding"},
      {"key with a line feed", key_text + "\n", Alphabet::UrlSafe, "Invalid symbol 10, offset 44."},
      {"'+' in url-safe text", "AA+AAAAA", Alphabet::UrlSafe, "Invalid symbol 43, offset 2."},
      {"'/' in the last quad", "AAAAAA/A", Alphabet::UrlSafe, "Invalid symbol 47, offset 6."},
      {"'-' in standard text", "A-AA", Alphabet::Standard, "Invalid symbol 45, offset 1."},
      {"blank", "AA AAAAA", Alphabet::Standard, "Invalid symbol 32, offset 2."},
      {"high byte",
       "\xff"
       "AAA",
       Alphabet::Standard, "Invalid symbol 255, offset 0."},
      {"lone stray byte named before the body", "A*AA\n", Alphabet::Standard,
       "Invalid symbol 10, offset 4."},
      {"body fault when the lone last byte is a symbol", "A*AAA", Alphabet::Standard,
       "Invalid symbol 42, offset 1."},
      {"padding only", "====", Alphabet::Standard, "Invalid symbol 61, offset 0."},
      {"padding after one symbol", "A===", Alphabet::Standard, "Invalid symbol 61, offset 1."},
      {"padding inside the text", "AA==AAAA", Alphabet::Standard, "Invalid symbol 61, offset 2."},
      {"surplus padding", "AAA==", Alphabet::Standard, "Invalid symbol 61, offset 3."},
      {"symbol after padding", "AA=A", Alphabet::Standard, "Invalid symbol 61, offset 2."},
      {"lone '='", "=", Alphabet::Standard, "Invalid symbol 61, offset 0."},
      {"padding starting a new quad", "AAAA=", Alphabet::Standard, "Invalid symbol 61, offset 4."},
      {"length 1", "A", Alphabet::Standard, "Invalid input length: 1"},
      {"length 5", "AAAAA", Alphabet::Standard, "Invalid input length: 5"},
      {"length 5, stray last byte", "AAAA*", Alphabet::Standard, "Invalid symbol 42, offset 4."},
      {"two symbols unpadded", "AA", Alphabet::Standard, "Invalid padding"},
      {"three symbols, one '=' short", "AAAAAA=", Alphabet::Standard, "Invalid padding"},
      {"stray bits after one byte", "AB==", Alphabet::Standard,
       "Invalid last symbol 66, offset 1."},
      {"stray bits after two bytes", "AAAAAAB=", Alphabet::Standard,
       "Invalid last symbol 66, offset 6."},
      {"fault deep in a long text", long_text, Alphabet::Standard,
       "Invalid symbol 33, offset 3001."},
      {"first of two faults in different blocks", two_faults, Alphabet::Standard,
       "Invalid symbol 42, offset 2000."},
      {"first of two faults in one block", same_block, Alphabet::Standard,
       "Invalid symbol 42, offset 3000."},
      {"fault after the last full block", late_fault, Alphabet::Standard,
       "Invalid symbol 46, offset 7990."},
  };
  // The table fixes an order of checks. A bad symbol is named by its byte value and offset before
  // any padding or length complaint. The exception is a text of length 4k+1 whose last byte is not
  // a symbol: that byte is named first, so "A*AA\n" reports offset 4 while "A*AAA" reports offset
  // 1. A '=' where padding cannot stand counts as a bad symbol, missing '=' gives "Invalid
  // padding", and leftover nonzero bits before the padding give "Invalid last symbol".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.text, c.alphabet), c.error);
  }
}

// Empty input is a success with no bytes, not a length or padding error.
TEST(Base64, EmptyTextDecodesToNothing) {
  const auto decoded = base::b64::decode("", Alphabet::UrlSafe);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

// Every vector kernel must give the scalar code's bytes and error texts, whatever the input: they
// decode only whole blocks of plain symbols and leave every other case to it.

std::string encode_with(base::ByteView bytes, Alphabet alphabet, Kernel kernel) {
  // Sizes the text exactly with encoded_size, because detail::encode_into writes through a bare
  // pointer into the caller's storage.
  std::string text(base::b64::encoded_size(bytes.size()), '\0');
  base::b64::detail::encode_into(bytes, text.data(), alphabet, kernel);
  return text;
}

// The decoded bytes, or the error text after "error: ".
std::string decode_with(std::string_view text, Alphabet alphabet, Kernel kernel) {
  // Returns the decoded bytes as a string, or "error: " followed by the error text. One string
  // comparison thus checks both a kernel's output and its error message against the scalar kernel.
  Bytes out(base::b64::decoded_size_max(text.size()));
  const auto written = base::b64::detail::decode_into(text, out.data(), alphabet, kernel);
  if (!written) {
    return "error: " + written.error();
  }
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written));
}

// Gives the same form of result from the public decode, which chooses its kernel itself.
std::string decode_public(std::string_view text, Alphabet alphabet) {
  const auto decoded = base::b64::decode(text, alphabet);
  return decoded ? std::string(decoded->begin(), decoded->end()) : "error: " + decoded.error();
}

Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

TEST(Base64Kernels, EncodeAndDecodeLikeScalar) {
  // The fixed seed makes the random lengths and bytes repeat from run to run. The lengths cover 0
  // to 300, the neighbours of 1024 and 65536, one million, and 20 random lengths from 300 to
  // 20299.
  std::mt19937_64 rng(20240611);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) {
    lengths.push_back(n);
  }
  for (std::size_t n : {1023u, 1024u, 1025u, 65'535u, 65'536u, 65'537u, 1'000'000u}) {
    lengths.push_back(n);
  }
  for (int k = 0; k < 20; ++k) {
    lengths.push_back(300 + rng() % 20'000);
  }
  for (const Kernel kernel : base::b64::detail::supported_kernels()) {
    SCOPED_TRACE(base::b64::detail::kernel_name(kernel));
    for (const Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (const std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const Bytes bytes = random_bytes(n, rng);
        // The scalar encoding is the reference text. The kernel's encoding and the public encoder
        // must both equal it, and decoding it with the kernel and publicly must both return the
        // original bytes.
        const std::string text = encode_with(bytes, alphabet, Kernel::Scalar);
        ASSERT_EQ(encode_with(bytes, alphabet, kernel), text);
        ASSERT_EQ(base::b64::encode(bytes, alphabet), text);
        ASSERT_EQ(decode_with(text, alphabet, kernel), std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(decode_public(text, alphabet), std::string(bytes.begin(), bytes.end()));
      }
    }
  }
}

// The kernels come from the loader's record of the processor's features; GCC's own probe, which
// the program no longer links, must agree, or a wrong feature name would quietly leave the fast
// kernels unused (or pick one the processor lacks).
TEST(Base64Kernels, SupportedKernelsMatchTheProcessor) {
  // Scalar is always expected first. avx2 is expected only if the processor has it, and avx512vbmi
  // only on top of avx2 with avx512f, avx512bw and avx512vbmi all present, in the order
  // supported_kernels must return them. Other platforms expect scalar alone.
  std::vector<std::string_view> expected = {"scalar"};
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    expected.push_back("avx2");
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
      expected.push_back("avx512vbmi");
    }
  }
#endif
  std::vector<std::string_view> supported;
  for (const Kernel kernel : base::b64::detail::supported_kernels()) {
    supported.push_back(base::b64::detail::kernel_name(kernel));
  }
  EXPECT_EQ(supported, expected);
}

TEST(Base64Kernels, NameEveryBadByteWhereverItIs) {
  // A bad byte at each position of a text long enough for every kernel's blocks, the last quad
  // included; a second one later must not win.
  const std::string text = base::b64::encode(pseudo_random_bytes(300, 1), Alphabet::Standard);
  // 300 bytes encode to 400 characters with no padding, since 300 is a multiple of three.
  ASSERT_EQ(text.size(), 400u);
  for (const Kernel kernel : base::b64::detail::supported_kernels()) {
    SCOPED_TRACE(base::b64::detail::kernel_name(kernel));
    for (std::size_t p = 0; p < text.size(); ++p) {
      SCOPED_TRACE(p);
      // Every bad byte here is outside the standard alphabet, '-' included. The cast names each
      // byte by its unsigned value, so '\xff' must be reported as 255.
      for (const char bad : {'*', '-', '\x80', '\xff', '\0'}) {
        std::string faulty = text;
        faulty[p] = bad;
        // Puts a second fault at the last position, except when p is itself the last position. The
        // error must still name p, the earlier fault.
        if (p + 1 < faulty.size()) {
          faulty.back() = '!';
        }
        EXPECT_EQ(decode_with(faulty, Alphabet::Standard, kernel),
                  "error: Invalid symbol " + std::to_string(static_cast<std::uint8_t>(bad)) +
                      ", offset " + std::to_string(p) + ".");
      }
    }
  }
}

TEST(Base64Kernels, ReportFaultsLikeScalar) {
  std::mt19937_64 rng(77);
  const std::string others = "=*!-_+/ \n\r\t.\0\x7f\x80\xc3\xff";
  // Some replacement characters, such as '=', '-', '_', '+' and '/', are valid in one alphabet or
  // at some positions, so not every trial is faulty; hence the count checked at the end.
  const auto any = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t faults = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const Alphabet alphabet = trial % 2 == 0 ? Alphabet::Standard : Alphabet::UrlSafe;
    // One third of the trials use under 40 bytes, where padding and the last quad dominate; the
    // rest use up to 2999 bytes.
    const std::size_t n = trial % 3 == 0 ? any(40) : any(3000);
    std::string text = base::b64::encode(random_bytes(n, rng), alphabet);
    switch (trial % 6) {
      case 0:  // one bad byte anywhere, or two
      case 1:
        // When trial % 6 is 0 the trial is even, so one byte changes; when it is 1 the trial is
        // odd, so two bytes change. A changed byte may land on a valid symbol and leave the text
        // valid.
        for (int k = 0; k <= trial % 2 && !text.empty(); ++k) {
          text[any(text.size())] = others[any(others.size())];
        }
        break;
      case 2:  // padding too short, too long, or a stray character appended
        if (!text.empty() && text.back() == '=') {
          text.pop_back();
        } else {
          text += others[any(others.size())];
        }
        break;
      case 3:  // truncated anywhere
        // The new length ranges from 0 to the full size, so a "truncation" can also leave the text
        // whole.
        text.resize(any(text.size() + 1));
        break;
      case 4:  // stray bits: the symbol before the padding changed
        if (const auto pad = text.find('='); pad != std::string::npos) {
          // Copies a random earlier symbol into the one before the first '=', which usually leaves
          // stray low bits. Texts without padding get an arbitrary symbol copied over another
          // instead.
          text[pad - 1] = text[any(pad)];
        } else if (!text.empty()) {
          text[any(text.size())] = text[any(text.size())];
        }
        break;
      default:  // padding inside the text
        if (text.size() >= 8) {
          // Picks any quad but the last, then offset 2 or 3 within it. At offset 2 it inserts
          // "==", at offset 3 a single '=', so the quad looks padded but text follows it. For an
          // 8-character text the quad index is always 0, so the insertion point is 2 or 3.
          const std::size_t at = any(text.size() / 4 - 1) * 4 + 2 + any(2);
          text.insert(at, at % 4 == 2 ? "==" : "=");
        }
        break;
    }
    // The scalar decode of the same text is the expected result, both for the public decoder and
    // for every kernel.
    const std::string expected = decode_with(text, alphabet, Kernel::Scalar);
    faults += expected.starts_with("error: ") ? 1 : 0;
    EXPECT_EQ(decode_public(text, alphabet), expected);
    for (const Kernel kernel : base::b64::detail::supported_kernels()) {
      SCOPED_TRACE(base::b64::detail::kernel_name(kernel));
      SCOPED_TRACE(trial);
      EXPECT_EQ(decode_with(text, alphabet, kernel), expected);
    }
  }
  // Most of the texts must indeed be faulty, or the comparison shows little.
  EXPECT_GT(faults, 2000u);
}

}  // namespace
