#pragma once

// Ctrl+C, the wall clock and pausing: what the receive loops need from the system.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace platform {

/// True until the first Ctrl+C after install_interrupt_handler.
const std::atomic<bool>& running_flag();

/// Installs the Ctrl+C handler: every Ctrl+C clears running_flag() and does nothing else, so a
/// second one does not end the process either. On POSIX SIGTERM and SIGHUP do the same (SIGHUP
/// only when it was not ignored at the start, as under nohup). Fails with the system's
/// description.
base::Result<void, std::string> install_interrupt_handler();

/// Sleeps for `duration`, or less when `running` is or becomes false.
void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running);

/// Whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock stands before that instant.
std::uint64_t unix_seconds();

}  // namespace platform
