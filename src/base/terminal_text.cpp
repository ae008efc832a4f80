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

// "\u" and four lowercase hex digits: the form JSON reads, and that a person reads as a code point.
void append_code_point(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHexDigits[(cp >> shift) & 0x0f];
  }
}

// The code point of one well-formed character of two to four bytes.
std::uint32_t decode(std::string_view character) {
  const auto lead = static_cast<std::uint8_t>(character[0]);
  std::uint32_t cp = character.size() == 2   ? lead & 0x1fu
                     : character.size() == 3 ? lead & 0x0fu
                                             : lead & 0x07u;
  for (std::size_t k = 1; k < character.size(); ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(character[k]) & 0x3fu);
  }
  return cp;
}

// Characters a terminal does not show as themselves: C1 controls, which it may obey, and the
// format characters that reorder or hide text, so that what is read is not what is there.
bool is_hidden(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x61c ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || cp == 0x2060 ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// The one scan behind every form: `on_ascii` writes each ASCII byte as the form wants it; the
// rest is the same for all of them.
template <class OnAscii>
std::string render(std::string_view text, OnAscii on_ascii) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      on_ascii(out, b);
      ++i;
      continue;
    }
    const std::size_t length = utf8::character_length(text.substr(i));
    if (length == 0) {
      append_hex(out, "\\x", b);
      ++i;
      continue;
    }
    const std::uint32_t cp = decode(text.substr(i, length));
    if (is_hidden(cp)) {
      append_code_point(out, cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// A control byte as `\xHH`, anything else as itself.
void ascii_shown(std::string& out, std::uint8_t b) {
  if (b < 0x20 || b == 0x7f) {
    append_hex(out, "\\x", b);
  } else {
    out += static_cast<char>(b);
  }
}

}  // namespace

std::string visible(std::string_view text, TextShape shape) {
  if (shape == TextShape::SingleLine) {
    return render(text, ascii_shown);
  }
  return render(text, [](std::string& out, std::uint8_t b) {
    if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
    } else {
      ascii_shown(out, b);
    }
  });
}

std::string visible_indented(std::string_view text, std::size_t indent) {
  return render(text, [indent](std::string& out, std::uint8_t b) {
    if (b == '\n') {
      out += '\n';
      out.append(indent, ' ');
    } else if (b == '\t') {
      out += '\t';
    } else {
      ascii_shown(out, b);
    }
  });
}

std::string json_for_terminal(std::string_view json_text) {
  // The writer has escaped every C0 control inside strings; the line feeds and blanks left are
  // the layout's. DEL it leaves as it is, and JSON can say it as an escape.
  return render(json_text, [](std::string& out, std::uint8_t b) {
    if (b == 0x7f) {
      append_code_point(out, b);
    } else {
      out += static_cast<char>(b);
    }
  });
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
