/*
 * Fake content sources for the sealing tests, and a repeatable byte pattern to fill them. Each
 * source keeps its own position, copies into the caller's buffer on every read and returns the
 * count copied, with 0 at the end; FailingAfter instead fails once its bytes are spent.
 */
#pragma once

// Sources of content for the seal rooms' tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "seal/sources.hpp"

namespace seal_fakes {

using base::Bytes;

// Byte i is seed + 131*i + i/256, cut to 8 bits: with seed 9, byte 0 is 9 and byte 256 is 10, so
// runs of 256 bytes do not repeat.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 8));
  }
  return out;
}

// Hands out the content in reads of a few odd sizes, as pipes do.
class ChoppySource final : public seal::ContentSource {
 public:
  explicit ChoppySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    static constexpr std::size_t kSizes[] = {1, 7000, 2, 65537};
    // m_reads advances on every call, so the sizes 1, 7000, 2 and 65537 come round in turn; once
    // m_rest is empty, n is 0.
    const std::size_t n = std::min({out.size(), m_rest.size(), kSizes[m_reads++ % 4]});
    std::copy_n(m_rest.begin(), n, out.begin());
    m_rest = m_rest.subspan(n);
    return n;
  }

 private:
  base::ByteView m_rest;
  std::size_t m_reads = 0;
};

class WholeSource final : public seal::ContentSource {
 public:
  explicit WholeSource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), m_rest.size());
    std::copy_n(m_rest.begin(), n, out.begin());
    m_rest = m_rest.subspan(n);
    return n;
  }

 private:
  base::ByteView m_rest;
};

// Gives `good` bytes of content, then fails.
class FailingAfter final : public seal::ContentSource {
 public:
  explicit FailingAfter(std::size_t good) : m_left(good) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // With good 0 the first read fails, and every read after the last good byte fails the same
    // way.
    if (m_left == 0) {
      return base::unexpected(std::string("failed to read 'f': Input/output error (os error 5)"));
    }
    const std::size_t n = std::min(out.size(), m_left);
    // The content is always 'a' bytes.
    std::fill_n(out.begin(), n, std::uint8_t{0x61});
    m_left -= n;
    return n;
  }

 private:
  std::size_t m_left;
};

}  // namespace seal_fakes
