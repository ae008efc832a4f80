#pragma once

// Test doubles of the platform's seams: scripted randomness and a scripted HTTP client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"

namespace fakes {

// Replays the bytes it was given, then fails the test.
class FakeRandom final : public platform::RandomSource {
 public:
  explicit FakeRandom(base::Bytes bytes) : m_bytes(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_LE(m_used + out.size(), m_bytes.size()) << "more random bytes drawn than expected";
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_used), out.size(), out.begin());
    m_used += out.size();
  }
  /// Bytes not drawn yet.
  std::size_t left() const { return m_bytes.size() - m_used; }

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
    platform::HttpLimits timeout;
  };
  using Reply = base::Result<platform::HttpResponse, std::string>;

  void queue(Reply reply) { m_replies.push_back(std::move(reply)); }
  void queue_ok(std::string body) { queue(platform::HttpResponse{200, std::move(body)}); }
  const std::vector<Request>& requests() const { return m_requests; }

  Reply request(std::string_view method, const std::string& url, std::string_view body,
                std::string_view content_type, const platform::HttpLimits& timeout) override {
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

}  // namespace fakes
