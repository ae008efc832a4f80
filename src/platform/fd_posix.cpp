/*
 * Wraps the POSIX descriptor calls, retrying each one that a signal interrupts with EINTR;
 * read_full and write_all loop until the whole buffer is done. Fd closes what it owns unless
 * release() handed it on. When a writer is required, open_for_reading opens a named pipe without
 * waiting. The PipeProbe returned with it makes the first read decide whether a writer is there,
 * then switches the descriptor to blocking reads.
 */
#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace platform::posix {

// A negative value means the open failed or the descriptor was released, so nothing is closed.
Fd::~Fd() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retrying(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read_retrying(int fd, void* out, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Stops short only at the end of the file: asking 10 bytes of a 6-byte file reads 6, then 0, and
// gives 6. An error midway loses the count already read.
base::Result<std::size_t, std::string> read_full(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = read_retrying(fd, bytes + used, size - used);
    if (n < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  return used;
}

// write may take fewer bytes than offered, so the rest is sent again from where it stopped.
base::Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::unexpected(describe_os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int fsync_retrying(int fd) {
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

base::Result<void, std::string> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Keeps every other status flag. A failed F_GETFL skips the set and reports its own errno.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

base::Result<std::size_t, std::string> PipeProbe::read_some(int fd, void* out, std::size_t size) {
  // A read of nothing would look like the end of the pipe.
  if (m_pending && size > 0) {
    m_pending = false;
    // On a pipe opened with O_NONBLOCK, 0 means no writer holds it open. EAGAIN means a writer is
    // there but has sent nothing yet.
    const ssize_t n = read_retrying(fd, out, size);
    if (n == 0) {
      return base::unexpected(std::string(kPipeHasNoWriter));
    }
    if (n < 0 && errno != EAGAIN) {
      return base::unexpected(describe_os_error(errno));
    }
    // From here on a writer is there: wait for what it sends, up to its end.
    if (auto blocking = set_blocking(fd); !blocking) {
      return base::unexpected(std::move(blocking).error());
    }
    // After EAGAIN nothing was read, so the blocking read below waits for the writer's first
    // bytes.
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
  }
  const ssize_t n = read_retrying(fd, out, size);
  if (n < 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t, std::string> PipeProbe::read_full(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t used = 0;
  while (used < size) {
    // Goes through read_some so that the first piece runs the probe.
    auto n = read_some(fd, bytes + used, size - used);
    if (!n) {
      return base::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      break;
    }
    used += *n;
  }
  return used;
}

base::Result<OpenForReading, std::string> open_for_reading(const std::string& path,
                                                           PipeWriter pipe) {
  if (pipe == PipeWriter::Await) {
    // A blocking open, which for a named pipe waits until a writer opens it.
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    return OpenForReading{fd, PipeProbe(false)};
  }
  // Opening a named pipe for reading waits for a writer unless the open is non-blocking.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // If the open failed, fstat is skipped and the open's errno is described. Fd closes the
  // descriptor on every early return.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (S_ISFIFO(st.st_mode)) {
    return OpenForReading{fd.release(), PipeProbe(true)};
  }
  // A terminal or other device is read as if opened the ordinary way.
  if (auto blocking = set_blocking(fd.get()); !blocking) {
    return base::unexpected(std::move(blocking).error());
  }
  return OpenForReading{fd.release(), PipeProbe(false)};
}

}  // namespace platform::posix
