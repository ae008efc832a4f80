#pragma once

// The room's key schedule: every public or shared value of a room is derived from its 32-byte
// room key by HKDF-SHA-256, so every holder of the key computes the same values and no stored
// copy of them needs to be trusted.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "platform/crypto.hpp"

namespace derive {

using base::Bytes32;

/// Domain-separation context of the three room secrets.
inline constexpr std::string_view kContextRoomKeygen = "VKS_v3_room_keygen";
/// Domain-separation context of the offline ceremony's values (SAS, admission, admin seed).
inline constexpr std::string_view kContextZodirCeremony = "VKS_v3_zodir_offline_ceremony";

/// The room's content topics, each hkdf_v0 of k_room with the member's name as label.
struct RoomTopics {
  Bytes32 topic_control;
  Bytes32 topic_msg;
  Bytes32 topic_file;
  Bytes32 topic_presence;
  friend bool operator==(const RoomTopics&, const RoomTopics&) = default;
};

/// The room's secrets, each hkdf_v3 of k_room with the member's name as label and the room key
/// generation context.
struct RoomSecrets {
  Bytes32 topic_material;
  Bytes32 membership_state_signing_seed;
  Bytes32 message_encryption_seed;
  friend bool operator==(const RoomSecrets&, const RoomSecrets&) = default;
};

/// Every HKDF-derived value of one room key. HKDF's extract step depends on the key alone, so it
/// runs once here, whatever the number of values asked for: code that needs several values of
/// one key asks one schedule. Holds secret state, wiped when it goes out of scope.
class KeySchedule {
 public:
  explicit KeySchedule(const Bytes32& k_room);

  /// HKDF-SHA-256 (no salt, 32 bytes out) of the key with info "VKS_v0_" + label.
  Bytes32 hkdf_v0(std::string_view label) const;
  /// HKDF-SHA-256 (no salt, 32 bytes out) of the key with info "VKS_v3_" + label + ":" + context.
  Bytes32 hkdf_v3(std::string_view label, std::string_view context) const;

  RoomTopics topics() const;
  RoomSecrets room_secrets() const;
  std::string sas_fingerprint() const;
  Bytes32 admission_secret() const;
  Bytes32 admin_seed_validation_only() const;
  /// Whether `admin_seed` differs from the derivable candidate (compared in constant time).
  bool admin_seed_is_independent(const Bytes32& admin_seed) const;

 private:
  platform::Hkdf m_hkdf;
};

/// HKDF-SHA-256 (no salt, 32 bytes out) of `ikm` with info "VKS_v0_" + label.
Bytes32 hkdf_v0(const Bytes32& ikm, std::string_view label);

/// HKDF-SHA-256 (no salt, 32 bytes out) of `ikm` with info "VKS_v3_" + label + ":" + context.
Bytes32 hkdf_v3(const Bytes32& ikm, std::string_view label, std::string_view context);

/// "room_" and the first 12 lowercase hex digits of SHA-256(k_room).
std::string derive_room_id(const Bytes32& k_room);

/// The room's four content topics.
RoomTopics derive_topics(const Bytes32& k_room);

/// The room's three secrets.
RoomSecrets derive_room_secrets(const Bytes32& k_room);

/// The six decimal digits that members compare aloud to confirm they hold the same room key.
std::string derive_sas_fingerprint(const Bytes32& k_room);

/// The six-digit fingerprint of 32 bytes of SAS material: its first four bytes read as a
/// big-endian number, modulo 1000000, zero-padded.
std::string sas_from_material(const Bytes32& material);

/// The admission secret that an invite carries.
Bytes32 derive_admission_secret(const Bytes32& k_room);

/// The admin seed that anyone holding k_room could compute. It is never a valid admin seed: it
/// exists so that generation can avoid it and validation can reject it.
Bytes32 derive_admin_seed_validation_only(const Bytes32& k_room);

/// Whether `admin_seed` differs from the derivable candidate (compared in constant time).
bool admin_seed_is_independent(const Bytes32& k_room, const Bytes32& admin_seed);

}  // namespace derive
