#include "platform/pending_file_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/hex.hpp"
#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/random.hpp"

namespace platform::posix {
namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr int kNameAttempts = 100;

// ---- Removal of a visible temporary file when a signal ends the process -------------------
//
// One file at a time is looked after; the program never writes two at once. The handler only
// replaces a disposition that would end the process anyway: a program that handles or ignores
// these signals goes on to drop the file itself.

char g_cleanup_path[4096];
int g_cleanup_dir = AT_FDCWD;
std::atomic<bool> g_cleanup_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);
struct sigaction g_previous[kStopSignals.size()];
bool g_replaced[kStopSignals.size()];

extern "C" void remove_pending_then_stop(int signal_number) {
  if (g_cleanup_armed.exchange(false)) {
    ::unlinkat(g_cleanup_dir, g_cleanup_path, 0);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  // Blocked while the handler runs; delivered, with its default action, once it returns.
  ::raise(signal_number);
}

void arm_cleanup(int dir, const std::string& path) {
  if (path.size() >= sizeof g_cleanup_path || g_cleanup_armed.load()) {
    return;
  }
  std::memcpy(g_cleanup_path, path.c_str(), path.size() + 1);
  g_cleanup_dir = dir;
  g_cleanup_armed.store(true);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    g_replaced[i] = false;
    struct sigaction current {};
    if (::sigaction(kStopSignals[i], nullptr, &current) != 0 ||
        (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_pending_then_stop;
    sigemptyset(&action.sa_mask);
    for (const int other : kStopSignals) {
      sigaddset(&action.sa_mask, other);
    }
    g_previous[i] = current;
    g_replaced[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

void disarm_cleanup(const std::string& path) {
  if (!g_cleanup_armed.load() || path != g_cleanup_path) {
    return;
  }
  g_cleanup_armed.store(false);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (g_replaced[i]) {
      ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
      g_replaced[i] = false;
    }
  }
}

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; they arrive when it ends.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : kStopSignals) {
      sigaddset(&held, s);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &m_before);
  }
  ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t m_before{};
};

// A fresh name in `dir`, hidden from plain listings.
std::string random_name(const std::string& dir) {
  std::uint8_t random[8];
  os_random().fill(random);
  return (dir == "/" ? dir : dir + "/") + ".tmp-" + base::hex::encode(random);
}

#ifdef O_TMPFILE
// Gives the nameless file open as `fd` the name `name` in `dir`; 0, or -1 with errno set.
// Linking by the descriptor itself needs a privilege on older kernels; the descriptor's entry
// under /proc does the same for everyone.
int link_nameless(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno == EEXIST) {
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}
#endif

}  // namespace

std::string directory_of(const std::string& path) {
  const std::string parent = portable::lexical_parent(path, "/");
  if (!parent.empty()) {
    return parent;
  }
  return !path.empty() && path[0] == '/' ? "/" : ".";
}

base::Result<Pending, std::string> create_pending(const std::string& target, mode_t mode,
                                                  PendingName name, int dir_fd) {
  const std::string dir = directory_of(target);
#ifdef O_TMPFILE
  // Linking a nameless file at commit goes through /proc where the kernel asks for a privilege.
  static const bool nameless_linkable = ::access("/proc/self/fd", X_OK) == 0;
  if (name == PendingName::None && nameless_linkable) {
    const int fd = openat_retrying(dir_fd, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      return Pending{fd, "", dir_fd};
    }
    // File systems without nameless files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return base::unexpected(describe_os_error(errno));
    }
  }
#else
  (void)name;
#endif
  // The name exists from the open on: a stop signal must not come between it and the clean-up.
  const StopSignalsHeld held;
  for (int attempt = 0;; ++attempt) {
    std::string temp = random_name(dir);
    const int fd = openat_retrying(dir_fd, temp.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      arm_cleanup(dir_fd, temp);
      return Pending{fd, std::move(temp), dir_fd};
    }
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return base::unexpected(describe_os_error(errno));
    }
  }
}

base::Result<void, std::string> commit_pending(Pending& file, const std::string& target,
                                               PendingSync sync) {
  const auto fail = [&file](int error_number) -> base::Result<void, std::string> {
    discard_pending(file);
    return base::unexpected(describe_os_error(error_number));
  };
  if (sync == PendingSync::Yes && fsync_retrying(file.fd) != 0) {
    return fail(errno);
  }
  const StopSignalsHeld held;
  if (!file.temp.empty()) {
    const int fd = file.fd;
    file.fd = -1;
    // A failed close can be the first report of a failed write.
    if (::close(fd) != 0 && errno != EINTR) {
      return fail(errno);
    }
    if (::renameat(file.dir, file.temp.c_str(), file.dir, target.c_str()) != 0) {
      return fail(errno);
    }
    disarm_cleanup(file.temp);
    file.temp.clear();
    return {};
  }
#ifdef O_TMPFILE
  const std::string dir = directory_of(target);
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(dir);
    if (link_nameless(file.fd, file.dir, name) == 0) {
      if (::renameat(file.dir, name.c_str(), file.dir, target.c_str()) != 0) {
        const int rename_errno = errno;
        ::unlinkat(file.dir, name.c_str(), 0);
        return fail(rename_errno);
      }
      break;
    }
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return fail(errno);
    }
  }
  // The file is in place; the content went to it by plain writes, which report their failures
  // themselves on the local file systems that offer nameless files.
  ::close(file.fd);
  file.fd = -1;
  return {};
#else
  return fail(EINVAL);
#endif
}

void discard_pending(Pending& file) {
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (!file.temp.empty()) {
    // Removed before the signal handler lets go of it, so that no moment leaves it behind.
    ::unlinkat(file.dir, file.temp.c_str(), 0);
    disarm_cleanup(file.temp);
    file.temp.clear();
  }
}

base::Result<PendingFile, std::string> PendingFile::create(const std::string& target, mode_t mode,
                                                           PendingName name, int dir) {
  auto file = create_pending(target, mode, name, dir);
  if (!file) {
    return base::unexpected(std::move(file).error());
  }
  return PendingFile(std::move(file).value(), target);
}

}  // namespace platform::posix
