// The terminal notation on arbitrary bytes, in both shapes: the result is well-formed UTF-8
// holding no control character (C0, DEL, C1), bidi control or invisible format character but the
// line feeds and tabs that message text keeps, shown again it stays the same, and text that
// needed nothing passes unchanged. Indented message text is the same text with the indent after
// each line feed. JSON for a terminal holds none of those characters either and, when the input
// is JSON, reads back as the same value. The cut of a quoted body stays within its limit plus
// the note and never splits a character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/terminal_text.hpp"
#include "base/utf8.hpp"

namespace {

using base::terminal::TextShape;

// Written out here rather than shared with the renderer, so that a slip in one shows.
bool is_hidden(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x61c ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || cp == 0x2060 ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// Whether `text` holds DEL or a character a terminal would obey or hide beyond C0, or a C0
// control not in `kept`. Ill-formed bytes are passed over.
bool holds_controls(std::string_view text, std::string_view kept) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::utf8::character_length(text.substr(i));
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = n <= 1 ? lead : n == 2 ? lead & 0x1fu : n == 3 ? lead & 0x0fu : lead & 0x07u;
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3fu);
    }
    const bool c0 = cp < 0x20 && n == 1;
    if ((c0 && kept.find(static_cast<char>(cp)) == std::string_view::npos) ||
        (n == 1 && cp == 0x7f) || (n > 1 && is_hidden(cp))) {
      return true;
    }
    i += n == 0 ? 1 : n;
  }
  return false;
}

std::string_view kept_by(TextShape shape) {
  return shape == TextShape::Message ? "\n\t" : "";
}

// JSON on a terminal passes C0 through: the writer has escaped it in strings, and outside them
// it is the layout's.
const std::string kAllC0 = [] {
  std::string all;
  for (char c = 0; c < 0x20; ++c) {
    all.push_back(c);
  }
  return all;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = base::utf8::is_valid(text);
  for (const TextShape shape : {TextShape::Message, TextShape::SingleLine}) {
    const std::string shown = base::terminal::visible(text, shape);
    if (!base::utf8::is_valid(shown) || holds_controls(shown, kept_by(shape))) {
      std::abort();
    }
    if (base::terminal::visible(shown, shape) != shown) {
      std::abort();
    }
    if (valid && !holds_controls(text, kept_by(shape)) && shown != text) {
      std::abort();
    }
  }

  const std::size_t indent = size == 0 ? 0 : data[0] % 20;
  const std::string indented = base::terminal::visible_indented(text, indent);
  std::string unindented;
  for (std::size_t i = 0; i < indented.size(); ++i) {
    unindented.push_back(indented[i]);
    if (indented[i] == '\n') {
      if (indented.compare(i + 1, indent, std::string(indent, ' ')) != 0) {
        std::abort();
      }
      i += indent;
    }
  }
  if (unindented != base::terminal::visible(text, TextShape::Message)) {
    std::abort();
  }

  const std::string json = base::terminal::json_for_terminal(text);
  if (!base::utf8::is_valid(json) || holds_controls(json, kAllC0)) {
    std::abort();
  }
  if (valid) {
    auto before = base::json::parse(text, base::json::Utf8::Check);
    if (before) {
      auto after = base::json::parse(json, base::json::Utf8::Check);
      if (!after || !(*before == *after)) {
        std::abort();
      }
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
