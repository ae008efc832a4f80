#pragma once

// Base64 of RFC 4648 with "=" padding, in the standard and the URL-safe alphabets. Decoding is
// strict (padding required and canonical, no white space, no stray bits), and its error texts are
// part of the program's contract: they name the first offending byte the way users already know
// from other tools.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base::b64 {

enum class Alphabet { Standard, UrlSafe };

/// Characters written for `n` input bytes (a multiple of 4, padding included).
constexpr std::size_t encoded_size(std::size_t n) {
  return (n + 2) / 3 * 4;
}

/// Bytes that any decodable text of `length` characters can need.
constexpr std::size_t decoded_size_max(std::size_t length) {
  return length / 4 * 3;
}

/// The padded base64 text of `bytes`.
std::string encode(ByteView bytes, Alphabet alphabet);

/// Writes exactly encoded_size(in.size()) characters to `out`. To encode a large input piece by
/// piece, every piece but the last must hold a multiple of 3 bytes.
void encode_into(ByteView in, char* out, Alphabet alphabet);

/// The bytes of a padded base64 text. Fails on the first fault with "Invalid symbol B, offset I.",
/// "Invalid input length: N", "Invalid padding" or "Invalid last symbol B, offset I.". The empty
/// text decodes to no bytes.
Result<Bytes, std::string> decode(std::string_view text, Alphabet alphabet);

/// Like decode, writing into `out` (room for decoded_size_max(text.size()) bytes); returns the
/// number of bytes written. After a failure the contents of `out` are unspecified.
Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out,
                                             Alphabet alphabet);

}  // namespace base::b64
