// Vector kernels of the base64 codec for x86-64 processors with AVX2 or AVX-512 VBMI, compiled
// for those instruction sets function by function so that the rest of the program runs on any
// x86-64 processor; base64.cpp picks one at run time.
//
// Encoding spreads each group of 3 bytes over a 32-bit word and cuts the four 6-bit values out of
// it, with multiplies (AVX2) or one bit-field gather (VBMI); a table turns values into symbols.
// Decoding maps symbols to values with nibble-indexed tables (AVX2) or a 128-entry table (VBMI),
// which also mark every byte that is not a symbol, and packs 4 values into 3 bytes with two
// multiply-adds and a byte shuffle.

#include "base/base64_kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <array>

namespace base::b64::detail {
namespace {

using Table16 = std::array<std::uint8_t, 16>;
using Table64 = std::array<std::uint8_t, 64>;

__m128i load(const Table16& table) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data()));
}

std::string_view symbols_of(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandardSymbols : kUrlSafeSymbols;
}

// --- AVX2 encoding -------------------------------------------------------------------------------

// A value's symbol is the value plus an offset that depends on its range: 0..25 (letters A..Z),
// 26..51 (a..z), 52..61 (digits), 62 and 63. A saturating subtraction of 51 gives 0 for the
// lower-case range and 1..12 above it; values below 26 are then marked 13.
constexpr Table16 make_encode_offsets(std::string_view symbols) {
  Table16 t{};
  t[0] = static_cast<std::uint8_t>(symbols[26] - 26);
  for (std::size_t k = 1; k <= 10; ++k) {
    t[k] = static_cast<std::uint8_t>(symbols[52] - 52);
  }
  t[11] = static_cast<std::uint8_t>(symbols[62] - 62);
  t[12] = static_cast<std::uint8_t>(symbols[63] - 63);
  t[13] = static_cast<std::uint8_t>(symbols[0]);
  return t;
}

constexpr bool encodes_every_value(const Table16& t, std::string_view symbols) {
  for (unsigned v = 0; v < 64; ++v) {
    const unsigned range = v < 26 ? 13 : (v > 51 ? v - 51 : 0);
    if (static_cast<std::uint8_t>(v + t[range]) != static_cast<std::uint8_t>(symbols[v])) {
      return false;
    }
  }
  return true;
}

constexpr Table16 kStandardEncodeOffsets = make_encode_offsets(kStandardSymbols);
constexpr Table16 kUrlSafeEncodeOffsets = make_encode_offsets(kUrlSafeSymbols);
static_assert(encodes_every_value(kStandardEncodeOffsets, kStandardSymbols));
static_assert(encodes_every_value(kUrlSafeEncodeOffsets, kUrlSafeSymbols));

// --- AVX2 decoding -------------------------------------------------------------------------------

// A byte is a symbol when no bit is set in both the entry of its low nibble and that of its high
// nibble: each high nibble is given the bit of its class (the set of low nibbles that make a
// symbol with it), and each low nibble the bits of the classes it makes no symbol with. A value is
// the byte plus an offset looked up by its high nibble, except for one symbol whose offset differs
// from the others of its nibble.
struct NibbleDecodeTables {
  Table16 low_faults{};
  Table16 high_class{};
  Table16 high_offset{};
  std::uint8_t odd_symbol = 0;
  std::uint8_t odd_delta = 0;
};

constexpr NibbleDecodeTables make_nibble_decode_tables(std::string_view symbols) {
  NibbleDecodeTables t;
  std::array<std::uint16_t, 16> lows{};
  for (const char c : symbols) {
    const auto b = static_cast<std::uint8_t>(c);
    lows[b >> 4] = static_cast<std::uint16_t>(lows[b >> 4] | (1u << (b & 15)));
  }
  std::array<std::uint16_t, 8> classes{};
  std::size_t class_count = 0;
  for (std::size_t h = 0; h < 16; ++h) {
    std::size_t k = 0;
    while (k < class_count && classes[k] != lows[h]) {
      ++k;
    }
    if (k == class_count) {
      classes[class_count++] = lows[h];  // more than 8 classes fail to compile
    }
    t.high_class[h] = static_cast<std::uint8_t>(1u << k);
  }
  for (std::size_t l = 0; l < 16; ++l) {
    for (std::size_t k = 0; k < class_count; ++k) {
      if (((classes[k] >> l) & 1) == 0) {
        t.low_faults[l] = static_cast<std::uint8_t>(t.low_faults[l] | (1u << k));
      }
    }
  }
  std::array<bool, 16> seen{};
  for (std::size_t v = 0; v < 64; ++v) {
    const auto b = static_cast<std::uint8_t>(symbols[v]);
    const auto offset = static_cast<std::uint8_t>(v - b);
    if (!seen[b >> 4]) {
      seen[b >> 4] = true;
      t.high_offset[b >> 4] = offset;
    } else if (offset != t.high_offset[b >> 4]) {
      t.odd_symbol = b;
      t.odd_delta = static_cast<std::uint8_t>(offset - t.high_offset[b >> 4]);
    }
  }
  return t;
}

// The tables accept exactly the symbols and give each its value.
constexpr bool decodes_every_byte(const NibbleDecodeTables& t, std::string_view symbols) {
  for (unsigned b = 0; b < 256; ++b) {
    const bool fault = (t.low_faults[b & 15] & t.high_class[b >> 4]) != 0;
    const std::size_t v = symbols.find(static_cast<char>(b));
    if (fault != (v == std::string_view::npos)) {
      return false;
    }
    const unsigned odd = b == t.odd_symbol ? t.odd_delta : 0;
    if (!fault && static_cast<std::uint8_t>(b + t.high_offset[b >> 4] + odd) != v) {
      return false;
    }
  }
  return true;
}

constexpr NibbleDecodeTables kStandardNibbleDecode = make_nibble_decode_tables(kStandardSymbols);
constexpr NibbleDecodeTables kUrlSafeNibbleDecode = make_nibble_decode_tables(kUrlSafeSymbols);
static_assert(decodes_every_byte(kStandardNibbleDecode, kStandardSymbols));
static_assert(decodes_every_byte(kUrlSafeNibbleDecode, kUrlSafeSymbols));

// --- AVX-512 VBMI --------------------------------------------------------------------------------

// Byte k of the bytes gathered for encoding: each group of 3 bytes b0 b1 b2 becomes the word
// b1 b0 b2 b1 in memory order, so that b0b1 and b1b2 are each a big-endian 16-bit field.
constexpr Table64 make_encode_spread() {
  Table64 t{};
  for (std::size_t g = 0; g < 16; ++g) {
    t[4 * g] = static_cast<std::uint8_t>(3 * g + 1);
    t[4 * g + 1] = static_cast<std::uint8_t>(3 * g);
    t[4 * g + 2] = static_cast<std::uint8_t>(3 * g + 2);
    t[4 * g + 3] = static_cast<std::uint8_t>(3 * g + 1);
  }
  return t;
}

// Decoding leaves each group's 24 bits in a 32-bit word, least significant byte first; output byte
// j is byte 2 - j % 3 of word j / 3.
constexpr Table64 make_decode_gather() {
  Table64 t{};
  for (std::size_t j = 0; j < 48; ++j) {
    t[j] = static_cast<std::uint8_t>(4 * (j / 3) + 2 - j % 3);
  }
  return t;
}

// Values of the 128 ASCII bytes; any other entry has its top bit set.
constexpr std::array<std::uint8_t, 128> make_ascii_values(std::string_view symbols) {
  std::array<std::uint8_t, 128> t{};
  for (auto& v : t) {
    v = 0x80;
  }
  for (std::size_t v = 0; v < 64; ++v) {
    t[static_cast<std::uint8_t>(symbols[v])] = static_cast<std::uint8_t>(v);
  }
  return t;
}

alignas(64) constexpr Table64 kEncodeSpread = make_encode_spread();
alignas(64) constexpr Table64 kDecodeGather = make_decode_gather();
alignas(64) constexpr std::array<std::uint8_t, 128> kStandardAsciiValues =
    make_ascii_values(kStandardSymbols);
alignas(64) constexpr std::array<std::uint8_t, 128> kUrlSafeAsciiValues =
    make_ascii_values(kUrlSafeSymbols);

// Multiply-add weights that join 4 values of 6 bits into 24 bits: pairs first, then pairs of pairs.
constexpr int kJoinPairs = 0x01400140;  // bytes 0x40, 0x01: v0 * 64 + v1
constexpr int kJoinQuads = 0x00011000;  // words 0x1000, 0x0001: p0 * 4096 + p1

}  // namespace

[[gnu::target("avx2")]] std::size_t encode_blocks_avx2(ByteView in, char* out, Alphabet alphabet) {
  const Table16& offsets =
      alphabet == Alphabet::Standard ? kStandardEncodeOffsets : kUrlSafeEncodeOffsets;
  const __m256i offset_table = _mm256_broadcastsi128_si256(load(offsets));
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // In each word b1 b0 b2 b1 the 16-bit fields are b0b1 and b1b2; the values sit at bits 15..10
  // and 9..4 of the first and 11..6 and 5..0 of the second. A high multiply shifts the first and
  // third down to byte 0 and 2, a low multiply the others up to byte 1 and 3.
  const __m256i first_third = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i first_third_shift = _mm256_set1_epi32(0x04000040);
  const __m256i second_fourth = _mm256_set1_epi32(0x003f03f0);
  const __m256i second_fourth_shift = _mm256_set1_epi32(0x01000010);
  const __m256i lower_case_top = _mm256_set1_epi8(51);
  const __m256i upper_case_end = _mm256_set1_epi8(26);
  const __m256i upper_case_mark = _mm256_set1_epi8(13);

  const std::uint8_t* s = in.data();
  std::size_t i = 0;
  // Each step takes 12 bytes into each 128-bit lane, with loads of 16 bytes at i and i + 12.
  for (; in.size() - i >= 28; i += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12));
    const __m256i words =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i values = _mm256_or_si256(
        _mm256_mulhi_epu16(_mm256_and_si256(words, first_third), first_third_shift),
        _mm256_mullo_epi16(_mm256_and_si256(words, second_fourth), second_fourth_shift));
    const __m256i range = _mm256_or_si256(
        _mm256_subs_epu8(values, lower_case_top),
        _mm256_and_si256(_mm256_cmpgt_epi8(upper_case_end, values), upper_case_mark));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offset_table, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

[[gnu::target("avx2")]] std::size_t decode_blocks_avx2(const std::uint8_t* s, std::size_t from,
                                                       std::size_t to, std::uint8_t* out,
                                                       Alphabet alphabet) {
  const NibbleDecodeTables& t =
      alphabet == Alphabet::Standard ? kStandardNibbleDecode : kUrlSafeNibbleDecode;
  const __m256i low_faults = _mm256_broadcastsi128_si256(load(t.low_faults));
  const __m256i high_class = _mm256_broadcastsi128_si256(load(t.high_class));
  const __m256i high_offset = _mm256_broadcastsi128_si256(load(t.high_offset));
  const __m256i odd_symbol = _mm256_set1_epi8(static_cast<char>(t.odd_symbol));
  const __m256i odd_delta = _mm256_set1_epi8(static_cast<char>(t.odd_delta));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i join_pairs = _mm256_set1_epi32(kJoinPairs);
  const __m256i join_quads = _mm256_set1_epi32(kJoinQuads);
  // Bytes 2, 1, 0 of each word, giving 12 bytes at the front of each lane, then the two lanes'
  // 12 bytes side by side.
  const __m256i gather =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i close_up = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  std::size_t i = from;
  std::uint8_t* o = out + from / 4 * 3;
  for (; to - i >= 32; i += 32, o += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    const __m256i faults = _mm256_and_si256(_mm256_shuffle_epi8(low_faults, low),
                                            _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(faults, faults)) {
      break;
    }
    const __m256i odd = _mm256_and_si256(_mm256_cmpeq_epi8(v, odd_symbol), odd_delta);
    const __m256i values =
        _mm256_add_epi8(_mm256_add_epi8(v, _mm256_shuffle_epi8(high_offset, high)), odd);
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, join_pairs), join_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), close_up);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

// GCC 12 takes the deliberately undefined pass-through operand inside its own AVX-512 intrinsics
// for a variable that may be used uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] std::size_t encode_blocks_avx512vbmi(
    ByteView in, char* out, Alphabet alphabet) {
  const __m512i symbols = _mm512_loadu_si512(symbols_of(alphabet).data());
  const __m512i spread = _mm512_load_si512(kEncodeSpread.data());
  // Bit offsets of the four values in each word b1 b0 b2 b1 (10, 4, 22, 16), for both words of
  // each 64-bit lane; the gather's top two bits are ignored by the symbol lookup.
  const __m512i value_offsets = _mm512_set1_epi64(0x3036242a1016040a);

  const std::uint8_t* s = in.data();
  std::size_t i = 0;
  // Each step takes 48 bytes from a 64-byte load.
  for (; in.size() - i >= 64; i += 48, out += 64) {
    const __m512i words = _mm512_permutexvar_epi8(spread, _mm512_loadu_si512(s + i));
    const __m512i values = _mm512_multishift_epi64_epi8(value_offsets, words);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(values, symbols));
  }
  return i + encode_blocks_avx2(in.subspan(i), out, alphabet);
}

[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] std::size_t decode_blocks_avx512vbmi(
    const std::uint8_t* s, std::size_t from, std::size_t to, std::uint8_t* out, Alphabet alphabet) {
  const std::array<std::uint8_t, 128>& table =
      alphabet == Alphabet::Standard ? kStandardAsciiValues : kUrlSafeAsciiValues;
  const __m512i table_low = _mm512_load_si512(table.data());
  const __m512i table_high = _mm512_load_si512(table.data() + 64);
  const __m512i join_pairs = _mm512_set1_epi32(kJoinPairs);
  const __m512i join_quads = _mm512_set1_epi32(kJoinQuads);
  const __m512i gather = _mm512_load_si512(kDecodeGather.data());

  std::size_t i = from;
  std::uint8_t* o = out + from / 4 * 3;
  for (; to - i >= 64; i += 64, o += 48) {
    const __m512i v = _mm512_loadu_si512(s + i);
    // Bytes past 127 index the table by their low 7 bits; their own top bit marks them.
    const __m512i values = _mm512_permutex2var_epi8(table_low, v, table_high);
    if (_mm512_movepi8_mask(_mm512_or_si512(v, values)) != 0) {
      break;
    }
    const __m512i words = _mm512_madd_epi16(_mm512_maddubs_epi16(values, join_pairs), join_quads);
    const __m512i bytes = _mm512_permutexvar_epi8(gather, words);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_castsi512_si256(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm512_extracti32x4_epi32(bytes, 2));
  }
  return decode_blocks_avx2(s, i, to, out, alphabet);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace base::b64::detail

#endif
