#pragma once

// Reading a small text file named by the user without trusting what the name stands for: a named
// pipe nobody writes to must not hold the program forever, nor a device that never ends fill its
// memory.

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace platform {

/// Reads the whole of a regular file or of a pipe that a process is writing to, as UTF-8 text of
/// at most `limit` bytes. Never waits for a writer to appear. Fails with "pipe has no writer" for
/// a pipe that gives nothing because no process writes to it, "not a regular file or pipe" for a
/// device, "too large (more than N bytes)" past the limit, kNotUtf8, or the system's description.
base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit);

}  // namespace platform
