#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "derive/derive.hpp"
#include "model/error.hpp"
#include "model/types.hpp"

namespace lifecycle {

/// The materialized joiner state: no admin seed, no creation time; the constitution hash is
/// kept as the base64url text the invite carried.
struct JoinerRoomState {
  std::string room_id;
  std::string sas_fingerprint;
  std::string constitution_hash_b64;
  std::string delivery_mode;
  base::Bytes32 k_room{};
  base::Bytes32 admission_secret{};
  derive::RoomTopics topics{};
  derive::RoomSecrets room_secrets{};
  bool is_admin = false;

  /// Zeroes the room key, admission secret and room secrets.
  void wipe();

  friend bool operator==(const JoinerRoomState&, const JoinerRoomState&) = default;
};

/// The values a joiner state is built from, each already checked by its reader.
struct JoinerValues {
  std::string room_id;
  std::string sas_fingerprint;
  std::string constitution_hash_b64;
  std::string delivery_mode;
  base::Secret32 k_room;
};

/// The joiner state of checked values: the admission secret, topics and room secrets are
/// derived afresh from the room key. The one way both import and the store build the state.
JoinerRoomState joiner_state(JoinerValues values);

/// Validates the invite and derives the joiner state.
model::Result<JoinerRoomState> import_invite(const model::JoinInvite& invite);
/// `parse_invite`, then `import_invite` (without validating the invite twice).
model::Result<JoinerRoomState> import_invite_from_json(std::string_view text);

}  // namespace lifecycle
