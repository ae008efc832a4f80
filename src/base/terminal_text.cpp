#include "base/terminal_text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace base::terminal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view prefix, std::uint8_t b) {
  out += prefix;
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0x0f];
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
    const std::size_t length = utf8::character_length(text.substr(i));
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
