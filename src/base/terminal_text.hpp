#pragma once

// Text from outside (room messages, received file names, server replies and identifiers, opened
// content) made safe to show on a terminal, where control characters would be obeyed rather than
// shown: an escape sequence can clear the screen, retitle the window, write to the clipboard or
// make the terminal type into the program's input, a line feed in a name can fake a line of
// output, and a bidi override can make "invoice<U+202E>txt.exe" read as a text file.
//
// The notation, one for the whole program: every C0 control byte (0x00 to 0x1F, ESC among them)
// and DEL (0x7F) is written as `\xHH`, two lowercase hex digits; every C1 control character
// (U+0080 to U+009F) as `\u00HH`; every bidi control (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) and invisible format character (U+00AD, U+200B to U+200D, U+2060, U+FEFF)
// as `\uHHHH`, four lowercase hex digits; every byte that is not part of well-formed UTF-8 as
// `\xHH`. Message text keeps its line feeds and tabs. Everything else, the backslash included,
// passes unchanged, so the result is shown the same way a second time.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::terminal {

/// What the shown text is.
enum class TextShape {
  Message,     // message text or content: line feeds and tabs are kept
  SingleLine,  // a name, an identifier or a quoted server reply: they are escaped too
};

/// `text` (any bytes) with its control, bidi and invisible characters and ill-formed bytes made
/// visible as described above. The result is well-formed UTF-8 with no such character other than
/// a line feed or tab (and those only for TextShape::Message).
std::string visible(std::string_view text, TextShape shape);

/// Message text as visible() shows it, with `indent` spaces after every line feed it keeps: the
/// further lines of a message sit under its first line's text, so none of them can pass for a
/// line of its own.
std::string visible_indented(std::string_view text, std::size_t indent);

/// A JSON text (our writer's output) for a terminal: every C1 control, DEL, bidi control and
/// invisible format character in it is written as a `\u00hh` or `\uhhhh` escape, which only a
/// string can hold, so it reads back as the same JSON value. A byte outside well-formed UTF-8,
/// which no escape can stand for, is shown as `\xHH`.
std::string json_for_terminal(std::string_view json_text);

/// How much of a server's reply an error message quotes.
inline constexpr std::size_t kQuoteLimit = 4096;

/// `body` unchanged when it is at most `limit` bytes long; otherwise its first `limit` bytes, cut
/// back so as not to split a UTF-8 character, followed by "... (N bytes in all)" with N the
/// length of the whole body.
std::string shorten_quote(std::string_view body, std::size_t limit = kQuoteLimit);

}  // namespace base::terminal
