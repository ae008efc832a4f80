#include "derive/derive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "base/json.hpp"

namespace {

using derive::Bytes32;

constexpr const char* kFixturePath =
    TEST_DATA_DIR "/../quiet-chambers/tests/fixtures/zodir_core_vectors_v1.json";

std::string hex(const Bytes32& bytes) {
  return base::hex::encode(bytes);
}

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

// The text at `path` (keys separated by '/') below `value`; fails the test when it is missing.
std::string text_at(const base::json::Value& value, std::string_view path) {
  const base::json::Value* v = &value;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    v = v->find(path.substr(0, slash));
    if (v == nullptr) {
      ADD_FAILURE() << "fixture lacks " << path;
      return {};
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (!v->is_string()) {
    ADD_FAILURE() << "fixture value is not a string";
    return {};
  }
  return v->as_string();
}

// The fixture was written by an independent implementation (tests/data/vectors/gen_vectors.py).
TEST(Derive, MatchesReferenceVectors) {
  std::ifstream file(kFixturePath, std::ios::binary);
  ASSERT_TRUE(file) << kFixturePath;
  std::ostringstream text;
  text << file.rdbuf();
  const auto fixture = base::json::parse(text.str());
  ASSERT_TRUE(fixture) << fixture.error();
  const base::json::Value* vectors = fixture->find("derivation_vectors");
  ASSERT_NE(vectors, nullptr);
  ASSERT_TRUE(vectors->is_array());
  ASSERT_FALSE(vectors->as_array().empty());

  for (const base::json::Value& vector : vectors->as_array()) {
    SCOPED_TRACE(text_at(vector, "name"));
    const Bytes32 k_room = bytes32_from_hex(text_at(vector, "k_room_hex"));
    const derive::RoomTopics topics = derive::derive_topics(k_room);
    const derive::RoomSecrets secrets = derive::derive_room_secrets(k_room);
    const struct {
      const char* path;
      std::string derived;
    } values[] = {
        {"expected/room_id", derive::derive_room_id(k_room)},
        {"expected/topics/topic_control_hex", hex(topics.topic_control)},
        {"expected/topics/topic_msg_hex", hex(topics.topic_msg)},
        {"expected/topics/topic_file_hex", hex(topics.topic_file)},
        {"expected/topics/topic_presence_hex", hex(topics.topic_presence)},
        {"expected/room_secrets/topic_material_hex", hex(secrets.topic_material)},
        {"expected/room_secrets/membership_state_signing_seed_hex",
         hex(secrets.membership_state_signing_seed)},
        {"expected/room_secrets/message_encryption_seed_hex", hex(secrets.message_encryption_seed)},
        {"expected/zodir_derivations/admission_secret_hex",
         hex(derive::derive_admission_secret(k_room))},
        {"expected/zodir_derivations/sas_fingerprint", derive::derive_sas_fingerprint(k_room)},
        {"expected/zodir_derivations/admin_seed_derivable_hex",
         hex(derive::derive_admin_seed_validation_only(k_room))},
    };
    for (const auto& v : values) {
      EXPECT_EQ(v.derived, text_at(vector, v.path)) << v.path;
    }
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
    EXPECT_EQ(derive::sas_from_material(material), c.fingerprint);
  }
}

TEST(Derive, AdminSeedCandidateIsNotIndependent) {
  const Bytes32 k_room =
      bytes32_from_hex("9f36ce9b680749aca393816e7e2b7920374c84484ee88e227096a33f769faef7");
  Bytes32 seed = derive::derive_admin_seed_validation_only(k_room);
  EXPECT_FALSE(derive::admin_seed_is_independent(k_room, seed));
  seed[31] ^= 0x01;
  EXPECT_TRUE(derive::admin_seed_is_independent(k_room, seed));
}

TEST(Derive, V0AndV3WithTheSameLabelDiffer) {
  Bytes32 k_room{};
  k_room[0] = 1;
  for (const std::string_view context :
       {std::string_view(), derive::kContextRoomKeygen, derive::kContextZodirCeremony}) {
    SCOPED_TRACE(context);
    EXPECT_NE(derive::hkdf_v0(k_room, "topic_msg"), derive::hkdf_v3(k_room, "topic_msg", context));
  }
}

TEST(Derive, RoomIdHasFixedForm) {
  Bytes32 k_room{};
  for (int i = 0; i < 64; ++i) {
    k_room[static_cast<std::size_t>(i % 32)] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string id = derive::derive_room_id(k_room);
    ASSERT_EQ(id.size(), 17u);
    EXPECT_EQ(id.substr(0, 5), "room_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
}

}  // namespace
