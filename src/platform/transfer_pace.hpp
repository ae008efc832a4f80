#pragma once

// The pace a transfer must keep, measured by the program itself from the byte counts it sees as
// the transfer moves. libcurl's own low-speed check averages over a few seconds, so a drip that
// comes in bursts (180 bytes every 29 s) never trips it; here every window of the given length
// is looked at.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

namespace platform {

/// One rule: at least `bytes` must move in every window of `window`.
struct PaceRule {
  std::int64_t bytes = 0;
  std::chrono::seconds window{0};
};

/// Watches the bytes moved so far against a short rule (a stall) and a long one (a floor on the
/// average rate), from the moment the transfer was ready to move. Samples closer together than
/// kResolution are not kept, so a window may count up to that much longer in the transfer's
/// favour; the memory held is bounded by the longer window over the resolution.
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kResolution{250};

  TransferPace(PaceRule stall, PaceRule floor) : m_rules{stall, floor} {}

  /// `moved` bytes (sent and received together) at `now`. Gives the rule that the transfer broke,
  /// if one is: fewer than its bytes moved since the last sample at least its window old.
  std::optional<PaceRule> moved(Clock::time_point now, std::int64_t moved) {
    if (m_samples.empty() || now - m_samples.back().first >= kResolution) {
      m_samples.emplace_back(now, moved);
    }
    std::chrono::seconds longest{0};
    for (const PaceRule& rule : m_rules) {
      if (rule.bytes <= 0 || rule.window.count() <= 0) {
        continue;
      }
      longest = std::max(longest, rule.window);
      if (const auto before = moved_by(now - rule.window); before && moved - *before < rule.bytes) {
        return rule;
      }
    }
    // Only the last sample at least the longest window old is still needed.
    while (m_samples.size() >= 2 && m_samples[1].first <= now - longest) {
      m_samples.pop_front();
    }
    return std::nullopt;
  }

 private:
  // The bytes moved by `when`, as the last sample not after it says; nothing when the transfer
  // was not yet watched then.
  std::optional<std::int64_t> moved_by(Clock::time_point when) const {
    const auto after =
        std::upper_bound(m_samples.begin(), m_samples.end(), when,
                         [](Clock::time_point t, const auto& sample) { return t < sample.first; });
    if (after == m_samples.begin()) {
      return std::nullopt;
    }
    return std::prev(after)->second;
  }

  PaceRule m_rules[2];
  std::deque<std::pair<Clock::time_point, std::int64_t>> m_samples;
};

}  // namespace platform
