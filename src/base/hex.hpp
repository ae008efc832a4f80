#pragma once

// Hexadecimal text of bytes: written in lower case, read in either case. The error texts are
// part of the program's contract.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base::hex {

/// Two lowercase digits per byte, high half first.
std::string encode(ByteView bytes);

/// The bytes of a text of hex digit pairs, either case. Fails with "Odd number of digits" when
/// the text has an odd length, else with "Invalid character 'c' at position I" for the first
/// byte that is not a digit (shown quoted and escaped, I counted in bytes from 0).
Result<Bytes, std::string> decode(std::string_view text);

}  // namespace base::hex
