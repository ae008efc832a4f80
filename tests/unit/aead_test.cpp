/*
 * Checks the AES-256-GCM seal and open functions. Seal must return the ciphertext followed by a
 * 16-byte tag, and open must invert it. Every change to the key, the IV or the sealed bytes must
 * be refused with the single error text "authentication failed". Known vectors pin the exact
 * bytes, sizes around a block pin the length rule, and single-bit flips pin the authentication.
 */
#include "platform/aead.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace {

using base::Bytes;

// Dereferences the decode result without checking it, so it is meant only for the literal hex
// written in these tests.
Bytes from_hex(std::string_view text) {
  return *base::hex::decode(text);
}

// Decodes hex into a fixed-size array. A wrong length is recorded as a test failure, and the copy
// is capped at N, so a short or long input still yields a zero-filled array of N bytes rather than
// writing past it.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  const Bytes bytes = from_hex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Test cases 13, 14 and 15 of the GCM paper (McGrew and Viega): AES-256, 96-bit IV, no
// associated data.
TEST(Aes256Gcm, PublishedVectors) {
  const struct {
    const char* name;
    std::string key;
    std::string iv;
    std::string plaintext;
    std::string sealed;  // ciphertext || tag
  } cases[] = {
      {"case 13", std::string(64, '0'), std::string(24, '0'), "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // Each case is checked both ways: sealing the plaintext must give exactly the listed ciphertext
  // and tag, and opening the listed bytes must give back the plaintext. That way open is also
  // tested on bytes that seal did not just produce.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = array_from_hex<32>(c.key);
    const auto iv = array_from_hex<12>(c.iv);
    const auto sealed = platform::aes256gcm_seal(key, iv, from_hex(c.plaintext));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(base::hex::encode(*sealed), c.sealed);
    const auto opened = platform::aes256gcm_open(key, iv, from_hex(c.sealed));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(base::hex::encode(*opened), c.plaintext);
  }
}

TEST(Aes256Gcm, RoundTripsAtBlockBoundaries) {
  const auto key = array_from_hex<32>(std::string(64, '7'));
  const auto iv = array_from_hex<12>(std::string(24, 'a'));
  // Sizes on either side of one 16-byte block, a page, and an odd large size. The sealed length
  // must be the plaintext plus the 16-byte tag; for example, 17 bytes seal to 33.
  for (const std::size_t size : {1u, 15u, 16u, 17u, 4096u, 100003u}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) {
      plaintext[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    const auto sealed = platform::aes256gcm_seal(key, iv, plaintext);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), size + 16);
    const auto opened = platform::aes256gcm_open(key, iv, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Aes256Gcm, RefusesEveryChange) {
  const auto key = array_from_hex<32>(std::string(64, '1'));
  const auto iv = array_from_hex<12>(std::string(24, '2'));
  const auto sealed = platform::aes256gcm_seal(key, iv, base::as_bytes("attack at dawn"));
  ASSERT_TRUE(sealed);
  // A flipped bit anywhere, in the ciphertext or the tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    SCOPED_TRACE(i);
    Bytes tampered = *sealed;
    // Only the lowest bit of one byte changes per pass, over all 14 ciphertext bytes and all 16
    // tag bytes, so 30 separate openings must each fail.
    tampered[i] ^= 0x01;
    const auto opened = platform::aes256gcm_open(key, iv, tampered);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "authentication failed");
  }
  auto other_key = key;
  // Each variant differs from the good key or IV in exactly one bit.
  other_key[31] ^= 0x80;
  auto other_iv = iv;
  other_iv[0] ^= 0x01;
  // Dropping the last byte shortens the tag, and 15 zero bytes cannot even hold a tag. Both must
  // give the same authentication error, not a separate length error.
  const Bytes truncated(sealed->begin(), sealed->end() - 1);
  const Bytes too_short(15, 0);
  const struct {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> iv;
    Bytes sealed;
  } cases[] = {
      {"wrong key", other_key, iv, *sealed},
      {"wrong iv", key, other_iv, *sealed},
      {"truncated", key, iv, truncated},
      {"shorter than a tag", key, iv, too_short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = platform::aes256gcm_open(c.key, c.iv, c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "authentication failed");
  }
}

}  // namespace
