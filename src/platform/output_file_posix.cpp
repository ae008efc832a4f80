#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"

namespace platform {

base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data) {
  // The C string would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(std::string("file name contains a NUL byte"));
  }
  // O_NONBLOCK: a FIFO planted under the name must not stall the caller on open.
  posix::Fd file(posix::open_retrying(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return base::unexpected(describe_os_error(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::unexpected(std::string("not a regular file"));
  }
  auto written = posix::write_all(file.get(), base::as_text(data));
  if (!written) {
    return written;
  }
  // A failed close can be the first report of a failed write: it is checked, not left to Fd.
  if (::close(file.release()) != 0 && errno != EINTR) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

}  // namespace platform
