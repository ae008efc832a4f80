/*
 * Turns a join invite into joiner room state. The room key is decoded into a Secret32, and
 * joiner_state derives the admission secret, topics and room secrets from it, setting is_admin to
 * false. import_invite validates first, while the JSON path relies on parse_invite having already
 * validated. wipe zeroes only the secret fields and leaves the public strings in place.
 */
#include "lifecycle/import_invite.hpp"

#include "base/try.hpp"
#include "lifecycle/validate.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

// A joiner state has no admin seed, so this wipes one field fewer than the creator state's wipe.
void JoinerRoomState::wipe() {
  platform::wipe(k_room);
  platform::wipe(admission_secret);
  platform::wipe(room_secrets.topic_material);
  platform::wipe(room_secrets.membership_state_signing_seed);
  platform::wipe(room_secrets.message_encryption_seed);
}

JoinerRoomState joiner_state(JoinerValues values) {
  JoinerRoomState state;
  state.room_id = std::move(values.room_id);
  state.sas_fingerprint = std::move(values.sas_fingerprint);
  state.constitution_hash_b64 = std::move(values.constitution_hash_b64);
  state.delivery_mode = std::move(values.delivery_mode);
  state.k_room = values.k_room.bytes();
  // All three derivations below share this single schedule, which is built from the state's own
  // copy of the key.
  const derive::KeySchedule schedule(state.k_room);
  state.admission_secret = schedule.admission_secret();
  state.topics = schedule.topics();
  state.room_secrets = schedule.room_secrets();
  state.is_admin = false;
  return state;
}

namespace {

// Import of an invite that validate_invite has accepted.
model::Result<JoinerRoomState> import_validated(const model::JoinInvite& invite) {
  // If the key text is not base64url of exactly 32 bytes, the error from b64url_decode32 is
  // returned before any state is built.
  base::Secret32 k_room;
  TRY_ASSIGN(k_room.mutable_bytes(), b64url_decode32(invite.k_room_b64, "k_room_b64"));
  return joiner_state(JoinerValues{
      .room_id = invite.room_id,
      .sas_fingerprint = invite.sas_fingerprint,
      .constitution_hash_b64 = invite.constitution_hash_b64,
      .delivery_mode = invite.delivery_mode,
      .k_room = std::move(k_room),
  });
}

}  // namespace

model::Result<JoinerRoomState> import_invite(const model::JoinInvite& invite) {
  TRY(validate_invite(invite));
  return import_validated(invite);
}

model::Result<JoinerRoomState> import_invite_from_json(std::string_view text) {
  // parse_invite has validated the invite; see import_full_from_json.
  TRY_ASSIGN(const model::JoinInvite invite, parse_invite(text));
  return import_validated(invite);
}

}  // namespace lifecycle
