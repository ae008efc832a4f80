#include "derive/derive.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "platform/crypto.hpp"

namespace derive {
namespace {

// Labels and contexts are joined byte for byte, with no length prefixes or terminators.
Bytes32 hkdf_info(const Bytes32& ikm, const std::string& info) {
  return platform::hkdf_sha256({}, ikm, base::as_bytes(info));
}

Bytes32 ceremony_value(const Bytes32& k_room, std::string_view label) {
  return hkdf_v3(k_room, label, kContextZodirCeremony);
}

Bytes32 room_secret(const Bytes32& k_room, std::string_view label) {
  return hkdf_v3(k_room, label, kContextRoomKeygen);
}

}  // namespace

Bytes32 hkdf_v0(const Bytes32& ikm, std::string_view label) {
  return hkdf_info(ikm, "VKS_v0_" + std::string(label));
}

Bytes32 hkdf_v3(const Bytes32& ikm, std::string_view label, std::string_view context) {
  return hkdf_info(ikm, "VKS_v3_" + std::string(label) + ":" + std::string(context));
}

std::string derive_room_id(const Bytes32& k_room) {
  const Bytes32 digest = platform::sha256(k_room);
  return "room_" + base::hex::encode(base::ByteView(digest).first(6));
}

RoomTopics derive_topics(const Bytes32& k_room) {
  return {
      hkdf_v0(k_room, "topic_control"),
      hkdf_v0(k_room, "topic_msg"),
      hkdf_v0(k_room, "topic_file"),
      hkdf_v0(k_room, "topic_presence"),
  };
}

RoomSecrets derive_room_secrets(const Bytes32& k_room) {
  return {
      room_secret(k_room, "topic_material"),
      room_secret(k_room, "membership_state_signing_seed"),
      room_secret(k_room, "message_encryption_seed"),
  };
}

std::string sas_from_material(const Bytes32& material) {
  const std::uint32_t number = (std::uint32_t{material[0]} << 24) |
                               (std::uint32_t{material[1]} << 16) |
                               (std::uint32_t{material[2]} << 8) | std::uint32_t{material[3]};
  std::string digits(6, '0');
  std::uint32_t rest = number % 1000000;
  for (std::size_t i = digits.size(); i-- > 0; rest /= 10) {
    digits[i] = static_cast<char>('0' + rest % 10);
  }
  return digits;
}

std::string derive_sas_fingerprint(const Bytes32& k_room) {
  Bytes32 material = ceremony_value(k_room, "zodir_sas_material");
  std::string fingerprint = sas_from_material(material);
  platform::wipe(material);
  return fingerprint;
}

Bytes32 derive_admission_secret(const Bytes32& k_room) {
  return ceremony_value(k_room, "zodir_admission_secret");
}

Bytes32 derive_admin_seed_validation_only(const Bytes32& k_room) {
  return ceremony_value(k_room, "zodir_admin_seed");
}

bool admin_seed_is_independent(const Bytes32& k_room, const Bytes32& admin_seed) {
  Bytes32 candidate = derive_admin_seed_validation_only(k_room);
  const bool same = platform::ct_equal(candidate, admin_seed);
  platform::wipe(candidate);
  return !same;
}

}  // namespace derive
