/*
 * Builds a joiner's invite from a creator state. The room id, SAS fingerprint and delivery mode
 * are copied as they are, and the room key, admission secret and constitution hash are written as
 * base64url text. The JSON form of the invite is written compactly.
 */
#include "lifecycle/export_invite.hpp"

#include "lifecycle/generate.hpp"
#include "model/contract.hpp"

namespace lifecycle {

model::JoinInvite export_invite(const ZodirRoomState& state) {
  model::JoinInvite invite;
  invite.version = 1;
  invite.room_mode = std::string(model::kRoomMode);
  invite.room_id = state.room_id;
  invite.k_room_b64 = b64url_encode(state.k_room);
  invite.admission_secret_b64 = b64url_encode(state.admission_secret);
  invite.sas_fingerprint = state.sas_fingerprint;
  invite.constitution_hash_b64 = b64url_encode(state.constitution_hash);
  invite.delivery_mode = state.delivery_mode;
  return invite;
}

std::string export_invite_to_json(const ZodirRoomState& state) {
  return base::json::write(model::to_value(export_invite(state)), base::json::Layout::Compact);
}

}  // namespace lifecycle
