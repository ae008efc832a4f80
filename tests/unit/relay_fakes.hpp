#pragma once

// Seams of the relay commands for unit tests: scripted randomness, a scripted HTTP client and a
// receive loop that runs a fixed number of polls and collects what would go to the streams; and
// what the tests of the relay rooms build their replies from: envelopes, poll replies and pages
// of the node's archive as a node writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "fakes.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "relay/envelope.hpp"
#include "relay/receive_loop.hpp"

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

// ---- Shared by the tests of the relay rooms ----------------------------------------------

inline constexpr std::string_view kTopic = "/orvane/1/ab/proto";
// 2026-12-14 10:00:00 UTC.
inline constexpr std::uint64_t kNow = 1797242400;
inline constexpr std::uint64_t kNs = 1000000000;

inline relay::Secret32 room_key() {
  base::Bytes32 k = key_of(1);
  return relay::Secret32(k);
}

inline base::Bytes sealed(const std::string& text, std::uint8_t key = 1) {
  return *relay::encrypt(key_of(key), bytes_of(text), platform::os_random());
}

// An element of an archive page as nwaku writes it.
inline std::string archived(const base::Bytes& payload, std::uint64_t sent_s,
                            std::string_view topic = kTopic, const std::string& hash = "0x00") {
  // Built by appending: g++ 12 reports a false overlap in a chain of "+".
  std::string out = R"({"messageHash":")";
  out.append(hash)
      .append(R"(","message":{"payload":")")
      .append(base::b64::encode(payload, base::b64::Alphabet::Standard))
      .append(R"(","contentTopic":")")
      .append(topic)
      .append(R"(","version":0,"timestamp":)")
      .append(std::to_string(sent_s * kNs))
      .append(R"(,"ephemeral":false},"pubsubTopic":"/waku/2/rs/1/6"})");
  return out;
}

inline std::string page(const std::vector<std::string>& elements, const std::string& cursor = "") {
  std::string out = R"({"requestId":"r","statusCode":200,"statusDesc":"OK","messages":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out.append(i > 0 ? "," : "").append(elements[i]);
  }
  out.append("]");
  if (!cursor.empty()) {
    out.append(R"(,"paginationCursor":")").append(cursor).append("\"");
  }
  return out.append("}");
}

inline std::string poll_of(const std::vector<base::Bytes>& payloads) {
  std::vector<std::string> elements;
  for (const auto& p : payloads) {
    elements.push_back(element_of(p));
  }
  return reply_of(elements);
}

// Envelopes that cannot open: each a different 27-byte string ("envelope too short").
inline std::vector<std::string> short_elements(std::size_t n, std::size_t first = 0) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < first + n; ++i) {
    std::string text = std::to_string(i);
    text.resize(27, '.');
    out.push_back(element_of(bytes_of(text)));
  }
  return out;
}

// Messages of room key 1 that open.
inline std::vector<std::string> message_elements(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(element_of(*relay::encrypt(
        key_of(1), bytes_of(std::string("m").append(std::to_string(i))), platform::os_random())));
  }
  return out;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

inline const std::string kTooShort =
    "decrypt error (skipping): envelope too short: expected at least 28 bytes, got 27\n";

}  // namespace relay_test
