// Opening sealed blobs (seal::open) on arbitrary blobs and keys: the first byte chooses the key
// length (0 to 63 bytes), the key follows, the rest is the blob. Any pair gives content or one
// failure; open and open_in_place agree, and a failed opening in place leaves either the blob
// as it was or its content part zeroed, never plaintext. The rest of the input, sealed, opens to
// itself and no longer opens once a byte is changed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t first = input.byte();
  const base::ByteView key = input.take(first % 64);
  const base::ByteView blob = input.rest();

  const auto opened = seal::open(blob, key);
  base::Bytes work(blob.begin(), blob.end());
  const auto in_place = seal::open_in_place(work, key);
  if (opened.has_value() != in_place.has_value()) {
    fuzz::fail();
  }
  if (opened && !fuzz::same(*opened, *in_place)) {
    fuzz::fail();
  }
  if (!opened) {
    if (opened.error() != in_place.error()) {
      fuzz::fail();
    }
    const bool untouched = fuzz::same(work, blob);
    const bool wiped = work.size() >= seal::kNonceBytes + seal::kTagBytes &&
                       std::all_of(work.begin() + seal::kNonceBytes, work.end() - seal::kTagBytes,
                                   [](std::uint8_t b) { return b == 0; });
    if (!untouched && !wiped) {
      fuzz::fail();
    }
  }

  // Round trip of the blob part as content.
  fuzz::FixedRandom random(first);
  const auto sealed = seal::seal(blob, random);
  if (!sealed || sealed->blob.size() != blob.size() + seal::kNonceBytes + seal::kTagBytes) {
    fuzz::fail();
  }
  const auto content = seal::open(sealed->blob, sealed->key.bytes());
  if (!content || !fuzz::same(*content, blob)) {
    fuzz::fail();
  }
  base::Bytes tampered = sealed->blob;
  tampered[first % tampered.size()] ^= static_cast<std::uint8_t>(1 + (first >> 1));
  if (seal::open(tampered, sealed->key.bytes())) {
    fuzz::fail();
  }
  return 0;
}
