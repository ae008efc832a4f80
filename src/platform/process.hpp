#pragma once

// The start of the process: its arguments and its standard streams, made what the rest of the
// program expects on every system.

#include <string>
#include <vector>

namespace platform {

/// Readies the process before anything is read or written. On POSIX a write to a closed pipe
/// then fails with an error the program reports instead of ending the process; on Windows the
/// standard streams carry bytes unchanged (text mode would turn each line feed into CR LF).
void prepare_process();

/// The command-line arguments as UTF-8, the program's name first. POSIX gives them as they are;
/// Windows rebuilds them from the wide command line, since the narrow `argv` holds them in the
/// ANSI code page, where other characters are lost.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace platform
