// Strict base64 (both alphabets) and hex decoding on arbitrary text; what decodes, encodes back
// to the same text (the decoders accept only canonical forms, hex in either case).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {base::b64::Alphabet::Standard, base::b64::Alphabet::UrlSafe}) {
    auto bytes = base::b64::decode(text, alphabet);
    if (bytes && base::b64::encode(*bytes, alphabet) != text) {
      std::abort();
    }
  }
  auto bytes = base::hex::decode(text);
  if (bytes) {
    std::string lower(text);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'F') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    if (base::hex::encode(*bytes) != lower) {
      std::abort();
    }
  }
  // Encoding arbitrary bytes always decodes back.
  const base::ByteView raw(data, size);
  for (auto alphabet : {base::b64::Alphabet::Standard, base::b64::Alphabet::UrlSafe}) {
    auto back = base::b64::decode(base::b64::encode(raw, alphabet), alphabet);
    if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) {
      std::abort();
    }
  }
  return 0;
}
