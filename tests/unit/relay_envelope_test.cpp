/*
 * Tests for the relay envelope format, room-key extraction, key and topic derivation, message-line
 * formatting and the Secret32 wrapper. An envelope is a 12-byte nonce followed by AES-256-GCM
 * ciphertext and a 16-byte tag, with no associated data. Failure paths are checked against their
 * exact error strings. Most tests use the deterministic fakes, while the nonce-freshness and
 * tamper checks draw on OS randomness.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "platform/aead.hpp"
#include "relay/envelope.hpp"
#include "support/files.hpp"
#include "unit/relay_fakes.hpp"
#include "vectors/vectors.hpp"

namespace {

using base::Bytes;
using relay_test::bytes_of;
using relay_test::FakeRandom;
using relay_test::key_of;
using relay_test::kNow;
using relay_test::sealed;

// Builds the path from the TEST_DATA_DIR macro, so artifact names are relative to that directory.
std::string read_data(const std::string& name) {
  return test_support::read_file(std::string(TEST_DATA_DIR) + "/" + name);
}

// ---- Envelopes --------------------------------------------------------------------------

TEST(Envelope, LayoutIsNonceCiphertextTag) {
  const base::Bytes32 key = key_of(7);
  Bytes nonce(12);
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  // FakeRandom hands out exactly these bytes, which makes the envelope's nonce prefix predictable.
  FakeRandom random(nonce);
  const auto envelope = relay::encrypt(key, bytes_of("hello"), random);
  ASSERT_TRUE(envelope);
  // The 28 bytes of overhead are the 12-byte nonce plus the 16-byte tag, added to the 5 plaintext
  // bytes.
  ASSERT_EQ(envelope->size(), 5u + 28u);
  EXPECT_EQ(Bytes(envelope->begin(), envelope->begin() + 12), nonce);
  std::array<std::uint8_t, 12> n{};
  std::copy(nonce.begin(), nonce.end(), n.begin());
  // Opening the envelope directly with the platform primitive confirms the layout apart from
  // relay::decrypt.
  const auto opened = platform::aes256gcm_open(
      key, n, base::ByteView(*envelope).subspan(12));  // ciphertext || tag, no associated data
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of("hello"));
  const auto decrypted = relay::decrypt(key, *envelope);
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(*decrypted, bytes_of("hello"));
}

TEST(Envelope, FreshNonceEveryTime) {
  const base::Bytes32 key = key_of(7);
  const auto a = relay::encrypt(key, bytes_of("same"), platform::os_random());
  const auto b = relay::encrypt(key, bytes_of("same"), platform::os_random());
  ASSERT_TRUE(a && b);
  // Equal keys and plaintexts still differ, because each call draws a new random nonce.
  EXPECT_NE(*a, *b);
}

TEST(Envelope, DecryptFailures) {
  const base::Bytes32 key = key_of(7);
  const auto empty = relay::encrypt(key, {}, platform::os_random());
  ASSERT_TRUE(empty);
  // An empty plaintext gives the minimum envelope of 28 bytes, which must still decrypt to empty.
  ASSERT_EQ(empty->size(), 28u);
  const auto opened = relay::decrypt(key, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const std::string tampered = "AES-256-GCM decryption failed: wrong key or tampered envelope";
  const auto wrong_key = relay::decrypt(key_of(8), *empty);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), tampered);
  // One flipped bit anywhere: nonce, ciphertext or tag.
  const auto sealed = relay::encrypt(key, bytes_of("abc"), platform::os_random());
  ASSERT_TRUE(sealed);
  // Each byte position gets its low bit flipped, so every byte, from the nonce through the tag, is
  // covered.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    const auto r = relay::decrypt(key, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), tampered);
  }
  // One byte below the 28-byte minimum, so decrypt reports a length error instead of an
  // authentication failure.
  const Bytes short_envelope(empty->begin(), empty->end() - 1);
  const auto too_short = relay::decrypt(key, short_envelope);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "envelope too short: expected at least 28 bytes, got 27");
  const auto nothing = relay::decrypt(key, {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "envelope too short: expected at least 28 bytes, got 0");
}

// ---- Room key and derivations -----------------------------------------------------------

TEST(ExtractKRoom, EveryRoomFileKind) {
  const std::string expected = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  for (const char* name :
       {"package.json", "invite.json", "creator_state.json", "joiner_state.json"}) {
    SCOPED_TRACE(name);
    const auto k_room = relay::extract_k_room(read_data(std::string("artifacts/") + name));
    ASSERT_TRUE(k_room) << k_room.error();
    EXPECT_EQ(base::b64::encode(k_room->bytes(), base::b64::Alphabet::UrlSafe), expected);
  }
  // Extra fields are ignored; only a string-valued k_room_b64 member matters.
  const auto bare = relay::extract_k_room(R"({"x":1,"k_room_b64":")" + expected + R"("})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bytes()[0], 0x40);
}

TEST(ExtractKRoom, Failures) {
  const std::string none =
      "could not extract k_room from file (not a valid package, invite, or materialized state)";
  // Bad base64, a wrong decoded length, non-object JSON and a missing or non-string field each
  // give a distinct error. The last four cases share the generic message.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"{", "invalid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXg=="})",
       "k_room must be 32 bytes, got 31"},
      {R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8"})",
       "invalid k_room_b64: Invalid padding"},
      {R"({"k_room_b64":"+EFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="})",
       "invalid k_room_b64: Invalid symbol 43, offset 0."},
      {R"({"k_room_b64":""})", "k_room must be 32 bytes, got 0"},
      {R"({"room_id":"room_ca2a4fe727fa"})", none},
      {R"({"k_room_b64":5})", none},
      {R"(["QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="])", none},
      {"null", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = relay::extract_k_room(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The key and topic of every reference vector, computed independently of this code.
TEST(Derivation, MatchesReferenceVectors) {
  const auto fixture = vectors::load_fixture();
  ASSERT_TRUE(fixture) << fixture.error();
  ASSERT_FALSE(fixture->derivation_vectors.empty());
  for (const auto& v : fixture->derivation_vectors) {
    SCOPED_TRACE(v.name);
    const auto k_room = vectors::decode_hex32(v.k_room_hex, "k_room_hex");
    ASSERT_TRUE(k_room) << k_room.error();
    // The topic is compared as hex text, and the message key as hex of its raw bytes.
    EXPECT_EQ(relay::derive_topic_msg_hex(*k_room), v.expected.topics.topic_msg_hex);
    EXPECT_EQ(base::hex::encode(relay::derive_message_key(*k_room).bytes()),
              v.expected.room_secrets.message_encryption_seed_hex);
  }
}

// ---- Message lines ----------------------------------------------------------------------

TEST(MessageLine, TimestampAndText) {
  // The time of day is now modulo 86400. For example, 32703 = 9*3600 + 5*60 + 3 gives 09:05:03,
  // and 1765700000 leaves 29600 seconds, giving 08:13:20.
  const struct {
    std::uint64_t now;
    std::string plaintext;
    std::string line;
  } cases[] = {
      {0, "hi", "[00:00:00 UTC] hi\n"},
      {32703, "", "[09:05:03 UTC] \n"},
      {86399, "two\nlines", "[23:59:59 UTC] two\nlines\n"},
      {86400,
       "gr\xC3\xBC\xC3\x9F"
       "e",
       "[00:00:00 UTC] gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {1765700000, "\xFF\xFE", "[08:13:20 UTC] <binary: 2 bytes>\n"},
      {1765700000, std::string("a\0b", 3), std::string("[08:13:20 UTC] a\0b\n", 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(relay::message_line(c.now, bytes_of(c.plaintext)), c.line);
  }
}

TEST(ArchivedLine, DateOnlyWhenNotToday) {
  const Bytes text = bytes_of("hi");
  // The expectations imply that kNow is 36000 seconds, or ten hours, past a UTC midnight.
  EXPECT_EQ(relay::archived_message_line(kNow - 60, kNow, text), "[09:59:00 UTC] hi\n");
  // Midnight UTC begins today; the second before it was yesterday.
  EXPECT_EQ(relay::archived_message_line(kNow - 36000, kNow, text), "[00:00:00 UTC] hi\n");
  EXPECT_EQ(relay::archived_message_line(kNow - 36001, kNow, text),
            "[2026-12-13 23:59:59 UTC] hi\n");
  // A leap day checks the calendar conversion; the "1 bytes" wording is not made singular.
  EXPECT_EQ(relay::archived_message_line(951782400, kNow, bytes_of("\xff")),
            "[2000-02-29 00:00:00 UTC] <binary: 1 bytes>\n");
}

// ---- Secrets ----------------------------------------------------------------------------

TEST(Secret32, MovingLeavesTheSourceZeroed) {
  base::Bytes32 k = key_of(9);
  // Constructing the secret zeroes the caller's array, so the key exists in only one place.
  relay::Secret32 a(k);
  EXPECT_EQ(k, key_of(0));
  relay::Secret32 b(std::move(a));
  // The moved-from secret must read as all zeroes, not as a copy of the key.
  EXPECT_EQ(a.bytes(), key_of(0));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.bytes(), key_of(9));
  b.wipe();
  EXPECT_EQ(b.bytes(), key_of(0));
}

}  // namespace
