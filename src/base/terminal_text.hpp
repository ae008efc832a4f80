#pragma once

// Text from outside (room messages, received file names, server replies and identifiers) made
// safe to show on a terminal, where control characters would be obeyed rather than shown: an
// escape sequence can clear the screen, retitle the window, write to the clipboard or make the
// terminal type into the program's input, and a line feed in a name can fake a line of output.
//
// The notation, one for the whole program: every C0 control byte (0x00 to 0x1F, ESC among them)
// and DEL (0x7F) is written as `\xHH`, two lowercase hex digits; every C1 control character
// (U+0080 to U+009F, in UTF-8 C2 80 to C2 9F) as `\u00HH`; every byte that is not part of
// well-formed UTF-8 as `\xHH`. Message text keeps its line feeds and tabs. Everything else,
// the backslash included, passes unchanged, so the result is shown the same way a second time.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::terminal {

/// What the shown text is.
enum class TextShape {
  Message,     // message text: line feeds and tabs are kept
  SingleLine,  // a name, an identifier or a quoted server reply: they are escaped too
};

/// `text` with its control characters and ill-formed bytes made visible as described above. The
/// result is well-formed UTF-8 with no control character other than a line feed or tab (and those
/// only for TextShape::Message).
std::string visible(std::string_view text, TextShape shape);

/// How much of a server's reply an error message quotes.
inline constexpr std::size_t kQuoteLimit = 4096;

/// `body` unchanged when it is at most `limit` bytes long; otherwise its first `limit` bytes, cut
/// back so as not to split a UTF-8 character, followed by "... (N bytes in all)" with N the
/// length of the whole body.
std::string shorten_quote(std::string_view body, std::size_t limit = kQuoteLimit);

}  // namespace base::terminal
