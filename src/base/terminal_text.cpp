#include "base/terminal_text.hpp"

#include <cstdint>

namespace base::terminal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view prefix, std::uint8_t b) {
  out += prefix;
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0x0f];
}

// The length of the well-formed UTF-8 character at the start of `s` (not empty, first byte at
// least 0x80), or 0 when it does not start one. Overlong forms, surrogates and values past
// U+10FFFF are not well formed.
std::size_t character_at(std::string_view s) {
  const auto at = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = at(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the second byte's range, narrowed for some leads
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(k) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string visible(std::string_view text, TextShape shape) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      const bool kept_break = shape == TextShape::Message && (b == '\n' || b == '\t');
      if ((b < 0x20 && !kept_break) || b == 0x7f) {
        append_hex(out, "\\x", b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t length = character_at(text.substr(i));
    if (length == 0) {
      append_hex(out, "\\x", b);
      ++i;
      continue;
    }
    const auto second = static_cast<std::uint8_t>(text[i + 1]);
    if (b == 0xc2 && second <= 0x9f) {
      append_hex(out, "\\u00", second);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string shorten_quote(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) {
    return std::string(body);
  }
  std::size_t cut = limit;
  // Back to the start of the character the limit falls in: at most three continuation bytes.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<std::uint8_t>(body[cut]) & 0xc0) == 0x80; ++k) {
    --cut;
  }
  return std::string(body.substr(0, cut)) + "... (" + std::to_string(body.size()) +
         " bytes in all)";
}

}  // namespace base::terminal
