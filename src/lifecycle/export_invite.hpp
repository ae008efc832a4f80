#pragma once

#include <string>

#include "lifecycle/import_full.hpp"
#include "model/types.hpp"

namespace lifecycle {

/// The invite a creator hands to joiners: the public room values and the room key, never the
/// admin seed, the constitution or the creation time.
model::JoinInvite export_invite(const ZodirRoomState& state);
/// `export_invite` written as compact JSON.
std::string export_invite_to_json(const ZodirRoomState& state);

}  // namespace lifecycle
