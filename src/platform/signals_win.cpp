#include <algorithm>

#include "platform/signals.hpp"
#include "platform/windows.hpp"

namespace platform {
namespace {

// Set from the console's handler thread, read by the loop.
std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free);

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    g_running.store(false);
    return TRUE;  // handled: the process goes on to its orderly stop
  }
  // Closing the window, logging off, shutting down: the system's default, which ends the process.
  return FALSE;
}

}  // namespace

const std::atomic<bool>& running_flag() {
  return g_running;
}

base::Result<void, std::string> install_interrupt_handler() {
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return base::unexpected(win::describe_last_error());
  }
  return {};
}

void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running) {
  // Slices keep the reaction to Ctrl+C quick.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (running.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    ::Sleep(static_cast<DWORD>(std::min(left, kSlice).count()));
  }
}

std::uint64_t unix_seconds() {
  // FILETIME counts 100 ns intervals since 1601-01-01.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks < kUnixEpoch ? 0 : (ticks - kUnixEpoch) / 10'000'000;
}

}  // namespace platform
