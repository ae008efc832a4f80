#pragma once

// Seams of the relay commands for unit tests: scripted randomness, a scripted HTTP client and a
// receive loop that runs a fixed number of polls and collects what would go to the streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "fakes.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "relay/messaging.hpp"

namespace relay_test {

using fakes::FakeHttp;
using fakes::FakeRandom;

// A receive loop's world that stops after `polls` pauses and keeps both streams as text; the
// clock stands still unless a test moves it.
struct ScriptedLoop {
  explicit ScriptedLoop(int polls, std::uint64_t clock = 0) : polls_left(polls), now(clock) {}

  relay::LoopIo io() {
    return relay::LoopIo{
        http,
        platform::os_random(),
        running,
        [this](std::chrono::milliseconds pause) {
          ++pauses;
          pause_after.push_back(http.requests().size());
          pause_lengths.push_back(pause.count());
          now += step;
          if (--polls_left == 0) {
            running.store(false);
          }
        },
        [this] { return now; },
        [this](std::string_view text) -> base::Outcome {
          out.append(text);
          return {};
        },
        [this](std::string_view text) { err.append(text); },
        terminal,
    };
  }

  FakeHttp http;
  std::atomic<bool> running{true};
  int polls_left;
  int pauses = 0;
  std::vector<std::size_t> pause_after;     // how many requests had been made at each pause
  std::vector<std::int64_t> pause_lengths;  // in milliseconds
  std::uint64_t now;
  std::uint64_t step = 0;  // seconds the clock moves at each pause
  std::string out;
  std::string err;
  bool terminal = false;  // what io().err_is_terminal says
};

inline base::Bytes bytes_of(std::string_view text) {
  const auto view = base::as_bytes(text);
  return base::Bytes(view.begin(), view.end());
}

inline base::Bytes32 key_of(std::uint8_t fill) {
  base::Bytes32 key;
  key.fill(fill);
  return key;
}

// A poll reply element as a node writes it.
inline std::string element_of(const base::Bytes& payload) {
  std::string out = R"({"payload":")";
  out.append(base::b64::encode(payload, base::b64::Alphabet::Standard)).append(R"("})");
  return out;
}

// A poll reply: the elements joined into a JSON array.
inline std::string reply_of(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const auto& e : elements) {
    out.append(out.size() > 1 ? "," : "").append(e);
  }
  return out.append("]");
}

}  // namespace relay_test
