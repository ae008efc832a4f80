#pragma once

// Whether output goes to a person's terminal, where outside text must have its control
// characters made visible (base/terminal_text.hpp), or to a pipe or file, which get the bytes as
// they are.

namespace platform {

enum class StdStream { Out, Err };

/// True when the stream is a terminal (a console on Windows).
bool is_terminal(StdStream stream);

}  // namespace platform
