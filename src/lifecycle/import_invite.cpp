#include "lifecycle/import_invite.hpp"

#include "base/try.hpp"
#include "lifecycle/validate.hpp"

namespace lifecycle {

model::Result<JoinerRoomState> import_invite(const model::JoinInvite& invite) {
  TRY(validate_invite(invite));
  JoinerRoomState state;
  TRY_ASSIGN(state.k_room, b64url_decode32(invite.k_room_b64, "k_room_b64"));
  state.admission_secret = derive::derive_admission_secret(state.k_room);
  state.topics = derive::derive_topics(state.k_room);
  state.room_secrets = derive::derive_room_secrets(state.k_room);
  state.room_id = invite.room_id;
  state.sas_fingerprint = invite.sas_fingerprint;
  state.constitution_hash_b64 = invite.constitution_hash_b64;
  state.delivery_mode = invite.delivery_mode;
  state.is_admin = false;
  return state;
}

model::Result<JoinerRoomState> import_invite_from_json(std::string_view text) {
  TRY_ASSIGN(const model::JoinInvite invite, parse_invite(text));
  return import_invite(invite);
}

}  // namespace lifecycle
