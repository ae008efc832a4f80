#pragma once

// The codec's implementations, for its own dispatch and for tests and benchmarks that compare
// them. Only the scalar one words errors: a vector kernel handles whole blocks from the front
// of its input and stops before the first block that is not plain symbols, and the scalar code
// takes over from there, so every kernel gives the same bytes and the same error texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base::b64::detail {

enum class Kernel { Scalar, Avx2, Avx512Vbmi };

inline constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// The kernels this processor runs, Scalar first and the fastest last.
std::span<const Kernel> supported_kernels();

/// The kernel encode and decode use: the last of supported_kernels(), chosen once.
Kernel selected_kernel();

/// A short lower-case name ("scalar", "avx2", "avx512vbmi").
std::string_view kernel_name(Kernel kernel);

/// encode_into on the given kernel, which must be one of supported_kernels().
void encode_into(ByteView in, char* out, Alphabet alphabet, Kernel kernel);

/// decode_into on the given kernel, which must be one of supported_kernels().
Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out,
                                             Alphabet alphabet, Kernel kernel);

#if defined(__x86_64__) && defined(__GNUC__)
// The vector kernels (base64_x86.cpp). Encoding takes whole groups of 3 bytes from the front of
// `in` and returns how many bytes it took; `out` receives 4 characters per group. Decoding takes
// whole blocks of symbols from s[from, to), writes 3 bytes per 4 symbols at out + from / 4 * 3,
// and returns where it stopped: at `to`, near it, or before the first block holding a byte that is
// not a symbol. Neither reads or writes past the ends it is given.
std::size_t encode_blocks_avx2(ByteView in, char* out, Alphabet alphabet);
std::size_t encode_blocks_avx512vbmi(ByteView in, char* out, Alphabet alphabet);
std::size_t decode_blocks_avx2(const std::uint8_t* s, std::size_t from, std::size_t to,
                               std::uint8_t* out, Alphabet alphabet);
std::size_t decode_blocks_avx512vbmi(const std::uint8_t* s, std::size_t from, std::size_t to,
                                     std::uint8_t* out, Alphabet alphabet);
#endif

}  // namespace base::b64::detail
