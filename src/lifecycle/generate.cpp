/*
 * Creates a new room package from random bytes. It draws the room key, builds the key schedule
 * once, and draws an admin seed that differs from the candidate derivable from that key. The
 * package receives base64url text of the secrets along with the derived public values. The raw
 * secret copies on the stack are wiped before returning.
 */
#include "lifecycle/generate.hpp"

#include "base/base64.hpp"
#include "derive/derive.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

std::string b64url_encode(base::ByteView bytes) {
  return base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
}

model::ZodirPackage generate_package(const std::string& created_at,
                                     platform::RandomSource& random) {
  base::Bytes32 k_room{};
  base::Bytes32 admin_seed{};
  random.fill(k_room);
  const derive::KeySchedule schedule(k_room);
  base::Bytes32 candidate = schedule.admin_seed_validation_only();
  // Draws again only when a draw equals the candidate. The comparison is constant-time, like the
  // other secret comparisons.
  do {
    random.fill(admin_seed);
  } while (platform::ct_equal(admin_seed, candidate));

  base::Bytes32 admission_secret = schedule.admission_secret();
  const model::Constitution constitution = model::Constitution::zodir_defaults();

  model::ZodirPackage p;
  p.version = 1;
  p.room_mode = "zodir_offline_ceremony";
  p.room_id = derive::derive_room_id(k_room);
  p.k_room_b64 = b64url_encode(k_room);
  p.admin_seed_b64 = b64url_encode(admin_seed);
  p.admission_secret_b64 = b64url_encode(admission_secret);
  p.sas_fingerprint = schedule.sas_fingerprint();
  p.constitution_hash_b64 = b64url_encode(constitution.constitution_hash());
  p.constitution = constitution;
  p.created_at_utc = created_at;

  // The package keeps only the encoded text, so the raw key, seed, candidate and admission secret
  // are zeroed here.
  platform::wipe(k_room);
  platform::wipe(admin_seed);
  platform::wipe(candidate);
  platform::wipe(admission_secret);
  return p;
}

model::ZodirPackage generate_package(const std::string& created_at) {
  return generate_package(created_at, platform::os_random());
}

}  // namespace lifecycle
