#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace platform {
namespace {

// Written from the signal handler: it must be a lock-free atomic.
std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int /*signal*/) {
  g_running.store(false);
}

}  // namespace

const std::atomic<bool>& running_flag() {
  return g_running;
}

base::Result<void, std::string> install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Blocking calls elsewhere (writes to a pipe, the HTTP client) carry on after Ctrl+C; only
  // the pause between polls is cut short, and nanosleep is never restarted.
  action.sa_flags = SA_RESTART;
  // A polite request to stop (kill, a service manager) and the end of the terminal session stop
  // the loops the way Ctrl+C does, so that they end between two envelopes, never inside a write.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // Started with the hang-up ignored (nohup), the run is meant to outlive its terminal.
    struct sigaction current {};
    if (signal_number == SIGHUP && sigaction(SIGHUP, nullptr, &current) == 0 &&
        (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(signal_number, &action, nullptr) != 0) {
      return base::unexpected(describe_os_error(errno));
    }
  }
  return {};
}

void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running) {
  // Slices keep the reaction quick even when Ctrl+C lands between the check and nanosleep.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (running.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    const auto step = std::min<std::chrono::nanoseconds>(left, kSlice);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(step.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(step.count() % 1'000'000'000);
    ::nanosleep(&ts, nullptr);  // EINTR: the loop looks at the flag again
  }
}

std::uint64_t unix_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace platform
