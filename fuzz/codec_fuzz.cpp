// Strict base64 (both alphabets) and hex decoding on arbitrary text; what decodes, encodes back
// to the same text (the decoders accept only canonical forms, hex in either case). Every base64
// kernel this processor has gives the scalar code's bytes and error texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/base64_kernels.hpp"
#include "base/hex.hpp"

namespace {

using base::b64::Alphabet;
using base::b64::detail::Kernel;

// The decoded bytes, or the error text after "error: ".
std::string decode_with(std::string_view text, Alphabet alphabet, Kernel kernel) {
  base::Bytes out(base::b64::decoded_size_max(text.size()));
  const auto written = base::b64::detail::decode_into(text, out.data(), alphabet, kernel);
  if (!written) {
    return "error: " + written.error();
  }
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written));
}

std::string encode_with(base::ByteView bytes, Alphabet alphabet, Kernel kernel) {
  std::string text(base::b64::encoded_size(bytes.size()), '\0');
  base::b64::detail::encode_into(bytes, text.data(), alphabet, kernel);
  return text;
}

void check_kernels_agree(std::string_view text, Alphabet alphabet) {
  const std::string decoded = decode_with(text, alphabet, Kernel::Scalar);
  const std::string encoded = encode_with(base::as_bytes(text), alphabet, Kernel::Scalar);
  for (const Kernel kernel : base::b64::detail::supported_kernels()) {
    if (decode_with(text, alphabet, kernel) != decoded ||
        encode_with(base::as_bytes(text), alphabet, kernel) != encoded) {
      std::abort();
    }
  }
}

// Arbitrary bytes rarely make long runs of symbols, which the vector kernels need to get past
// their first block: this text maps most bytes to a symbol and the rest to padding, the other
// alphabet's symbols, blanks and bytes past ASCII.
std::string mostly_symbols(base::ByteView bytes) {
  constexpr std::string_view kOthers = "=\n-_+/ \x80\xff.*\r\t\x01=!";
  static_assert(kOthers.size() == 0x100 - 0xf0);
  std::string text(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    text[i] = b < 0xf0 ? base::b64::detail::kStandardSymbols[b % 62] : kOthers[b - 0xf0];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {base::b64::Alphabet::Standard, base::b64::Alphabet::UrlSafe}) {
    auto bytes = base::b64::decode(text, alphabet);
    if (bytes && base::b64::encode(*bytes, alphabet) != text) {
      std::abort();
    }
    check_kernels_agree(text, alphabet);
    check_kernels_agree(mostly_symbols(base::ByteView(data, size)), alphabet);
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
