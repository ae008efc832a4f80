#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/transfer_pace.hpp"

namespace {

TEST(StatusText, RegisteredPhrasesAndGaps) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {201, "201 Created"},
      {404, "404 Not Found"},
      {410, "410 Gone"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Listed in the registry only as unused, or not at all.
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::status_text(c.status), c.text);
  }
}

// The pace rules look at every window, not at an average over a few seconds: bursts that leave
// a whole window short end the transfer, a slow transfer that fills every window goes on, and
// the floor ends a trickle that the stall rule lets through. Each case moves `burst` bytes
// every `every` (from the start) and gives when the transfer ends, if within `run`.
TEST(TransferPace, EveryWindowCounts) {
  using namespace std::chrono_literals;
  using platform::PaceRule;
  const PaceRule stall{1024, 30s};
  const PaceRule floor{300 * 1024, 300s};
  const struct {
    const char* name;
    std::int64_t burst;
    std::chrono::milliseconds every;
    std::chrono::seconds run;
    std::optional<std::chrono::seconds> ends;  // at about this time, by this rule
    std::int64_t rule_bytes;
  } cases[] = {
      {"180 bytes every 29 s", 180, 29s, 120s, 30s, 1024},
      {"1 byte every 29 s", 1, 29s, 120s, 30s, 1024},
      {"1 KiB every 29 s", 1024, 29s, 290s, std::nullopt, 0},
      {"2 KiB every 31 s", 2048, 31s, 120s, 30s, 1024},
      {"512 bytes a second", 512, 1s, 290s, std::nullopt, 0},
      {"a trickle under the floor", 900, 1s, 600s, 300s, 300 * 1024},
      {"just over the floor", 1100, 1s, 900s, std::nullopt, 0},
      {"fast", 1 << 20, 10ms, 60s, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TransferPace pace(stall, floor);
    const auto start = platform::TransferPace::Clock::now();
    std::int64_t moved = 0;
    std::optional<PaceRule> broken;
    auto next = std::chrono::milliseconds(0);
    // curl looks in at least once a second, and whenever data moves.
    std::chrono::milliseconds at{0};
    for (; at <= c.run && !broken; at += std::min<std::chrono::milliseconds>(c.every, 1000ms)) {
      if (at >= next) {
        moved += c.burst;
        next += c.every;
      }
      broken = pace.moved(start + at, moved);
    }
    if (!c.ends) {
      EXPECT_FALSE(broken) << "ended at " << at.count() << " ms";
      continue;
    }
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->bytes, c.rule_bytes);
    EXPECT_GE(at, *c.ends);
    EXPECT_LE(at, *c.ends + 2s);
  }
}

}  // namespace
