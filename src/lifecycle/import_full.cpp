#include "lifecycle/import_full.hpp"

#include "base/try.hpp"
#include "lifecycle/validate.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

model::Result<ZodirRoomState> import_full(const model::ZodirPackage& package) {
  TRY(validate_package(package));
  // The one place where the hash is bound to the constitution it claims to describe.
  const base::Bytes32 computed = package.constitution.constitution_hash();
  TRY_ASSIGN(const base::Bytes32 stored,
             b64url_decode32(package.constitution_hash_b64, "constitution_hash_b64"));
  if (!platform::ct_equal(computed, stored)) {
    return base::unexpected(model::ZodirError(model::DerivationMismatch{"constitution_hash_b64"}));
  }
  ZodirRoomState state;
  TRY_ASSIGN(state.k_room, b64url_decode32(package.k_room_b64, "k_room_b64"));
  TRY_ASSIGN(state.admin_seed, b64url_decode32(package.admin_seed_b64, "admin_seed_b64"));
  TRY_ASSIGN(state.admission_secret,
             b64url_decode32(package.admission_secret_b64, "admission_secret_b64"));
  state.constitution_hash = stored;
  state.topics = derive::derive_topics(state.k_room);
  state.room_secrets = derive::derive_room_secrets(state.k_room);
  state.room_id = package.room_id;
  state.sas_fingerprint = package.sas_fingerprint;
  state.created_at_utc = package.created_at_utc;
  state.delivery_mode = package.constitution.delivery_mode;
  state.is_admin = true;
  state.server_room_registration = false;
  return state;
}

model::Result<ZodirRoomState> import_full_from_json(std::string_view text) {
  TRY_ASSIGN(const model::ZodirPackage package, parse_package(text));
  return import_full(package);
}

}  // namespace lifecycle
