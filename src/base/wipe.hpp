#pragma once

// Zeroing memory that held a secret. Plain C++ with a compiler barrier: it touches no outside
// state, so the holders of secrets on the ground floor can use it without reaching upwards.

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

/// Overwrites memory with zeros in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) {
  wipe(bytes.data(), bytes.size());
}
inline void wipe(std::span<char> text) {
  wipe(text.data(), text.size());
}

}  // namespace base
