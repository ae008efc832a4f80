#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/base64_kernels.hpp"
#include "base/try.hpp"

// glibc 2.33 and later publish the loader's view of the processor's features. The header is C
// with GNU extensions (_Bool), which clang refuses in strict C++: clang builds (the fuzzers) use
// the compiler's own probe below.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define ORVANE_GLIBC_CPU_FEATURES 1
#endif
#endif

namespace base::b64 {
namespace detail {
namespace {

constexpr char kPad = '=';
constexpr std::uint8_t kNotASymbol = 0xff;

// Encoding looks up 12 input bits at a time: one load and one 2-byte store per output pair.
struct EncodeTables {
  std::array<char, 64> symbol{};
  std::array<std::array<char, 2>, 4096> pair{};
};

constexpr EncodeTables make_encode_tables(std::string_view symbols) {
  EncodeTables t;
  for (std::size_t i = 0; i < 64; ++i) {
    t.symbol[i] = symbols[i];
  }
  for (std::size_t i = 0; i < 4096; ++i) {
    t.pair[i] = {symbols[i >> 6], symbols[i & 63]};
  }
  return t;
}

constexpr EncodeTables kStandardEncode = make_encode_tables(kStandardSymbols);
constexpr EncodeTables kUrlSafeEncode = make_encode_tables(kUrlSafeSymbols);

const EncodeTables& encode_tables(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandardEncode : kUrlSafeEncode;
}

// Decoding ORs one word per symbol, each table already holding its symbol's bits at their place
// in the three output bytes, laid out in memory order so the word can be stored as it is. A byte
// outside the alphabet sets bits of the fourth byte, which no valid symbol touches, so one test
// per block of symbols finds any fault; the exact position is then looked up on the slow path.
constexpr std::uint32_t in_memory_order(std::uint32_t three_bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    return (three_bytes >> 16) | (three_bytes & 0xff00) | ((three_bytes & 0xff) << 16);
  } else {
    return three_bytes << 8;
  }
}

constexpr std::uint32_t kBadMask =
    std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;

struct DecodeTables {
  std::array<std::uint8_t, 256> value{};
  std::array<std::array<std::uint32_t, 256>, 4> placed{};
};

constexpr DecodeTables make_decode_tables(std::string_view symbols) {
  DecodeTables t;
  for (auto& v : t.value) {
    v = kNotASymbol;
  }
  for (auto& table : t.placed) {
    for (auto& word : table) {
      word = kBadMask;
    }
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<std::uint8_t>(symbols[v]);
    t.value[c] = static_cast<std::uint8_t>(v);
    for (std::uint32_t k = 0; k < 4; ++k) {
      t.placed[k][c] = in_memory_order(v << (18 - 6 * k));
    }
  }
  return t;
}

constexpr DecodeTables kStandardDecode = make_decode_tables(kStandardSymbols);
constexpr DecodeTables kUrlSafeDecode = make_decode_tables(kUrlSafeSymbols);

const DecodeTables& decode_tables(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandardDecode : kUrlSafeDecode;
}

inline std::uint32_t load_quad(const DecodeTables& t, const std::uint8_t* s) {
  return t.placed[0][s[0]] | t.placed[1][s[1]] | t.placed[2][s[2]] | t.placed[3][s[3]];
}

Unexpected<std::string> invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return unexpected("Invalid symbol " + std::to_string(byte) + ", offset " +
                    std::to_string(offset) + ".");
}

// The slow path: the first byte of s[from, to) that is not a symbol; the caller knows one is.
Unexpected<std::string> first_invalid(const DecodeTables& t, const std::uint8_t* s,
                                      std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i + 1 < to && t.value[s[i]] != kNotASymbol) {
    ++i;
  }
  return invalid_symbol(s[i], i);
}

// Decodes s[from, to), which carries no padding and whose length is a multiple of 4, to
// out + from / 4 * 3; returns the number of bytes in `out` after it.
Result<std::size_t, std::string> decode_body(const DecodeTables& t, const std::uint8_t* s,
                                             std::size_t from, std::size_t to, std::uint8_t* out) {
  // Symbols per fault test; small enough that a bad byte early in a large text is found quickly.
  constexpr std::size_t kBlock = 512;
  std::size_t i = from;
  std::size_t o = from / 4 * 3;
  // Each quad stores four bytes, the last of which the next quad overwrites; "more than a block
  // left" guarantees that next quad, so the store never passes the end of the output.
  while (to - i > kBlock) {
    std::uint32_t bad = 0;
    const std::size_t block_start = i;
    for (const std::size_t end = i + kBlock; i < end; i += 8, o += 6) {
      const std::uint32_t a = load_quad(t, s + i);
      const std::uint32_t b = load_quad(t, s + i + 4);
      bad |= a | b;
      std::memcpy(out + o, &a, 4);
      std::memcpy(out + o + 3, &b, 4);
    }
    if ((bad & kBadMask) != 0) {
      return first_invalid(t, s, block_start, i);
    }
  }
  for (; i < to; i += 4, o += 3) {
    const std::uint32_t word = load_quad(t, s + i);
    if ((word & kBadMask) != 0) {
      return first_invalid(t, s, i, i + 4);
    }
    std::memcpy(out + o, &word, 3);
  }
  return o;
}

// Everything before the last quad (or the partial quad) holds no padding.
std::size_t body_length(std::size_t length) {
  const std::size_t rem = length % 4;
  if (rem != 0) {
    return length - rem;
  }
  return length >= 4 ? length - 4 : 0;
}

void encode_scalar(ByteView in, char* out, Alphabet alphabet) {
  const EncodeTables& t = encode_tables(alphabet);
  const std::uint8_t* s = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; n - i >= 6; i += 6, out += 8) {
    const std::uint32_t a = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
    const std::uint32_t b =
        (std::uint32_t{s[i + 3]} << 16) | (std::uint32_t{s[i + 4]} << 8) | s[i + 5];
    std::memcpy(out, t.pair[a >> 12].data(), 2);
    std::memcpy(out + 2, t.pair[a & 0xfff].data(), 2);
    std::memcpy(out + 4, t.pair[b >> 12].data(), 2);
    std::memcpy(out + 6, t.pair[b & 0xfff].data(), 2);
  }
  if (n - i >= 3) {
    const std::uint32_t a = (std::uint32_t{s[i]} << 16) | (std::uint32_t{s[i + 1]} << 8) | s[i + 2];
    std::memcpy(out, t.pair[a >> 12].data(), 2);
    std::memcpy(out + 2, t.pair[a & 0xfff].data(), 2);
    i += 3;
    out += 4;
  }
  if (n - i == 1) {
    out[0] = t.symbol[s[i] >> 2];
    out[1] = t.symbol[(s[i] & 0x03) << 4];
    out[2] = kPad;
    out[3] = kPad;
  } else if (n - i == 2) {
    out[0] = t.symbol[s[i] >> 2];
    out[1] = t.symbol[((s[i] & 0x03) << 4) | (s[i + 1] >> 4)];
    out[2] = t.symbol[(s[i + 1] & 0x0f) << 2];
    out[3] = kPad;
  }
}

// Decodes the text whose first `from` characters (a multiple of 4, within the body) are known to
// be symbols and are already decoded. Every fault is worded here, with offsets into the whole text.
Result<std::size_t, std::string> decode_scalar(std::string_view text, std::uint8_t* out,
                                               Alphabet alphabet, std::size_t from) {
  const DecodeTables& t = decode_tables(alphabet);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  const std::size_t rem = length % 4;

  // A lone stray byte at the end (typically a line feed) is worth naming before anything else.
  if (rem == 1 && s[length - 1] != kPad && t.value[s[length - 1]] == kNotASymbol) {
    return invalid_symbol(s[length - 1], length - 1);
  }

  const std::size_t body = body_length(length);
  TRY_ASSIGN(std::size_t o, decode_body(t, s, from, body, out));

  std::array<std::uint8_t, 4> values{};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = body; k < length; ++k) {
    const std::uint8_t b = s[k];
    if (b == kPad) {
      // Padding may only follow at least two symbols of its quad.
      if (k - body < 2) {
        return invalid_symbol(b, k);
      }
      if (pads == 0) {
        first_pad = k;
      }
      ++pads;
      continue;
    }
    if (pads > 0) {
      return invalid_symbol(kPad, first_pad);
    }
    const std::uint8_t v = t.value[b];
    if (v == kNotASymbol) {
      return invalid_symbol(b, k);
    }
    values[symbols++] = v;
    last_symbol = b;
  }
  if (length != 0 && symbols < 2) {
    return unexpected("Invalid input length: " + std::to_string(body + symbols));
  }
  if ((pads + symbols) % 4 != 0) {
    return unexpected(std::string("Invalid padding"));
  }

  const std::uint32_t bits = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                             (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  const std::size_t tail_bytes = symbols * 6 / 8;
  // Bits that no output byte takes must be zero, so that every byte string has one encoding.
  if ((bits & (~std::uint32_t{0} >> (tail_bytes * 8))) != 0) {
    return unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out[o++] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
  }
  return o;
}

}  // namespace

std::span<const Kernel> supported_kernels() {
  struct Kernels {
    std::array<Kernel, 3> list{};
    std::size_t count = 0;
  };
  static const Kernels kernels = [] {
    Kernels k;
    k.list[k.count++] = Kernel::Scalar;
#if defined(__x86_64__) && defined(ORVANE_GLIBC_CPU_FEATURES)
    // The dynamic loader has already asked the processor and the kernel (CPUID and XCR0) what
    // is usable; reading its answer costs nothing. GCC's __builtin_cpu_supports would link
    // libgcc's start-up constructor, which asks again at every start of every command, and a
    // CPUID under a hypervisor traps: that alone cost a tenth of a run's start-up.
    if (CPU_FEATURE_ACTIVE(AVX2)) {
      k.list[k.count++] = Kernel::Avx2;
      if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
          CPU_FEATURE_ACTIVE(AVX512_VBMI)) {
        k.list[k.count++] = Kernel::Avx512Vbmi;
      }
    }
#elif defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      k.list[k.count++] = Kernel::Avx2;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vbmi")) {
        k.list[k.count++] = Kernel::Avx512Vbmi;
      }
    }
#endif
    return k;
  }();
  return {kernels.list.data(), kernels.count};
}

Kernel selected_kernel() {
  static const Kernel kernel = supported_kernels().back();
  return kernel;
}

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar:
      return "scalar";
    case Kernel::Avx2:
      return "avx2";
    case Kernel::Avx512Vbmi:
      return "avx512vbmi";
  }
  return "unknown";
}

void encode_into(ByteView in, char* out, Alphabet alphabet, Kernel kernel) {
  std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernel == Kernel::Avx512Vbmi) {
    done = encode_blocks_avx512vbmi(in, out, alphabet);
  } else if (kernel == Kernel::Avx2) {
    done = encode_blocks_avx2(in, out, alphabet);
  }
#else
  static_cast<void>(kernel);
#endif
  encode_scalar(in.subspan(done), out + done / 3 * 4, alphabet);
}

Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out,
                                             Alphabet alphabet, Kernel kernel) {
  std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  if (kernel == Kernel::Avx512Vbmi) {
    done = decode_blocks_avx512vbmi(s, 0, body_length(text.size()), out, alphabet);
  } else if (kernel == Kernel::Avx2) {
    done = decode_blocks_avx2(s, 0, body_length(text.size()), out, alphabet);
  }
#else
  static_cast<void>(kernel);
#endif
  return decode_scalar(text, out, alphabet, done);
}

}  // namespace detail

void encode_into(ByteView in, char* out, Alphabet alphabet) {
  detail::encode_into(in, out, alphabet, detail::selected_kernel());
}

std::string encode(ByteView bytes, Alphabet alphabet) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data(), alphabet);
  return out;
}

Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out,
                                             Alphabet alphabet) {
  return detail::decode_into(text, out, alphabet, detail::selected_kernel());
}

Result<Bytes, std::string> decode(std::string_view text, Alphabet alphabet) {
  Bytes out(decoded_size_max(text.size()));
  auto written = decode_into(text, out.data(), alphabet);
  if (!written) {
    // The text may be a key: don't leave its partly decoded bytes behind in freed memory.
    volatile std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
      p[i] = 0;
    }
    return unexpected(std::move(written).error());
  }
  out.resize(*written);
  return out;
}

}  // namespace base::b64
