// The store's record codec on arbitrary record texts: the input is read as a creator record and
// as a joiner record. Any content gives a state or one error. A state that decodes, encoded
// again and decoded, is the same state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "store/record.hpp"

namespace {

constexpr std::string_view kCreatorPath = "store/room_ca2a4fe727fa-creator.json";
constexpr std::string_view kJoinerPath = "store/room_ca2a4fe727fa-joiner.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The store reads records as UTF-8 text and refuses anything else before decoding.
  if (!base::utf8::is_valid(text)) {
    return 0;
  }

  if (const auto creator = store::decode_creator_record(text, kCreatorPath)) {
    const base::SecretText again = store::encode_creator_record(*creator);
    const auto back = store::decode_creator_record(again.view(), kCreatorPath);
    if (!back || !(*back == *creator)) {
      fuzz::fail();
    }
  } else {
    (void)model::to_string(creator.error());
  }
  if (const auto joiner = store::decode_joiner_record(text, kJoinerPath)) {
    const auto again = store::encode_joiner_record(*joiner);
    if (!again) {
      fuzz::fail();
    }
    const auto back = store::decode_joiner_record(again->view(), kJoinerPath);
    if (!back || !(*back == *joiner)) {
      fuzz::fail();
    }
  } else {
    (void)model::to_string(joiner.error());
  }
  return 0;
}
