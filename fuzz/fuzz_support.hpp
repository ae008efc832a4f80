#pragma once

// Seams shared by the fuzz targets: randomness that replays fixed bytes, an HTTP client that
// answers every request with one scripted reply, and a reader that splits an input into parts.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"

namespace fuzz {

/// Gives a fixed pattern, so that a run is reproducible from its input alone.
class FixedRandom final : public platform::RandomSource {
 public:
  explicit FixedRandom(std::uint8_t seed) : m_next(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = m_next;
      m_next = static_cast<std::uint8_t>(m_next * 5 + 1);
    }
  }

 private:
  std::uint8_t m_next;
};

/// Answers every request with the same reply.
class ReplyHttp final : public platform::Http {
 public:
  ReplyHttp(int status, std::string body) : m_status(status), m_body(std::move(body)) {}
  base::Result<platform::HttpResponse, std::string> request(std::string_view, const std::string&,
                                                            std::string_view, std::string_view,
                                                            const platform::HttpLimits&) override {
    return platform::HttpResponse{m_status, m_body};
  }

 private:
  int m_status;
  std::string m_body;
};

/// Takes an input apart from its front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_rest(data, size) {}
  /// The next byte, or 0 when none is left.
  std::uint8_t byte() {
    if (m_rest.empty()) {
      return 0;
    }
    const std::uint8_t b = m_rest.front();
    m_rest = m_rest.subspan(1);
    return b;
  }
  /// Up to `n` next bytes.
  base::ByteView take(std::size_t n) {
    const base::ByteView part = m_rest.first(std::min(n, m_rest.size()));
    m_rest = m_rest.subspan(part.size());
    return part;
  }
  base::ByteView rest() const { return m_rest; }

 private:
  base::ByteView m_rest;
};

/// Ends the run with a report libFuzzer keeps as a crash: a property did not hold.
[[noreturn]] inline void fail() {
  std::abort();
}

inline bool same(base::ByteView a, base::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace fuzz
