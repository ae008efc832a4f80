#pragma once

// The start of the process: its arguments and its standard streams, made what the rest of the
// program expects on every system.

#include <string>
#include <vector>

namespace platform {

/// Readies the process before anything is read or written. On POSIX a write to a closed pipe
/// then fails with an error the program reports instead of ending the process; on Windows the
/// standard streams carry bytes unchanged (text mode would turn each line feed into CR LF).
/// The process never leaves a memory image with its keys behind: on POSIX core dumps are turned
/// off (a zero core size, and on Linux a process that cannot be dumped or attached to by other
/// processes of the same user); on Windows a crash ends the process without the error dialog
/// or a report to Windows Error Reporting, which would keep a dump of its memory.
void prepare_process();

/// The command-line arguments as UTF-8, the program's name first. POSIX gives them as they are;
/// Windows rebuilds them from the wide command line, since the narrow `argv` holds them in the
/// ANSI code page, where other characters are lost.
std::vector<std::string> utf8_arguments(int argc, char** argv);

/// Overwrites argument `index` of `argv` (as main received it) with zero bytes where the system
/// shows other local users the process's own copy of its arguments (Linux: /proc/PID/cmdline),
/// so that a secret value is readable there only from the start of the process until this call.
/// Does nothing elsewhere, and for an index out of range.
void hide_argument(int argc, char** argv, int index);

}  // namespace platform
