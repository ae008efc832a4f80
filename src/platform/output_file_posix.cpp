#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/output_file.hpp"

namespace platform {

base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data) {
  // The C string would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(std::string("file name contains a NUL byte"));
  }
  // O_NONBLOCK: a FIFO planted under the name must not stall the caller on open.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::unexpected(describe_os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::unexpected(describe_os_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::unexpected(std::string("not a regular file"));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int e = errno;
      ::close(fd);
      return base::unexpected(describe_os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

}  // namespace platform
