#pragma once

// Seams of the relay commands for unit tests: scripted randomness, a scripted HTTP client and a
// receive loop that runs a fixed number of polls and collects what would go to the streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "relay/messaging.hpp"

namespace relay_test {

// Replays the bytes it was given, then fails the test.
class FakeRandom final : public platform::RandomSource {
 public:
  explicit FakeRandom(base::Bytes bytes) : m_bytes(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_LE(m_used + out.size(), m_bytes.size()) << "more random bytes drawn than expected";
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_used), out.size(), out.begin());
    m_used += out.size();
  }

 private:
  base::Bytes m_bytes;
  std::size_t m_used = 0;
};

// Records requests and answers each from a queue.
class FakeHttp final : public platform::Http {
 public:
  struct Request {
    std::string method;
    std::string url;
    std::string body;
    std::string content_type;
    std::chrono::seconds timeout;
  };
  using Reply = base::Result<platform::HttpResponse, std::string>;

  void queue(Reply reply) { m_replies.push_back(std::move(reply)); }
  void queue_ok(std::string body) { queue(platform::HttpResponse{200, std::move(body)}); }
  const std::vector<Request>& requests() const { return m_requests; }

  Reply request(std::string_view method, const std::string& url, std::string_view body,
                std::string_view content_type, std::chrono::seconds timeout) override {
    m_requests.push_back(
        Request{std::string(method), url, std::string(body), std::string(content_type), timeout});
    if (m_replies.empty()) {
      ADD_FAILURE() << "unexpected request";
      return base::unexpected(std::string("no reply queued"));
    }
    Reply reply = std::move(m_replies.front());
    m_replies.pop_front();
    return reply;
  }

 private:
  std::deque<Reply> m_replies;
  std::vector<Request> m_requests;
};

// A receive loop's world that stops after `polls` pauses and keeps both streams as text.
struct ScriptedLoop {
  explicit ScriptedLoop(int polls, std::uint64_t clock = 0) : polls_left(polls), now(clock) {}

  relay::LoopIo io() {
    return relay::LoopIo{
        http,
        running,
        [this] {
          ++pauses;
          if (--polls_left == 0) {
            running.store(false);
          }
        },
        [this] { return now; },
        [this](std::string_view text) -> relay::Outcome {
          out.append(text);
          return {};
        },
        [this](std::string_view text) { err.append(text); },
    };
  }

  FakeHttp http;
  std::atomic<bool> running{true};
  int polls_left;
  int pauses = 0;
  std::uint64_t now;
  std::string out;
  std::string err;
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
inline std::string reply_of(std::initializer_list<std::string> elements) {
  std::string out = "[";
  for (const auto& e : elements) {
    out.append(out.size() > 1 ? "," : "").append(e);
  }
  return out.append("]");
}

}  // namespace relay_test
