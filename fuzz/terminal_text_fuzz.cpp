// The terminal notation on arbitrary bytes, in both shapes: the result is well-formed UTF-8
// holding no control character (C0, DEL, C1) but the line feeds and tabs that message text
// keeps, shown again it stays the same, and text that needed nothing passes unchanged. The cut
// of a quoted body stays within its limit plus the note and never splits a character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/terminal_text.hpp"
#include "base/utf8.hpp"

namespace {

using base::terminal::TextShape;

bool holds_controls(std::string_view text, TextShape shape) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    const bool kept = shape == TextShape::Message && (b == '\n' || b == '\t');
    if ((b < 0x20 && !kept) || b == 0x7f) {
      return true;
    }
    if (b == 0xc2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const TextShape shape : {TextShape::Message, TextShape::SingleLine}) {
    const std::string shown = base::terminal::visible(text, shape);
    if (!base::utf8::is_valid(shown) || holds_controls(shown, shape)) {
      std::abort();
    }
    if (base::terminal::visible(shown, shape) != shown) {
      std::abort();
    }
    if (base::utf8::is_valid(text) && !holds_controls(text, shape) && shown != text) {
      std::abort();
    }
  }
  // A small limit, so that short inputs are cut too.
  const std::size_t limit = size == 0 ? 0 : data[0] % 64;
  const std::string quoted = base::terminal::shorten_quote(text, limit);
  if (size <= limit) {
    if (quoted != text) {
      std::abort();
    }
  } else {
    const std::string note = "... (" + std::to_string(size) + " bytes in all)";
    const std::size_t kept = quoted.size() - note.size();
    if (quoted.size() < note.size() || quoted.compare(kept, note.size(), note) != 0 ||
        kept > limit || text.substr(0, kept) != std::string_view(quoted).substr(0, kept) ||
        (base::utf8::is_valid(text) && !base::utf8::is_valid(quoted))) {
      std::abort();
    }
  }
  return 0;
}
