/*
 * Tests the sealing side: the published XChaCha20-Poly1305 vector through both engines, seal and
 * open against libsodium's own calls in both directions, the order in which open reports faults,
 * and seal_to_text against the base64 text of the same blob. FakeRandom is given 56 bytes, which
 * seal draws as the 32-byte key and then the 24-byte nonce. Reusing the same draws therefore gives
 * the same key and nonce, so two ways of sealing can be compared byte for byte.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "fakes.hpp"
#include "platform/crypto.hpp"
#include "platform/xchacha.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"
#include "seal_fakes.hpp"

namespace {

using seal_fakes::ChoppySource;
using seal_fakes::FailingAfter;
using seal_fakes::pattern;
using seal_fakes::WholeSource;

using base::Bytes;
namespace b64 = base::b64;

// Dereferences the decode result unchecked, so it is only given literal hex text.
Bytes from_hex(std::string_view text) {
  return *base::hex::decode(text);
}

using fakes::FakeRandom;

// draft-irtf-cfrg-xchacha-03, appendix A.3.1 (the only published vector, with associated data).
TEST(XChaCha20Poly1305, DraftVector) {
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The ciphertext followed by the 16-byte tag, which is the last 32 hex characters.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const platform::XChaChaKey k(key.data(), 32);
  const platform::XChaChaNonce n(nonce.data(), 24);
  // Each engine must produce the same bytes and open what it sealed.
  for (const auto engine : {platform::XChaChaEngine::Sodium, platform::XChaChaEngine::OpenSsl}) {
    SCOPED_TRACE(engine == platform::XChaChaEngine::Sodium ? "libsodium" : "OpenSSL");
    const auto sealed =
        platform::xchacha20poly1305_seal(k, n, aad, base::as_bytes(plaintext), engine);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(base::hex::encode(*sealed), expected);

    // Splits the sealed output into the ciphertext and its trailing 16-byte tag, the form
    // open_in_place takes.
    Bytes data(sealed->begin(), sealed->end() - 16);
    const Bytes tag(sealed->end() - 16, sealed->end());
    const std::span<const std::uint8_t, 16> t(tag.data(), 16);
    ASSERT_TRUE(platform::xchacha20poly1305_open_in_place(k, n, aad, data, t, engine));
    EXPECT_EQ(base::as_text(data), plaintext);

    // Without the associated data the tag no longer verifies, and nothing decrypted is left.
    Bytes again(sealed->begin(), sealed->end() - 16);
    const auto refused = platform::xchacha20poly1305_open_in_place(k, n, {}, again, t, engine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "authentication failed");
    EXPECT_EQ(again, Bytes(again.size(), 0));
  }
}

// The blob is libsodium's XChaCha20-Poly1305 under the drawn key and nonce, whichever side
// seals and whichever opens.
TEST(Seal, AgreesWithLibsodiumBothWays) {
  // Set up before libsodium is called directly below.
  platform::crypto_init();
  // The sizes sit on either side of 64 bytes (the ChaCha block) and reach past one mebibyte.
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4096u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
    const Bytes key = pattern(32, 0x11);
    const Bytes nonce = pattern(24, 0x22);
    // Key first, then nonce, in the order seal draws them; the checks below find them as the
    // returned key and as the blob's first 24 bytes.
    Bytes draws = key;
    draws.insert(draws.end(), nonce.begin(), nonce.end());
    FakeRandom random(draws);
    const auto sealed = seal::seal(content, random);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), sealed->key.bytes().begin()));
    // 24 nonce bytes, the content, and a 16-byte tag: for 63 bytes of content, 103.
    ASSERT_EQ(sealed->blob.size(), size + 40);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->blob.begin()));

    Bytes by_sodium(size + 16);
    unsigned long long sodium_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(by_sodium.data(), &sodium_size, content.data(),
                                               content.size(), nullptr, 0, nullptr, nonce.data(),
                                               key.data());
    ASSERT_EQ(sodium_size, size + 16);
    // Past the nonce, the blob is exactly libsodium's ciphertext and tag.
    EXPECT_TRUE(std::equal(by_sodium.begin(), by_sodium.end(), sealed->blob.begin() + 24));

    Bytes opened_by_sodium(size);
    unsigned long long opened_size = 0;
    // Opening in the other direction: libsodium opens the blob that seal made, from its offset 24
    // onwards.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  opened_by_sodium.data(), &opened_size, nullptr, sealed->blob.data() + 24,
                  sealed->blob.size() - 24, nullptr, 0, nonce.data(), key.data()),
              0);
    EXPECT_EQ(opened_by_sodium, content);

    // Prefixing libsodium's output with the nonce gives the blob layout that seal::open expects.
    Bytes blob_by_sodium = nonce;
    blob_by_sodium.insert(blob_by_sodium.end(), by_sodium.begin(), by_sodium.end());
    const auto opened = seal::open(blob_by_sodium, key);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, content);
  }
}

// open checks the key length first, then whether the blob holds a nonce; every other fault,
// however short the blob is past 24 bytes, reports the same tag failure.
TEST(Open, ReportsFirstFaultInOrder) {
  const Bytes key(32, 0x5a);
  FakeRandom random([&] {
    Bytes draws = key;
    // The 32 key bytes followed by 24 bytes of 0x33, which become the nonce.
    draws.resize(56, 0x33);
    return draws;
  }());
  const auto sealed = seal::seal(base::as_bytes("hello"), random);
  ASSERT_TRUE(sealed);
  Bytes wrong_key = key;
  wrong_key[0] ^= 1;
  const std::string bad_tag =
      "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
  const struct {
    const char* name;
    Bytes blob;
    Bytes key;
    std::string error;
  } cases[] = {
      {"short key wins over short blob", Bytes(20), Bytes(16),
       "invalid key length: expected 32 bytes, got 16"},
      {"long key", sealed->blob, Bytes(33), "invalid key length: expected 32 bytes, got 33"},
      {"empty key", sealed->blob, Bytes(), "invalid key length: expected 32 bytes, got 0"},
      {"empty blob", Bytes(), key, "blob too short: expected at least 24 bytes (nonce), got 0"},
      {"20-byte blob", Bytes(20), key,
       "blob too short: expected at least 24 bytes (nonce), got 20"},
      {"23-byte blob", Bytes(23), key,
       "blob too short: expected at least 24 bytes (nonce), got 23"},
      {"nonce only", Bytes(24), key, bad_tag},
      {"no room for a tag", Bytes(30), key, bad_tag},
      {"one byte short of a tag", Bytes(39), key, bad_tag},
      {"zero blob of minimum size", Bytes(40), key, bad_tag},
      {"wrong key", sealed->blob, wrong_key, bad_tag},
      {"truncated", Bytes(sealed->blob.begin(), sealed->blob.end() - 1), key, bad_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = seal::open(c.blob, c.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  // A flipped bit anywhere fails the tag, whether it lands in the nonce, the ciphertext or the
  // tag; the "hello" blob has 45 bytes.
  for (std::size_t i = 0; i < sealed->blob.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes tampered = sealed->blob;
    tampered[i] ^= 0x80;
    const auto opened = seal::open(tampered, key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), bad_tag);
  }
  const auto opened = seal::open(sealed->blob, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_text(*opened), "hello");
}

// Collects text. When m_fail_after is set, a write that would take the total past it is refused
// whole and none of it is kept: with a limit of 100 and 90 held, a 20-character write fails.
class StringSink final : public seal::TextSink {
 public:
  base::Result<void, std::string> write(std::string_view text) override {
    if (m_fail_after && text_.size() + text.size() > *m_fail_after) {
      return base::unexpected(std::string("sink full"));
    }
    text_ += text;
    return {};
  }
  std::string text_;
  std::optional<std::size_t> m_fail_after;
};

// Sizes around the pieces the content is sealed in and around the largest content sealed in one
// call, and one that takes the pipeline's few pieces around several times.
TEST(SealToText, IsTheTextOfTheSameBlob) {
  // The same 56 draws go to all three runs, so the key and nonce match across them.
  const Bytes draws = pattern(56, 0x42);
  constexpr std::size_t kPiece = seal::kSealPiece;
  constexpr std::size_t kOneCall = seal::kOneCallContentBytes;
  // Sizes around kSealPiece and kOneCallContentBytes, plus 11 pieces and 5 bytes.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, kPiece - 1, kPiece,
        kPiece + 1, kOneCall, kOneCall + 1, kOneCall + kPiece, 3 * kPiece + 2, 11 * kPiece + 5}) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, 9);
    FakeRandom for_blob(draws);
    const auto sealed = seal::seal(content, for_blob);
    ASSERT_TRUE(sealed);
    // The expected text is the whole blob, sealed in one call and encoded in URL-safe base64.
    const std::string expected = b64::encode(sealed->blob, b64::Alphabet::UrlSafe);

    FakeRandom for_text(draws);
    WholeSource whole(content);
    StringSink sink;
    const auto key = seal::seal_to_text(whole, sink, for_text);
    ASSERT_TRUE(key) << key.error();
    // The streamed path must return the same key that seal drew.
    EXPECT_TRUE(std::ranges::equal(key->bytes(), sealed->key.bytes()));
    EXPECT_EQ(sink.text_, expected);

    FakeRandom for_choppy(draws);
    // Reads of odd sizes must not change the text.
    ChoppySource choppy(content);
    StringSink choppy_sink;
    ASSERT_TRUE(seal::seal_to_text(choppy, choppy_sink, for_choppy));
    EXPECT_EQ(choppy_sink.text_, expected);
  }
}

// A failure on either side, early or many pieces in, ends sealing with its text (and does not
// leave the other side waiting: the test would hang).
TEST(SealToText, FailuresPartWayThroughEndIt) {
  const std::size_t kPiece = seal::kSealPiece;
  const std::string read_error = "failed to read 'f': Input/output error (os error 5)";
  // The reads fail at the first read, after exactly one piece, and after nine pieces and one byte.
  for (const std::size_t good : {std::size_t{0}, kPiece, 9 * kPiece + 1}) {
    SCOPED_TRACE(good);
    FakeRandom random(pattern(56, 1));
    FailingAfter source(good);
    StringSink sink;
    const auto sealed = seal::seal_to_text(source, sink, random);
    ASSERT_FALSE(sealed);
    // The source's own error text comes back unchanged.
    EXPECT_EQ(sealed.error(), read_error);
  }
  const Bytes content(12 * kPiece, 7);
  // The sink fills up at points from a few characters to seven pieces' worth of text, while the
  // content runs to 12 pieces.
  for (const std::size_t room : {std::size_t{10}, std::size_t{40}, 2 * kPiece, 7 * kPiece}) {
    SCOPED_TRACE(room);
    FakeRandom random(pattern(56, 1));
    WholeSource whole(content);
    StringSink full;
    full.m_fail_after = room;
    const auto sealed = seal::seal_to_text(whole, full, random);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "sink full");
  }
}

TEST(SealToText, PassesSourceAndSinkFailuresOn) {
  class FailingSource final : public seal::ContentSource {
   public:
    // Fails on the very first read, before any content exists.
    base::Result<std::size_t, std::string> read(std::span<std::uint8_t>) override {
      return base::unexpected(std::string("failed to read 'f': Input/output error (os error 5)"));
    }
  };
  FakeRandom random(pattern(56, 1));
  FailingSource failing;
  StringSink sink;
  const auto from_source = seal::seal_to_text(failing, sink, random);
  ASSERT_FALSE(from_source);
  EXPECT_EQ(from_source.error(), "failed to read 'f': Input/output error (os error 5)");

  FakeRandom random2(pattern(56, 1));
  const Bytes content(1000, 7);
  WholeSource whole(content);
  StringSink full;
  // A 1040-byte blob needs well over 1300 base64 characters, so the sink fills before the text is
  // done.
  full.m_fail_after = 100;
  const auto from_sink = seal::seal_to_text(whole, full, random2);
  ASSERT_FALSE(from_sink);
  EXPECT_EQ(from_sink.error(), "sink full");
}

}  // namespace
