/*
 * Parses package and invite texts into typed records and checks them. Both go through
 * parse_artifact for JSON and forbidden keys, then the model reader, then validate_package or
 * validate_invite, which test each value's form before any derivation from k_room. Secret fields
 * are decoded into Secret32 holders, and each temporary decode buffer is wiped. The first failure
 * is returned as a ZodirError.
 */
#include "lifecycle/validate.hpp"

#include <array>
#include <cstring>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "derive/derive.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

namespace json = base::json;
using model::InvalidFormat;
using model::ZodirError;

namespace {

// Keys that would mean server-side room or capability material: elite rooms never have any.
constexpr std::array<std::string_view, 6> kInviteForbidden = {
    "admin_seed_b64", "admin_seed", "server_room_registration",
    "server_create",  "mint_token", "mint_capability"};
// Package keys that are forbidden; the admin seed names are absent because a package carries
// admin_seed_b64 as one of its own fields.
constexpr std::array<std::string_view, 4> kPackageForbidden = {
    "server_room_registration", "server_create", "mint_token", "mint_capability"};

// Wraps an error once, so each function here can return it whatever its result type.
base::Unexpected<ZodirError> fail(ZodirError e) {
  return base::unexpected(std::move(e));
}

// N lets both forbidden arrays, of 6 and 4 keys, share this code; fields is taken by value because
// it is extended.
template <std::size_t N>
model::Result<json::Value> parse_artifact(std::string_view text,
                                          const std::array<std::string_view, N>& forbidden,
                                          std::vector<std::string_view> fields) {
  // Only the record's own members and the forbidden keys are ever looked at; the values of
  // other members are checked for syntax but not kept, which keeps large inputs cheap.
  fields.insert(fields.end(), forbidden.begin(), forbidden.end());
  auto value = json::parse_keeping(text, fields);
  if (!value) {
    // No field is known yet, so the pseudo-field "<json>" names the text and the parser's message
    // becomes the reason.
    return fail(InvalidFormat{"<json>", "invalid JSON: " + value.error()});
  }
  // Only the top-level keys of an object are scanned; any other value goes on unscanned to the
  // record reader.
  if (value->is_object()) {
    // Keys are tried in array order, so an invite holding both "admin_seed" and "mint_token"
    // reports "admin_seed".
    for (const auto key : forbidden) {
      if (value->find(key) != nullptr) {
        return fail(model::ForbiddenField{std::string(key)});
      }
    }
  }
  return std::move(value).value();
}

// These three form checks quote the rejected value in their reason; they are applied to room_mode,
// room_id and sas_fingerprint, never to a _b64 field.
model::Result<void> check_room_mode(const std::string& room_mode) {
  if (room_mode != model::kRoomMode) {
    return fail(InvalidFormat{
        "room_mode", "expected '" + std::string(model::kRoomMode) + "', got '" + room_mode + "'"});
  }
  return {};
}

model::Result<void> check_room_id(const std::string& room_id) {
  if (!model::is_valid_room_id_format(room_id)) {
    return fail(
        InvalidFormat{"room_id", "must match /^room_[0-9a-f]{12}$/, got '" + room_id + "'"});
  }
  return {};
}

model::Result<void> check_sas(const std::string& sas) {
  if (!model::is_valid_sas_fingerprint(sas)) {
    return fail(
        InvalidFormat{"sas_fingerprint", "must be exactly 6 decimal digits, got '" + sas + "'"});
  }
  return {};
}

}  // namespace

// Padded base64url of 32 bytes is 44 characters ending in a single '='; 44 characters ending in
// "==" decode to 31 bytes and fail the length check.
model::Result<base::Bytes32> b64url_decode32(std::string_view text, std::string_view field) {
  auto bytes = base::b64::decode(text, base::b64::Alphabet::UrlSafe);
  if (!bytes) {
    return fail(InvalidFormat{field, "invalid base64url (padded form required): " + bytes.error()});
  }
  if (bytes->size() != 32) {
    // The wrong-length bytes may still be secret, so they are wiped before the error returns.
    platform::wipe(*bytes);
    return fail(InvalidFormat{field, "decoded length must be exactly 32 bytes"});
  }
  base::Bytes32 out{};
  std::memcpy(out.data(), bytes->data(), 32);
  platform::wipe(*bytes);
  return out;
}

// Checks run room_mode, no_catchup, transport_no_downgrade, delivery_mode, and the first broken
// rule is reported; Constitution::zodir_defaults passes all four.
model::Result<void> check_constitution_invariants(const model::Constitution& c) {
  using model::ConstitutionInvariantViolation;
  if (c.room_mode != model::kRoomMode) {
    return fail(ConstitutionInvariantViolation{
        "room_mode must be '" + std::string(model::kRoomMode) + "', got '" + c.room_mode + "'"});
  }
  if (!c.no_catchup) {
    return fail(ConstitutionInvariantViolation{"no_catchup must be true for elite rooms"});
  }
  if (!c.transport_no_downgrade) {
    return fail(
        ConstitutionInvariantViolation{"transport_no_downgrade must be true for elite rooms"});
  }
  if (c.delivery_mode != model::kDeliveryMode) {
    return fail(ConstitutionInvariantViolation{"delivery_mode must be '" +
                                               std::string(model::kDeliveryMode) +
                                               "' for elite rooms, got '" + c.delivery_mode + "'"});
  }
  return {};
}

// Form checks run before any derivation, so a malformed room_id yields InvalidFormat rather than
// DerivationMismatch; derivations are compared admission secret first, then SAS, then room id.
model::Result<void> validate_invite(const model::JoinInvite& invite) {
  if (invite.version != 1) {
    return fail(model::UnknownVersion{invite.version});
  }
  TRY(check_room_mode(invite.room_mode));
  TRY(check_room_id(invite.room_id));
  TRY(check_sas(invite.sas_fingerprint));
  if (!model::is_valid_delivery_mode(invite.delivery_mode)) {
    return fail(InvalidFormat{
        "delivery_mode", "unsupported delivery_mode '" + invite.delivery_mode + "'; only '" +
                             std::string(model::kDeliveryMode) + "' is supported for elite rooms"});
  }
  base::Secret32 k_room;
  TRY_ASSIGN(k_room.mutable_bytes(), b64url_decode32(invite.k_room_b64, "k_room_b64"));
  base::Secret32 admission;
  TRY_ASSIGN(admission.mutable_bytes(),
             b64url_decode32(invite.admission_secret_b64, "admission_secret_b64"));
  // The hash is decoded only to check its form; its value is discarded here.
  TRY(b64url_decode32(invite.constitution_hash_b64, "constitution_hash_b64"));
  const derive::KeySchedule schedule(k_room.bytes());
  base::Bytes32 admission_derived = schedule.admission_secret();
  const base::Secret32 derived(admission_derived);
  // Secrets are compared with ct_equal; the SAS and room id below are compared with plain !=.
  if (!platform::ct_equal(derived.bytes(), admission.bytes())) {
    return fail(model::DerivationMismatch{"admission_secret_b64"});
  }
  if (schedule.sas_fingerprint() != invite.sas_fingerprint) {
    return fail(model::DerivationMismatch{"sas_fingerprint"});
  }
  if (derive::derive_room_id(k_room.bytes()) != invite.room_id) {
    return fail(model::DerivationMismatch{"room_id"});
  }
  return {};
}

// Unlike an invite, a package has its delivery mode checked inside its constitution, and the admin
// seed's independence is checked before any derivation; derivation order here is room id,
// admission secret, then SAS.
model::Result<void> validate_package(const model::ZodirPackage& package) {
  if (package.version != 1) {
    return fail(model::UnknownVersion{package.version});
  }
  TRY(check_room_mode(package.room_mode));
  TRY(check_room_id(package.room_id));
  // Only emptiness after trimming is tested: "  " fails, while any non-blank text passes without
  // being parsed as a time.
  if (base::utf8::trim(package.created_at_utc).empty()) {
    return fail(InvalidFormat{"created_at_utc", "must be a non-empty ISO 8601 timestamp string"});
  }
  TRY(check_sas(package.sas_fingerprint));
  base::Secret32 k_room;
  TRY_ASSIGN(k_room.mutable_bytes(), b64url_decode32(package.k_room_b64, "k_room_b64"));
  base::Secret32 admin_seed;
  TRY_ASSIGN(admin_seed.mutable_bytes(), b64url_decode32(package.admin_seed_b64, "admin_seed_b64"));
  base::Secret32 admission;
  TRY_ASSIGN(admission.mutable_bytes(),
             b64url_decode32(package.admission_secret_b64, "admission_secret_b64"));
  TRY(b64url_decode32(package.constitution_hash_b64, "constitution_hash_b64"));
  TRY(check_constitution_invariants(package.constitution));
  const derive::KeySchedule schedule(k_room.bytes());
  // Fails with AdminSeedNotIndependent when the key schedule rejects the admin seed against
  // k_room; this comes before every derivation comparison.
  if (!schedule.admin_seed_is_independent(admin_seed.bytes())) {
    return fail(model::AdminSeedNotIndependent{});
  }
  if (derive::derive_room_id(k_room.bytes()) != package.room_id) {
    return fail(model::DerivationMismatch{"room_id"});
  }
  base::Bytes32 admission_derived = schedule.admission_secret();
  const base::Secret32 derived(admission_derived);
  if (!platform::ct_equal(derived.bytes(), admission.bytes())) {
    return fail(model::DerivationMismatch{"admission_secret_b64"});
  }
  if (schedule.sas_fingerprint() != package.sas_fingerprint) {
    return fail(model::DerivationMismatch{"sas_fingerprint"});
  }
  return {};
}

model::Result<model::ZodirPackage> parse_package(std::string_view text) {
  TRY_ASSIGN(const json::Value value,
             parse_artifact(text, kPackageForbidden, model::package_keys()));
  auto package = model::package_from_value(value);
  if (!package) {
    return fail(InvalidFormat{"<package>", "package schema mismatch: " + package.error()});
  }
  TRY(validate_package(*package));
  return std::move(package).value();
}

model::Result<model::JoinInvite> parse_invite(std::string_view text) {
  TRY_ASSIGN(const json::Value value, parse_artifact(text, kInviteForbidden, model::invite_keys()));
  auto invite = model::invite_from_value(value);
  if (!invite) {
    return fail(InvalidFormat{"<invite>", "invite schema mismatch: " + invite.error()});
  }
  TRY(validate_invite(*invite));
  return std::move(invite).value();
}

}  // namespace lifecycle
