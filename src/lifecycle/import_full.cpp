#include "lifecycle/import_full.hpp"

#include "base/try.hpp"
#include "lifecycle/validate.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

void ZodirRoomState::wipe() {
  platform::wipe(k_room);
  platform::wipe(admin_seed);
  platform::wipe(admission_secret);
  platform::wipe(room_secrets.topic_material);
  platform::wipe(room_secrets.membership_state_signing_seed);
  platform::wipe(room_secrets.message_encryption_seed);
}

ZodirRoomState creator_state(CreatorValues values) {
  ZodirRoomState state;
  state.room_id = std::move(values.room_id);
  state.sas_fingerprint = std::move(values.sas_fingerprint);
  state.created_at_utc = std::move(values.created_at_utc);
  state.delivery_mode = std::move(values.delivery_mode);
  state.k_room = values.k_room.bytes();
  state.admin_seed = values.admin_seed.bytes();
  const derive::KeySchedule schedule(state.k_room);
  state.admission_secret = schedule.admission_secret();
  state.constitution_hash = values.constitution_hash;
  state.topics = schedule.topics();
  state.room_secrets = schedule.room_secrets();
  state.is_admin = true;
  state.server_room_registration = false;
  return state;
}

namespace {

// Import of a package that validate_package has accepted.
model::Result<ZodirRoomState> import_validated(const model::ZodirPackage& package) {
  // The one place where the hash is bound to the constitution it claims to describe.
  const base::Bytes32 computed = package.constitution.constitution_hash();
  TRY_ASSIGN(const base::Bytes32 stored,
             b64url_decode32(package.constitution_hash_b64, "constitution_hash_b64"));
  if (!platform::ct_equal(computed, stored)) {
    return base::unexpected(model::ZodirError(model::DerivationMismatch{"constitution_hash_b64"}));
  }
  base::Secret32 k_room;
  TRY_ASSIGN(k_room.mutable_bytes(), b64url_decode32(package.k_room_b64, "k_room_b64"));
  base::Secret32 admin_seed;
  TRY_ASSIGN(admin_seed.mutable_bytes(), b64url_decode32(package.admin_seed_b64, "admin_seed_b64"));
  // Validation compared the package's admission secret with the one derived from the key, so
  // the state derives it like every other secret.
  return creator_state(CreatorValues{
      .room_id = package.room_id,
      .sas_fingerprint = package.sas_fingerprint,
      .created_at_utc = package.created_at_utc,
      .delivery_mode = package.constitution.delivery_mode,
      .k_room = std::move(k_room),
      .admin_seed = std::move(admin_seed),
      .constitution_hash = stored,
  });
}

}  // namespace

model::Result<ZodirRoomState> import_full(const model::ZodirPackage& package) {
  TRY(validate_package(package));
  return import_validated(package);
}

model::Result<ZodirRoomState> import_full_from_json(std::string_view text) {
  // parse_package has validated the package: a second validation would only repeat its key
  // derivations, which are most of the command's work.
  TRY_ASSIGN(const model::ZodirPackage package, parse_package(text));
  return import_validated(package);
}

}  // namespace lifecycle
