/*
 * Checks the hashing, MAC and key-derivation functions against published answers, and also tests
 * constant-time comparison and the system random source. The HKDF tests cover the one-shot
 * functions and the reusable Hkdf schedule. That schedule is built once from a salt and an input
 * key and is then expanded many times, each expansion having to match a fresh derivation.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "platform/random.hpp"

namespace {

using base::Bytes;

// Dereferences the decode result without checking it, so it is only for the literal hex written
// here.
Bytes from_hex(std::string_view text) {
  return *base::hex::decode(text);
}

std::string to_hex(base::ByteView bytes) {
  return base::hex::encode(bytes);
}

TEST(Crypto, Sha256KnownAnswers) {
  // The known digests of the empty input and of "abc".
  EXPECT_EQ(to_hex(platform::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(platform::sha256(base::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 test cases 2 (short key) and 6 (key longer than a block, hashed first).
TEST(Crypto, HmacSha256KnownAnswers) {
  EXPECT_EQ(to_hex(platform::hmac_sha256(base::as_bytes("Jefe"),
                                         base::as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key is longer than the 64-byte SHA-256 block, so this case exercises hashing the
  // key first.
  EXPECT_EQ(to_hex(platform::hmac_sha256(
                Bytes(131, 0xaa),
                base::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 5869 test cases 1 (salt and info) and 3 (no salt, no info), at their full 42-byte output.
TEST(Crypto, HkdfSha256Rfc5869) {
  const struct {
    const char* name;
    Bytes salt;
    Bytes info;
    std::string prk;
    std::string okm;
  } cases[] = {
      {"case 1", from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3",
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both RFC cases use 22 bytes of 0x0b as input key material; only the salt and the info differ.
  const Bytes ikm(22, 0x0b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes32 prk = platform::hkdf_sha256_extract(c.salt, ikm);
    EXPECT_EQ(to_hex(prk), c.prk);
    Bytes okm(42);
    // expand fills the whole caller buffer, here 42 bytes, which spans two 32-byte HMAC outputs.
    platform::hkdf_sha256_expand(prk, c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    // The one-shot hkdf_sha256 returns 32 bytes, so it is compared with the first 64 hex
    // characters of the 42-byte output.
    EXPECT_EQ(to_hex(platform::hkdf_sha256(c.salt, ikm, c.info)), c.okm.substr(0, 64));
    // The kept key schedule gives the same bytes, the second time as the first.
    const platform::Hkdf hkdf(c.salt, ikm);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Bytes kept(42);
      hkdf.expand(c.info, kept);
      EXPECT_EQ(to_hex(kept), c.okm);
    }
  }
}

// One schedule serves many expansions: each must equal a fresh derivation, whatever came before
// it (an expansion that left its state behind would change every later one).
TEST(Crypto, HkdfScheduleExpansionsAreIndependent) {
  const Bytes ikm(32, 0x5c);
  const platform::Hkdf hkdf({}, ikm);
  // "a" appears twice, with other expansions in between, so any state left behind by an earlier
  // expand would change the second result.
  const std::string infos[] = {"a", "", std::string(100, 'x'), "a", "VKS_v0_topic_msg"};
  for (const std::string& info : infos) {
    SCOPED_TRACE(info);
    EXPECT_EQ(hkdf.expand32(base::as_bytes(info)),
              platform::hkdf_sha256({}, ikm, base::as_bytes(info)));
  }
}

TEST(Crypto, EmptySaltMeansZeroSalt) {
  const Bytes ikm(32, 0x42);
  const Bytes zeros(32, 0);
  // An empty salt must give the same output as 32 zero bytes.
  EXPECT_EQ(platform::hkdf_sha256({}, ikm, base::as_bytes("info")),
            platform::hkdf_sha256(zeros, ikm, base::as_bytes("info")));
}

TEST(Crypto, CtEqual) {
  const Bytes a = from_hex("00112233445566778899aabbccddeeff");
  const struct {
    const char* name;
    Bytes b;
    bool equal;
  } cases[] = {
      {"same bytes", a, true},
      {"last byte differs", from_hex("00112233445566778899aabbccddeefe"), false},
      {"first byte differs", from_hex("01112233445566778899aabbccddeeff"), false},
      {"prefix", from_hex("00112233445566778899aabbccddee"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ct_equal(a, c.b), c.equal);
  }
  EXPECT_TRUE(platform::ct_equal({}, {}));
}

TEST(Crypto, OsRandomGivesFreshBytes) {
  base::Bytes32 first{};
  base::Bytes32 second{};
  platform::os_random().fill(first);
  platform::os_random().fill(second);
  // Two successive fills must differ, and the first must not stay all zero. A false failure here
  // has odds of about 2 to the power of minus 256.
  EXPECT_NE(first, second);
  EXPECT_NE(first, base::Bytes32{});
}

}  // namespace
