#include "base/hex.hpp"

#include <array>
#include <cstdint>

namespace base::hex {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::uint8_t kNotADigit = 0xff;

constexpr std::array<std::array<char, 2>, 256> make_pairs() {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t i = 0; i < 256; ++i) {
    pairs[i] = {kDigits[i >> 4], kDigits[i & 0x0f]};
  }
  return pairs;
}

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) {
    v = kNotADigit;
  }
  for (std::uint8_t i = 0; i < 10; ++i) {
    values['0' + i] = i;
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::uint8_t>(10 + i);
    values['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return values;
}

constexpr auto kPairs = make_pairs();
constexpr auto kValues = make_values();

// Whether U+0000..U+00FF has no visible form of its own: the C0 and C1 controls, DEL, the
// no-break space and the soft hyphen.
bool is_unprintable(std::uint8_t b) {
  return b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad;
}

// The byte read as the Latin-1 character of the same number, quoted and escaped; users know this
// form from other hex tools' messages.
std::string quoted_char(std::uint8_t b) {
  switch (b) {
    case '\0':
      return R"('\0')";
    case '\t':
      return R"('\t')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  if (is_unprintable(b)) {
    std::string digits;
    if (b >= 0x10) {
      digits += kDigits[b >> 4];
    }
    digits += kDigits[b & 0x0f];
    return "'\\u{" + digits + "}'";
  }
  if (b < 0x80) {
    return std::string{'\'', static_cast<char>(b), '\''};
  }
  return std::string{'\'', static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f)),
                     '\''};
}

}  // namespace

std::string encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (const std::uint8_t b : bytes) {
    *o++ = kPairs[b][0];
    *o++ = kPairs[b][1];
  }
  return out;
}

Result<Bytes, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return unexpected(std::string("Odd number of digits"));
  }
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t hi = kValues[static_cast<std::uint8_t>(text[i])];
    const std::uint8_t lo = kValues[static_cast<std::uint8_t>(text[i + 1])];
    if (hi == kNotADigit || lo == kNotADigit) {
      // The text may be a key: don't leave its decoded part behind in freed memory.
      volatile std::uint8_t* p = out.data();
      for (std::size_t k = 0; k < i / 2; ++k) {
        p[k] = 0;
      }
      const std::size_t bad = hi == kNotADigit ? i : i + 1;
      return unexpected("Invalid character " + quoted_char(static_cast<std::uint8_t>(text[bad])) +
                        " at position " + std::to_string(bad));
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace base::hex
