#pragma once

// Reading a small text file named by the user without trusting what the name stands for: a named
// pipe nobody writes to must not hold the program forever, nor a device that never ends fill its
// memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/result.hpp"

namespace platform {

/// Reads the whole of a regular file or of a pipe that a process is writing to, as UTF-8 text of
/// at most `limit` bytes. Never waits for a writer to appear. Fails with "pipe has no writer" for
/// a pipe that gives nothing because no process writes to it, "not a regular file or pipe" for a
/// device, "too large (more than N bytes)" past the limit, kNotUtf8, or the system's description.
base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit);

/// A file found larger than the limit of read_file_limited.
struct TooLarge {
  std::uint64_t size;  // its size in bytes; when not exact, a lower bound
  bool exact;          // false for a device, which was read only up to the limit plus one byte
};

/// Why read_file_limited failed: the system's description (or "pipe has no writer"), or the
/// file's size when it is over the limit.
using LimitedReadError = std::variant<std::string, TooLarge>;

/// Reads the whole of the file `path` as bytes when it holds at most `limit` bytes, in memory of
/// at most `limit` + 1 bytes. A regular file's size is checked before anything is read (a file
/// over the limit is refused at once with its exact size, however large or sparse it is), and no
/// more than `limit` + 1 bytes are read from it. A named pipe is never waited for: one that no
/// process writes to fails with "pipe has no writer"; one with a writer is read to its end, and
/// past the limit its further bytes are only counted, to give the exact size. A device is read
/// up to `limit` + 1 bytes (TooLarge with `exact` false). A directory fails with the system's
/// description, as every other failure does.
base::Result<std::string, LimitedReadError> read_file_limited(const std::string& path,
                                                              std::size_t limit);

}  // namespace platform
