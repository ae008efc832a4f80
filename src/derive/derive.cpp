/*
 * Derives a room's values from its 32-byte room key. KeySchedule holds one HKDF state built from
 * the key, and each value is an expand32 of that state under its own info string. Two info forms
 * exist: a bare label, and a label with a context. The free functions each build a fresh
 * KeySchedule per call. The room id is a separate SHA-256 of the key, and the six-digit
 * fingerprint comes from derived material.
 */
#include "derive/derive.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "platform/crypto.hpp"

namespace derive {
namespace {

// Labels and contexts are joined byte for byte, with no length prefixes or terminators.
std::string v0_info(std::string_view label) {
  return "VKS_v0_" + std::string(label);
}

std::string v3_info(std::string_view label, std::string_view context) {
  // Example: v3_info("a", "b") gives "VKS_v3_a:b".
  return "VKS_v3_" + std::string(label) + ":" + std::string(context);
}

}  // namespace

// m_hkdf is built once, from an empty first argument and k_room, so each derivation below costs
// only one expand32.
KeySchedule::KeySchedule(const Bytes32& k_room) : m_hkdf({}, k_room) {}

Bytes32 KeySchedule::hkdf_v0(std::string_view label) const {
  return m_hkdf.expand32(base::as_bytes(v0_info(label)));
}

Bytes32 KeySchedule::hkdf_v3(std::string_view label, std::string_view context) const {
  return m_hkdf.expand32(base::as_bytes(v3_info(label, context)));
}

RoomTopics KeySchedule::topics() const {
  // Aggregate initialization assigns by position, so this order must follow the declared order of
  // RoomTopics' fields; a swap would give one topic another's value.
  return {
      hkdf_v0("topic_control"),
      hkdf_v0("topic_msg"),
      hkdf_v0("topic_file"),
      hkdf_v0("topic_presence"),
  };
}

RoomSecrets KeySchedule::room_secrets() const {
  return {
      hkdf_v3("topic_material", kContextRoomKeygen),
      hkdf_v3("membership_state_signing_seed", kContextRoomKeygen),
      hkdf_v3("message_encryption_seed", kContextRoomKeygen),
  };
}

std::string KeySchedule::sas_fingerprint() const {
  Bytes32 material = hkdf_v3("zodir_sas_material", kContextZodirCeremony);
  std::string fingerprint = sas_from_material(material);
  // Only the six digits leave; the 32 bytes they came from are wiped first.
  platform::wipe(material);
  return fingerprint;
}

Bytes32 KeySchedule::admission_secret() const {
  return hkdf_v3("zodir_admission_secret", kContextZodirCeremony);
}

Bytes32 KeySchedule::admin_seed_validation_only() const {
  return hkdf_v3("zodir_admin_seed", kContextZodirCeremony);
}

bool KeySchedule::admin_seed_is_independent(const Bytes32& admin_seed) const {
  // Compared with ct_equal and then wiped. The result is true only when the given seed differs
  // from the value derived from the room key.
  Bytes32 candidate = admin_seed_validation_only();
  const bool same = platform::ct_equal(candidate, admin_seed);
  platform::wipe(candidate);
  return !same;
}

// Each call rebuilds the HKDF state. For several values from one key, one KeySchedule avoids that
// repeat.
Bytes32 hkdf_v0(const Bytes32& ikm, std::string_view label) {
  return KeySchedule(ikm).hkdf_v0(label);
}

Bytes32 hkdf_v3(const Bytes32& ikm, std::string_view label, std::string_view context) {
  return KeySchedule(ikm).hkdf_v3(label, context);
}

std::string derive_room_id(const Bytes32& k_room) {
  const Bytes32 digest = platform::sha256(k_room);
  // Only the first 6 digest bytes are used, giving 12 hex characters, so an id is 17 characters
  // long including "room_".
  return "room_" + base::hex::encode(base::ByteView(digest).first(6));
}

RoomTopics derive_topics(const Bytes32& k_room) {
  return KeySchedule(k_room).topics();
}

RoomSecrets derive_room_secrets(const Bytes32& k_room) {
  return KeySchedule(k_room).room_secrets();
}

std::string sas_from_material(const Bytes32& material) {
  // The first four bytes are read big-endian. For example, 00 01 E2 40 gives 0x0001E240 = 123456.
  const std::uint32_t number = (std::uint32_t{material[0]} << 24) |
                               (std::uint32_t{material[1]} << 16) |
                               (std::uint32_t{material[2]} << 8) | std::uint32_t{material[3]};
  std::string digits(6, '0');
  // Reducing modulo 1000000 keeps six digits; for example, 0x00000007 gives 7.
  std::uint32_t rest = number % 1000000;
  // Fills from index 5 down to 0, so the result is zero-padded: 7 becomes "000007" and 123456
  // stays "123456".
  for (std::size_t i = digits.size(); i-- > 0; rest /= 10) {
    digits[i] = static_cast<char>('0' + rest % 10);
  }
  return digits;
}

std::string derive_sas_fingerprint(const Bytes32& k_room) {
  return KeySchedule(k_room).sas_fingerprint();
}

Bytes32 derive_admission_secret(const Bytes32& k_room) {
  return KeySchedule(k_room).admission_secret();
}

Bytes32 derive_admin_seed_validation_only(const Bytes32& k_room) {
  return KeySchedule(k_room).admin_seed_validation_only();
}

bool admin_seed_is_independent(const Bytes32& k_room, const Bytes32& admin_seed) {
  return KeySchedule(k_room).admin_seed_is_independent(admin_seed);
}

}  // namespace derive
