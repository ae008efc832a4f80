#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/try.hpp"
#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"
#include "platform/pending_file_posix.hpp"

namespace platform {

namespace {

constexpr std::intptr_t kClosed = -1;

// write_file_no_follow for `path` taken relative to the open directory `dir` (or AT_FDCWD).
base::Result<void, std::string> write_no_follow_at(int dir, const std::string& path,
                                                   base::ByteView data) {
  // The C string would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(std::string("file name contains a NUL byte"));
  }
  // The rename below would replace a link or a special file as it replaces a file; what the
  // name stands for is refused first, in the words an open of it would have used.
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return base::unexpected(describe_os_error(ELOOP));
    }
    if (S_ISDIR(st.st_mode)) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO nobody reads fails to open at once (O_NONBLOCK); one that opens is refused all
      // the same.
      const posix::Fd special(posix::openat_retrying(
          dir, path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!special.valid()) {
        return base::unexpected(describe_os_error(errno));
      }
      return base::unexpected(std::string("not a regular file"));
    }
  } else if (errno != ENOENT) {
    return base::unexpected(describe_os_error(errno));
  }
  TRY_ASSIGN(posix::PendingFile file,
             posix::PendingFile::create(path, 0600, posix::PendingName::None, dir));
  TRY(posix::write_all(file.fd(), base::as_text(data)));
  return file.commit(posix::PendingSync::Yes);
}

}  // namespace

base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data) {
  return write_no_follow_at(AT_FDCWD, path, data);
}

base::Result<OutputDirectory, std::string> OutputDirectory::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(ENOENT));
  }
  // O_DIRECTORY refuses anything else once links are followed. Where it exists, O_PATH asks for
  // no read permission: a directory one may write into but not list still takes files.
#ifdef O_PATH
  constexpr int kAccess = O_PATH;
#else
  constexpr int kAccess = O_RDONLY;
#endif
  const int fd = posix::open_retrying(path.c_str(), kAccess | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return OutputDirectory(path, fd);
}

OutputDirectory::OutputDirectory(OutputDirectory&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(other.m_handle) {
  other.m_handle = kClosed;
}

OutputDirectory::~OutputDirectory() {
  if (m_handle != kClosed) {
    ::close(static_cast<int>(m_handle));
  }
}

base::Result<void, std::string> OutputDirectory::write_file(const std::string& name,
                                                            base::ByteView data) const {
  // A name with a separator would reach into another directory, below this one or through a
  // link.
  if (name.empty() || name.find('/') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  return write_no_follow_at(static_cast<int>(m_handle), name, data);
}

base::Result<void, std::string> OutputDirectory::probe() const {
  // The temporary file of an ordinary write, discarded before it is given a name.
  TRY_ASSIGN(const posix::PendingFile file,
             posix::PendingFile::create(".orvane-probe", 0600, posix::PendingName::Visible,
                                        static_cast<int>(m_handle)));
  return {};
}

bool OutputDirectory::still_in_place() const {
  struct stat opened {};
  struct stat here {};
  return ::fstat(static_cast<int>(m_handle), &opened) == 0 && ::stat(m_path.c_str(), &here) == 0 &&
         S_ISDIR(here.st_mode) && opened.st_dev == here.st_dev && opened.st_ino == here.st_ino;
}

}  // namespace platform
