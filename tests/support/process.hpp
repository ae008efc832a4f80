#pragma once

// Child processes for the tests (POSIX): one way to start the program with chosen streams,
// environment and signal actions, one way to run a piece of a test in a forked child, and one
// way to wait for either, giving the raw wait status and the child's resource usage.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Present when the binary is built with coverage instrumentation.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace test_support {

/// How a child ended.
struct Ended {
  int raw_status = 0;     // as waitpid gives it (core dump flag and all)
  bool finished = false;  // false: still running at the deadline, so it was killed
  rusage usage{};         // the child's resource usage; ru_maxrss is its peak memory in KiB

  /// The exit status, 128 + the signal that ended it, or -1 when it had to be killed.
  int code() const {
    if (!finished) {
      return -1;
    }
    if (WIFEXITED(raw_status)) {
      return WEXITSTATUS(raw_status);
    }
    return WIFSIGNALED(raw_status) ? 128 + WTERMSIG(raw_status) : -1;
  }
  bool exited_with(int status) const {
    return finished && WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == status;
  }
  bool killed_by(int signal_number) const {
    return finished && WIFSIGNALED(raw_status) && WTERMSIG(raw_status) == signal_number;
  }
};

/// Reaps `pid` if it has ended. Nothing while it runs.
inline std::optional<Ended> try_reap(pid_t pid) {
  Ended ended;
  pid_t r = -1;
  do {
    r = ::wait4(pid, &ended.raw_status, WNOHANG, &ended.usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid) {
    return std::nullopt;
  }
  ended.finished = true;
  return ended;
}

/// Waits for `pid` to end. A child still running after `timeout` is killed with SIGKILL and
/// reaped: `finished` is then false.
inline Ended wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto ended = try_reap(pid)) {
      return *ended;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      Ended killed;
      while (::wait4(pid, &killed.raw_status, 0, &killed.usage) < 0 && errno == EINTR) {
      }
      return killed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

/// Ends a forked child. _exit skips the handlers that write coverage data at exit, so the data
/// is written first when the binary collects any.
[[noreturn]] inline void exit_child(int status) {
  if (__gcov_dump != nullptr) {
    __gcov_dump();
  }
  ::_exit(status);
}

/// Runs `body` in a forked child whose stop signals (SIGINT, SIGTERM, SIGHUP) have their own
/// actions, as the program starts with, whatever the test runner installed. The child ends with
/// status 0 when `body` returns; `body` reports what it found through exit_child(code) or a
/// signal. A child still running after `timeout` is killed.
template <class F>
Ended in_child(F&& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Forks a child that runs `body` as in_child does, and gives its process id at once (-1 when
/// none could be made): the caller signals it, and waits for it with wait_child.
template <class F>
pid_t start_child(F&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      ::signal(sig, SIG_DFL);
    }
    body();
    exit_child(0);
  }
  return pid;
}

template <class F>
Ended in_child(F&& body, std::chrono::milliseconds timeout) {
  const pid_t pid = start_child(std::forward<F>(body));
  if (pid < 0) {
    return Ended{};
  }
  return wait_child(pid, timeout);
}

/// A program to start: its arguments, its whole environment and its streams.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  std::string cwd;                // working directory (inherited if empty)
  /// A descriptor of the child opened on a path (O_CREAT files get mode 0600).
  struct OpenFile {
    int child_fd;
    std::string path;
    int flags;
  };
  std::vector<OpenFile> opens;
  /// A descriptor of the child that is a copy of one of ours: (child's, ours). Applied after
  /// `opens`.
  std::vector<std::pair<int, int>> dups;
  /// Descriptors of the child that are closed (a stream the program starts without).
  std::vector<int> closes;
  /// Signals whose default action the child starts with.
  std::vector<int> default_signals{SIGPIPE, SIGINT};
  /// Whether the child starts with no signal blocked.
  bool unblock_signals = true;
};

/// Starts the program. Gives its process id, or -1 with errno set when it cannot be started.
inline pid_t spawn(const Launch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& open : launch.opens) {
    posix_spawn_file_actions_addopen(&actions, open.child_fd, open.path.c_str(), open.flags, 0600);
  }
  for (const int fd : launch.closes) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  for (const auto& [child_fd, our_fd] : launch.dups) {
    posix_spawn_file_actions_adddup2(&actions, our_fd, child_fd);
  }
  if (!launch.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  }
  std::vector<char*> args;
  for (const auto& a : launch.argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : launch.default_signals) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  if (launch.unblock_signals) {
    posix_spawnattr_setsigmask(&attr, &none);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

}  // namespace test_support
