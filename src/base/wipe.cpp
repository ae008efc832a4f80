#include "base/wipe.hpp"

#include <cstring>

namespace base {

void wipe(void* data, std::size_t size) {
  if (size == 0) {
    return;
  }
  std::memset(data, 0, size);
  // The barrier tells the compiler the zeroed memory may be read by code it cannot see, so the
  // stores above are not removed as dead, even when the memory is freed right after.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace base
