#pragma once

// File descriptors on POSIX systems: one owner type and the retry loops that every reader and
// writer of the platform layer needs (a signal may interrupt any of these calls).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/fs.hpp"

namespace platform::posix {

/// Owns a descriptor and closes it when it goes away.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  /// Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

/// open(2), retried after an interruption; -1 with errno set on failure.
int open_retrying(const char* path, int flags, mode_t mode = 0);
/// openat(2), retried after an interruption; -1 with errno set on failure.
int openat_retrying(int dir_fd, const char* path, int flags, mode_t mode = 0);
/// One read(2), retried after an interruption.
ssize_t read_retrying(int fd, void* out, std::size_t size);
/// Reads until `size` bytes are in or the end of the file; gives the count. Fails with the
/// system's description.
base::Result<std::size_t, std::string> read_full(int fd, void* out, std::size_t size);
/// Writes every byte. Fails with the system's description.
base::Result<void, std::string> write_all(int fd, std::string_view bytes);
/// fsync(2), retried after an interruption; 0 or -1 with errno set.
int fsync_retrying(int fd);

/// Clears O_NONBLOCK. Fails with the system's description.
base::Result<void, std::string> set_blocking(int fd);

/// The description of a named pipe that gives nothing because no process writes to it.
inline constexpr std::string_view kPipeHasNoWriter = "pipe has no writer";

/// Reads from a descriptor opened with O_NONBLOCK so that a named pipe's writer was not waited
/// for. The first read of a pipe tells whether a writer is there: at its end before anything
/// came, it fails with kPipeHasNoWriter; otherwise the descriptor is made blocking and reads
/// wait for what the writer sends, up to its end. Other files are read as they are.
class PipeProbe {
 public:
  /// `probe` is whether `fd` is a pipe opened without waiting.
  explicit PipeProbe(bool probe) : m_pending(probe) {}
  /// One read(2), as read_retrying, of at most `size` bytes; 0 at the end.
  base::Result<std::size_t, std::string> read_some(int fd, void* out, std::size_t size);
  /// Reads until `size` bytes are in or the end, as read_full.
  base::Result<std::size_t, std::string> read_full(int fd, void* out, std::size_t size);

 private:
  bool m_pending;
};

/// A descriptor open for reading and the way to read it.
struct OpenForReading {
  int fd;
  PipeProbe probe;
};

/// Opens `path` for reading. With PipeWriter::Require a named pipe is opened without waiting
/// for a writer, and the probe finds out at the first read whether one is there. Fails with the
/// system's description.
base::Result<OpenForReading, std::string> open_for_reading(const std::string& path,
                                                           PipeWriter pipe);

}  // namespace platform::posix
