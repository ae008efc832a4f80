#pragma once

// The outside world of a receive run, which the poll loop and the archive's catch-up share, and
// where an envelope handed to the run came from. The commands pass the process's own world;
// tests pass a scripted one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"

namespace relay {

/// The outside world of a receive loop; the commands pass the process's own.
struct LoopIo {
  platform::Http& http;
  platform::RandomSource& random;  // keys the seen set
  const std::atomic<bool>& running;
  std::function<void(std::chrono::milliseconds)> pause;  // between polls
  std::function<std::uint64_t()> now;                    // seconds since 1970
  std::function<base::Outcome(std::string_view)> out;    // standard output
  std::function<void(std::string_view)> err;             // standard error
  /// Standard error is a person's terminal: a poll error like the one before is not said again,
  /// and the first good poll after errors says so, with the span that may be missing.
  bool err_is_terminal;
};

/// Where an envelope came from: a poll, or the node's archive, which says when it was sent
/// (seconds since 1970; none when the archive gave no time).
struct Origin {
  bool archived = false;
  std::optional<std::uint64_t> sent;
};

}  // namespace relay
