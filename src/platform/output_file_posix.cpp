#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/try.hpp"
#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"
#include "platform/pending_file_posix.hpp"

namespace platform {

base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data) {
  // The C string would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(std::string("file name contains a NUL byte"));
  }
  // The rename below would replace a link or a special file as it replaces a file; what the
  // name stands for is refused first, in the words an open of it would have used.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return base::unexpected(describe_os_error(ELOOP));
    }
    if (S_ISDIR(st.st_mode)) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO nobody reads fails to open at once (O_NONBLOCK); one that opens is refused all
      // the same.
      const posix::Fd special(
          posix::open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!special.valid()) {
        return base::unexpected(describe_os_error(errno));
      }
      return base::unexpected(std::string("not a regular file"));
    }
  } else if (errno != ENOENT) {
    return base::unexpected(describe_os_error(errno));
  }
  TRY_ASSIGN(posix::PendingFile file, posix::PendingFile::create(path, 0600));
  TRY(posix::write_all(file.fd(), base::as_text(data)));
  return file.commit(posix::PendingSync::Yes);
}

}  // namespace platform
