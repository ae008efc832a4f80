#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace model {

/// The fixed rules of an elite room. Values are kept as read; only four are checked.
struct Constitution {
  std::uint32_t version = 0;
  std::uint32_t quorum_threshold_n = 0;
  std::uint32_t quorum_threshold_m = 0;
  std::string membership_mode;
  std::string retention_mode;
  std::uint32_t last_n_value = 0;
  std::string delivery_mode;
  std::vector<std::string> transport_adapters;
  bool transport_no_downgrade = false;
  std::uint32_t checkpoint_updates = 0;
  std::uint32_t checkpoint_epochs = 0;
  std::string metadata_profile;
  std::string room_mode;
  bool no_catchup = false;

  /// The constitution every generated package carries.
  static Constitution zodir_defaults();
  /// Members sorted by key, no white space: the bytes that are hashed.
  std::string canonical_json() const;
  /// SHA-256 of `canonical_json`.
  base::Bytes32 constitution_hash() const;

  friend bool operator==(const Constitution&, const Constitution&) = default;
};

/// The creator's full room package. The `_b64` fields stay text until a check needs bytes.
struct ZodirPackage {
  std::uint32_t version = 0;
  std::string room_mode;
  std::string room_id;
  std::string k_room_b64;
  std::string admin_seed_b64;
  std::string admission_secret_b64;
  std::string sas_fingerprint;
  std::string constitution_hash_b64;
  Constitution constitution;
  std::string created_at_utc;

  friend bool operator==(const ZodirPackage&, const ZodirPackage&) = default;
};

/// What a joiner receives: the room key and public room values, no admin material.
struct JoinInvite {
  std::uint32_t version = 0;
  std::string room_mode;
  std::string room_id;
  std::string k_room_b64;
  std::string admission_secret_b64;
  std::string sas_fingerprint;
  std::string constitution_hash_b64;
  std::string delivery_mode;

  friend bool operator==(const JoinInvite&, const JoinInvite&) = default;
};

base::json::Value to_value(const Constitution& c);
base::json::Value to_value(const ZodirPackage& p);
base::json::Value to_value(const JoinInvite& i);

/// Reads a record from a parsed value (unknown keys ignored, every field required, strict
/// types, the array of field values also accepted). Fails with the reader's message.
/// The JSON keys of the records, in declaration order.
std::vector<std::string_view> package_keys();
std::vector<std::string_view> invite_keys();

base::Result<Constitution, std::string> constitution_from_value(const base::json::Value& v);
base::Result<ZodirPackage, std::string> package_from_value(const base::json::Value& v);
base::Result<JoinInvite, std::string> invite_from_value(const base::json::Value& v);

}  // namespace model
