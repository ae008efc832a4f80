#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/portable.hpp"

namespace platform {

namespace {

// Reads to end of file. Regular files are read with one read into a buffer of their size:
// every extra copy of a large input costs page faults.
base::Result<std::string, std::string> read_fd(int fd, posix::PipeProbe probe) {
  std::string data;
  struct stat st {};
  std::size_t expected = 0;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      expected = static_cast<std::size_t>(st.st_size);
    }
  }
  data.resize(expected > 0 ? expected + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      data.resize(data.size() * 2);
    }
    const std::size_t wanted = data.size() - used;
    auto n = probe.read_full(fd, data.data() + used, wanted);
    if (!n) {
      return base::unexpected(std::move(n).error());
    }
    used += *n;
    if (*n < wanted) {
      break;  // end of file
    }
  }
  data.resize(used);
  return data;
}

}  // namespace

base::Result<std::string, std::string> read_file(const std::string& path) {
  const posix::Fd fd(posix::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::unexpected(describe_os_error(errno));
  }
  return read_fd(fd.get(), posix::PipeProbe(false));
}

base::Result<std::string, std::string> read_text_file(const std::string& path, PipeWriter pipe) {
  auto opened = posix::open_for_reading(path, pipe);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  const posix::Fd fd(opened->fd);
  return portable::require_utf8(read_fd(fd.get(), opened->probe));
}

base::Result<std::string, std::string> read_stdin_text() {
  return portable::require_utf8(read_fd(0, posix::PipeProbe(false)));
}

std::optional<std::string_view> last_path_component(std::string_view path) {
  return portable::last_component(path, "/");
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> stdout_file_readable_by_others() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  // The name the shell opened is gone by now; Linux keeps the path the descriptor stands for.
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') {
    return std::string();
  }
  std::string path(target, static_cast<std::size_t>(n));
  // Beneath the working directory, the name is given as a redirection there would give it; from
  // the root, a whole path reads better.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr && std::string_view(cwd) != "/") {
    const std::string here = std::string(cwd) + "/";
    if (path.starts_with(here) && path.size() > here.size()) {
      path.erase(0, here.size());
    }
  }
  return path;
}

EntryKind entry_kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return EntryKind::None;
  }
  if (::stat(path.c_str(), &st) != 0) {
    return EntryKind::DanglingLink;
  }
  return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is taken, which is `fd`. Opened the wrong way round, so that
      // using it fails as the closed stream did (EBADF).
      const int taken = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      if (taken >= 0 && taken != fd) {
        ::close(taken);
      }
    }
  }
}

base::Result<void, std::string> write_stdout(std::string_view bytes) {
  return posix::write_all(1, bytes);
}
base::Result<void, std::string> write_stderr(std::string_view bytes) {
  return posix::write_all(2, bytes);
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace platform
