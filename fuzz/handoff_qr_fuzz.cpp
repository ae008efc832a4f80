// The QR handoff decoder on arbitrary text, and on arbitrary bytes carried as the QR's JSON so that
// the reader and the value checks are reached without guessing base64. Whatever decodes encodes
// again and decodes to an equal handoff.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "lifecycle/offline_transport.hpp"

namespace {

void check_round_trip(std::string_view text) {
  const auto handoff = lifecycle::decode_handoff_qr(text);
  if (!handoff) {
    (void)model::to_string(handoff.error());
    return;
  }
  // A handoff that passed the value checks has fixed-length texts, so it always fits one symbol.
  const auto again = lifecycle::encode_handoff_qr(*handoff);
  if (!again) {
    std::abort();
  }
  const auto back = lifecycle::decode_handoff_qr(*again);
  if (!back || !(*back == *handoff)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip(text);
  check_round_trip(std::string(lifecycle::kHandoffQrPrefix) +
                   base::b64::encode(base::ByteView(data, size), base::b64::Alphabet::UrlSafe));
  return 0;
}
