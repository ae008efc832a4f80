/*
 * Checks the room-key derivations against reference vectors loaded from a fixture. Each vector is
 * checked through the one-off derive functions and through a KeySchedule built once from the room
 * key. Smaller tests fix how the six-digit fingerprint is reduced, the admin-seed independence
 * check, that the v0 and v3 HKDF variants differ for the same label, and the shape of the room id.
 */
#include "derive/derive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "vectors/vectors.hpp"

namespace {

using derive::Bytes32;

std::string hex(const Bytes32& bytes) {
  return base::hex::encode(bytes);
}

// A malformed or wrong-length string records a failure but returns zeros, so the test goes on and
// reports every bad field.
Bytes32 bytes32_from_hex(std::string_view text) {
  const auto bytes = base::hex::decode(text);
  Bytes32 out{};
  if (bytes && bytes->size() == out.size()) {
    std::copy(bytes->begin(), bytes->end(), out.begin());
  } else {
    ADD_FAILURE() << "not 32 bytes of hex: " << text;
  }
  return out;
}

// The fixture was written by an independent implementation (tests/data/vectors/gen_vectors.py).
TEST(Derive, MatchesReferenceVectors) {
  const auto fixture = vectors::load_fixture();
  ASSERT_TRUE(fixture) << fixture.error();
  ASSERT_FALSE(fixture->derivation_vectors.empty());

  for (const vectors::DerivationVector& vector : fixture->derivation_vectors) {
    SCOPED_TRACE(vector.name);
    const vectors::ExpectedDerivations& expected = vector.expected;
    const Bytes32 k_room = bytes32_from_hex(vector.k_room_hex);
    const derive::RoomTopics topics = derive::derive_topics(k_room);
    const derive::RoomSecrets secrets = derive::derive_room_secrets(k_room);
    // Each derived value is paired with its expected hex or text. One loop then reports every
    // mismatch by name instead of stopping at the first.
    const struct {
      const char* name;
      std::string derived;
      std::string expected;
    } values[] = {
        {"room_id", derive::derive_room_id(k_room), expected.room_id},
        {"topic_control", hex(topics.topic_control), expected.topics.topic_control_hex},
        {"topic_msg", hex(topics.topic_msg), expected.topics.topic_msg_hex},
        {"topic_file", hex(topics.topic_file), expected.topics.topic_file_hex},
        {"topic_presence", hex(topics.topic_presence), expected.topics.topic_presence_hex},
        {"topic_material", hex(secrets.topic_material), expected.room_secrets.topic_material_hex},
        {"membership_state_signing_seed", hex(secrets.membership_state_signing_seed),
         expected.room_secrets.membership_state_signing_seed_hex},
        {"message_encryption_seed", hex(secrets.message_encryption_seed),
         expected.room_secrets.message_encryption_seed_hex},
        {"admission_secret", hex(derive::derive_admission_secret(k_room)),
         expected.zodir_derivations.admission_secret_hex},
        {"sas_fingerprint", derive::derive_sas_fingerprint(k_room),
         expected.zodir_derivations.sas_fingerprint},
        {"admin_seed_derivable", hex(derive::derive_admin_seed_validation_only(k_room)),
         expected.zodir_derivations.admin_seed_derivable_hex},
    };
    for (const auto& v : values) {
      EXPECT_EQ(v.derived, v.expected) << v.name;
    }

    // One schedule asked for everything, in another order, gives the same values.
    const derive::KeySchedule schedule(k_room);
    // The schedule is asked for the admin seed, the fingerprint and the admission secret first,
    // and for the secrets and topics last. This reverses the order above, so any dependence on
    // call order would show.
    EXPECT_EQ(hex(schedule.admin_seed_validation_only()),
              expected.zodir_derivations.admin_seed_derivable_hex);
    EXPECT_EQ(schedule.sas_fingerprint(), expected.zodir_derivations.sas_fingerprint);
    EXPECT_EQ(hex(schedule.admission_secret()), expected.zodir_derivations.admission_secret_hex);
    EXPECT_EQ(schedule.room_secrets(), secrets);
    EXPECT_EQ(schedule.topics(), topics);
  }
}

TEST(Derive, SasReducesModuloOneMillionWithZeroPadding) {
  const struct {
    std::uint8_t prefix[4];
    const char* fingerprint;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "000000"}, {{0x00, 0x00, 0x00, 0x2a}, "000042"},
      {{0x00, 0x0f, 0x42, 0x3f}, "999999"}, {{0x00, 0x0f, 0x42, 0x40}, "000000"},
      {{0xff, 0xff, 0xff, 0xff}, "967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    Bytes32 material;
    material.fill(0xee);  // bytes past the first four play no part
    std::copy(std::begin(c.prefix), std::end(c.prefix), material.begin());
    // The first four bytes are read big-endian, reduced modulo 1,000,000 and printed as six
    // zero-padded digits. For example, 0x000f423f is 999999; 0x000f4240 is 1000000 and wraps to
    // 000000; 0xffffffff is 4294967295, giving 967295.
    EXPECT_EQ(derive::sas_from_material(material), c.fingerprint);
  }
}

TEST(Derive, AdminSeedCandidateIsNotIndependent) {
  const Bytes32 k_room =
      bytes32_from_hex("9f36ce9b680749aca393816e7e2b7920374c84484ee88e227096a33f769faef7");
  Bytes32 seed = derive::derive_admin_seed_validation_only(k_room);
  // The seed derived from this room key must be reported as not independent. Flipping its last bit
  // must make it independent, so a one-bit difference is enough to pass the check.
  EXPECT_FALSE(derive::admin_seed_is_independent(k_room, seed));
  seed[31] ^= 0x01;
  EXPECT_TRUE(derive::admin_seed_is_independent(k_room, seed));
}

TEST(Derive, V0AndV3WithTheSameLabelDiffer) {
  Bytes32 k_room{};
  k_room[0] = 1;
  // An empty context is among those tried, so even v3 with no context must differ from v0 for the
  // label "topic_msg".
  for (const std::string_view context :
       {std::string_view(), derive::kContextRoomKeygen, derive::kContextZodirCeremony}) {
    SCOPED_TRACE(context);
    EXPECT_NE(derive::hkdf_v0(k_room, "topic_msg"), derive::hkdf_v3(k_room, "topic_msg", context));
  }
}

TEST(Derive, RoomIdHasFixedForm) {
  Bytes32 k_room{};
  for (int i = 0; i < 64; ++i) {
    // Each pass rewrites one byte, cycling twice through all 32, so each of the 64 keys differs
    // from the one before it.
    k_room[static_cast<std::size_t>(i % 32)] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string id = derive::derive_room_id(k_room);
    // 17 characters: "room_" followed by twelve lowercase hex digits.
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id.substr(0, 5), "room_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
}

}  // namespace
