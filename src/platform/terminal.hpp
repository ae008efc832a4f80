#pragma once

// Whether output goes to a person's terminal, where outside text must have its control
// characters made visible (base/terminal_text.hpp), or to a pipe or file, which get the bytes as
// they are.

namespace platform {

enum class StdStream { In, Out, Err };

/// True when the stream is a terminal (a console on Windows).
bool is_terminal(StdStream stream);

/// The keys that end what is typed at the terminal: "Ctrl+D", or on Windows "Ctrl+Z, then Enter".
extern const char* const kEndOfInputKeys;

}  // namespace platform
