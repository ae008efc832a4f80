#pragma once

// File descriptors on POSIX systems: one owner type and the retry loops that every reader and
// writer of the platform layer needs (a signal may interrupt any of these calls).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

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
/// One read(2), retried after an interruption.
ssize_t read_retrying(int fd, void* out, std::size_t size);
/// Reads until `size` bytes are in or the end of the file; gives the count. Fails with the
/// system's description.
base::Result<std::size_t, std::string> read_full(int fd, void* out, std::size_t size);
/// Writes every byte. Fails with the system's description.
base::Result<void, std::string> write_all(int fd, std::string_view bytes);
/// fsync(2), retried after an interruption; 0 or -1 with errno set.
int fsync_retrying(int fd);

}  // namespace platform::posix
