// The handoff-file decoder on arbitrary text: any input gives a handoff or one error, and whatever
// decodes is written again and decodes to an equal handoff.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lifecycle/offline_transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto handoff = lifecycle::decode_handoff_file(text);
  if (!handoff) {
    (void)model::to_string(handoff.error());
    return 0;
  }
  const auto back = lifecycle::decode_handoff_file(lifecycle::encode_handoff_file(*handoff));
  if (!back || !(*back == *handoff)) {
    std::abort();
  }
  return 0;
}
