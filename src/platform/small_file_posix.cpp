#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/try.hpp"
#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/small_file.hpp"

namespace platform {
namespace {

using posix::Fd;

base::Result<void, std::string> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

}  // namespace

base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit) {
  // Opening a named pipe for reading waits for a writer unless the open is non-blocking.
  const Fd fd(posix::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return base::unexpected(describe_os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::unexpected(describe_os_error(EISDIR));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return base::unexpected(portable::too_large(limit));
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }

  // A pipe's first read does not wait: one at its end before anything was written has no
  // writer, and an empty room file is not what the user meant either.
  bool probe_pipe = S_ISFIFO(st.st_mode);
  const auto read_some = [&](char* into,
                             std::size_t room) -> base::Result<std::size_t, std::string> {
    if (probe_pipe) {
      probe_pipe = false;
      const ssize_t n = posix::read_retrying(fd.get(), into, room);
      if (n == 0) {
        return base::unexpected(std::string("pipe has no writer"));
      }
      if (n < 0 && errno != EAGAIN) {
        return base::unexpected(describe_os_error(errno));
      }
      // From here on a writer is there: wait for what it sends, up to its end.
      TRY(set_blocking(fd.get()));
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
    }
    const ssize_t n = posix::read_retrying(fd.get(), into, room);
    if (n < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    return static_cast<std::size_t>(n);
  };
  return portable::read_bounded_text(
      S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 4096, limit, read_some);
}

}  // namespace platform
