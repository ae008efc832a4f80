#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace platform::posix {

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

ssize_t read_retrying(int fd, void* out, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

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

}  // namespace platform::posix
