#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "derive/derive.hpp"
#include "model/error.hpp"
#include "model/types.hpp"

namespace lifecycle {

/// The materialized creator state: everything a creator's client needs, derived once.
struct ZodirRoomState {
  std::string room_id;
  std::string sas_fingerprint;
  std::string created_at_utc;
  std::string delivery_mode;
  base::Bytes32 k_room{};
  base::Bytes32 admin_seed{};
  base::Bytes32 admission_secret{};
  base::Bytes32 constitution_hash{};
  derive::RoomTopics topics{};
  derive::RoomSecrets room_secrets{};
  bool is_admin = true;
  bool server_room_registration = false;

  /// Zeroes the room key, admin seed, admission secret and room secrets.
  void wipe();

  friend bool operator==(const ZodirRoomState&, const ZodirRoomState&) = default;
};

/// The values a creator state is built from, each already checked by its reader.
struct CreatorValues {
  std::string room_id;
  std::string sas_fingerprint;
  std::string created_at_utc;
  std::string delivery_mode;
  base::Secret32 k_room;
  base::Secret32 admin_seed;
  base::Bytes32 constitution_hash{};
};

/// The creator state of checked values: the admission secret, topics and room secrets are
/// derived afresh from the room key. The one way both import and the store build the state.
ZodirRoomState creator_state(CreatorValues values);

/// Validates the package (whatever its origin), binds the constitution hash to the
/// constitution and derives the creator state.
model::Result<ZodirRoomState> import_full(const model::ZodirPackage& package);
/// `parse_package`, then `import_full` (without validating the package twice).
model::Result<ZodirRoomState> import_full_from_json(std::string_view text);

}  // namespace lifecycle
