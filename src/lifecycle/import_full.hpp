#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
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

  friend bool operator==(const ZodirRoomState&, const ZodirRoomState&) = default;
};

/// Validates the package (whatever its origin), binds the constitution hash to the
/// constitution and derives the creator state.
model::Result<ZodirRoomState> import_full(const model::ZodirPackage& package);
/// `parse_package`, then `import_full`.
model::Result<ZodirRoomState> import_full_from_json(std::string_view text);

}  // namespace lifecycle
