// The room-file reader of the relay commands (extract_k_room) on arbitrary text: any input gives a
// key or one failure text. A key that came out of a file comes out again, unchanged, from the
// smallest room file that holds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "relay/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::utf8::is_valid(text)) {
    return 0;  // room files are read as UTF-8 text; anything else never reaches the reader
  }
  const auto k_room = relay::extract_k_room(text);
  if (!k_room) {
    if (k_room.error().empty()) {
      fuzz::fail();
    }
    return 0;
  }
  const std::string bare = R"({"k_room_b64":")" +
                           base::b64::encode(k_room->bytes(), base::b64::Alphabet::UrlSafe) + "\"}";
  const auto again = relay::extract_k_room(bare);
  if (!again || again->bytes() != k_room->bytes()) {
    fuzz::fail();
  }
  return 0;
}
