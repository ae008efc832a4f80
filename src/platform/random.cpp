#include "platform/random.hpp"

#include <sodium.h>

#include "platform/crypto.hpp"

namespace platform {
namespace {

class OsRandom final : public RandomSource {
 public:
  // randombytes_buf has no error return: on failure it calls sodium_misuse(), whose handler
  // (installed by random_init) reports an internal error and aborts.
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

RandomSource& os_random() {
  random_init();
  static OsRandom source;
  return source;
}

}  // namespace platform
