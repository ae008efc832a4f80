#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "platform/crypto.hpp"

namespace relay {

/// A 32-byte key held by a relay command, zeroed when it goes out of scope, so that every early
/// return wipes it too. Moving leaves the source zeroed: only one copy is ever live.
class Secret32 {
 public:
  Secret32() { m_bytes.fill(0); }
  /// Takes the bytes and zeroes `bytes`.
  explicit Secret32(base::Bytes32& bytes) : m_bytes(bytes) { platform::wipe(bytes); }
  Secret32(Secret32&& other) noexcept : m_bytes(other.m_bytes) { other.wipe(); }
  Secret32& operator=(Secret32&& other) noexcept {
    if (this != &other) {
      m_bytes = other.m_bytes;
      other.wipe();
    }
    return *this;
  }
  Secret32(const Secret32&) = delete;
  Secret32& operator=(const Secret32&) = delete;
  ~Secret32() { wipe(); }

  const base::Bytes32& bytes() const { return m_bytes; }
  std::span<const std::uint8_t, 32> span() const { return m_bytes; }
  void wipe() { platform::wipe(m_bytes); }

 private:
  base::Bytes32 m_bytes;
};

}  // namespace relay
