#pragma once

// The source of fresh key material. Code that draws keys takes a RandomSource so that tests can
// replay chosen bytes; the program itself uses os_random().

#include <cstdint>
#include <span>

namespace platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  /// Fills `out` with random bytes. Cannot fail: a source that cannot deliver ends the process.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

/// The operating system's secure random source (through libsodium's randombytes_buf). If the
/// system cannot deliver, libsodium stops the process, which then prints an "internal error" line
/// and aborts: a key must never be drawn from anything weaker.
RandomSource& os_random();

}  // namespace platform
