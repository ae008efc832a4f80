/*
 * Maps the room records to and from JSON values. Each record has a RecordShape listing its fields
 * and kinds. The *_from_value readers first run check_struct against that shape, and only then
 * pull fields with field_u32, field_text and the like, which rely on that check. to_value writes
 * members in shape order, and canonical_json sorts and compacts a constitution so its SHA-256 does
 * not depend on that order. keys_of turns a shape into the key list that parsing keeps.
 */
#include "model/types.hpp"

#include <array>

#include "base/json_record.hpp"
#include "platform/crypto.hpp"

namespace model {

namespace json = base::json;
using json::FieldShape;
using json::Kind;
using json::RecordShape;
using json::Value;

namespace {

// Order follows the struct and to_value; the kinds are what check_struct enforces, so under strict
// types "no_catchup": 1 fails where true passes.
constexpr std::array kConstitutionFields = {
    FieldShape{"version", Kind::U32},
    FieldShape{"quorum_threshold_n", Kind::U32},
    FieldShape{"quorum_threshold_m", Kind::U32},
    FieldShape{"membership_mode", Kind::String},
    FieldShape{"retention_mode", Kind::String},
    FieldShape{"last_n_value", Kind::U32},
    FieldShape{"delivery_mode", Kind::String},
    FieldShape{"transport_adapters", Kind::StringArray},
    FieldShape{"transport_no_downgrade", Kind::Bool},
    FieldShape{"checkpoint_updates", Kind::U32},
    FieldShape{"checkpoint_epochs", Kind::U32},
    FieldShape{"metadata_profile", Kind::String},
    FieldShape{"room_mode", Kind::String},
    FieldShape{"no_catchup", Kind::Bool},
};
constexpr RecordShape kConstitutionShape{"Constitution", kConstitutionFields};

// The constitution entry is a Struct pointing at kConstitutionShape, so checking a package also
// checks its nested constitution.
constexpr std::array kPackageFields = {
    FieldShape{"version", Kind::U32},
    FieldShape{"room_mode", Kind::String},
    FieldShape{"room_id", Kind::String},
    FieldShape{"k_room_b64", Kind::String},
    FieldShape{"admin_seed_b64", Kind::String},
    FieldShape{"admission_secret_b64", Kind::String},
    FieldShape{"sas_fingerprint", Kind::String},
    FieldShape{"constitution_hash_b64", Kind::String},
    FieldShape{"constitution", Kind::Struct, &kConstitutionShape},
    FieldShape{"created_at_utc", Kind::String},
};
constexpr RecordShape kPackageShape{"ZodirPackage", kPackageFields};

// An invite carries no admin seed and no constitution; delivery_mode sits at its top level
// instead.
constexpr std::array kInviteFields = {
    FieldShape{"version", Kind::U32},
    FieldShape{"room_mode", Kind::String},
    FieldShape{"room_id", Kind::String},
    FieldShape{"k_room_b64", Kind::String},
    FieldShape{"admission_secret_b64", Kind::String},
    FieldShape{"sas_fingerprint", Kind::String},
    FieldShape{"constitution_hash_b64", Kind::String},
    FieldShape{"delivery_mode", Kind::String},
};
constexpr RecordShape kInviteShape{"JoinInvite", kInviteFields};

// Reads a constitution that has already passed its check.
Constitution read_constitution(const Value& v) {
  const RecordShape& s = kConstitutionShape;
  Constitution c;
  c.version = json::field_u32(v, s, "version");
  c.quorum_threshold_n = json::field_u32(v, s, "quorum_threshold_n");
  c.quorum_threshold_m = json::field_u32(v, s, "quorum_threshold_m");
  c.membership_mode = json::field_text(v, s, "membership_mode");
  c.retention_mode = json::field_text(v, s, "retention_mode");
  c.last_n_value = json::field_u32(v, s, "last_n_value");
  c.delivery_mode = json::field_text(v, s, "delivery_mode");
  // as_array and as_string rely on the StringArray check having passed; the adapters keep their
  // JSON order.
  for (const auto& e : json::field(v, s, "transport_adapters").as_array()) {
    c.transport_adapters.push_back(e.as_string());
  }
  c.transport_no_downgrade = json::field_bool(v, s, "transport_no_downgrade");
  c.checkpoint_updates = json::field_u32(v, s, "checkpoint_updates");
  c.checkpoint_epochs = json::field_u32(v, s, "checkpoint_epochs");
  c.metadata_profile = json::field_text(v, s, "metadata_profile");
  c.room_mode = json::field_text(v, s, "room_mode");
  c.no_catchup = json::field_bool(v, s, "no_catchup");
  return c;
}

}  // namespace

// Passes all four constitution invariants: room_mode and delivery_mode equal kRoomMode and
// kDeliveryMode, and both no_catchup and transport_no_downgrade are true; the literals repeat
// those constants, so they must change together.
Constitution Constitution::zodir_defaults() {
  Constitution c;
  c.version = 1;
  c.quorum_threshold_n = 1;
  c.quorum_threshold_m = 1;
  c.membership_mode = "pinned_keys";
  c.retention_mode = "single_state";
  c.last_n_value = 0;
  c.delivery_mode = "STATELESS_RELAY";
  c.transport_adapters = {"waku", "nostr"};
  c.transport_no_downgrade = true;
  c.checkpoint_updates = 0;
  c.checkpoint_epochs = 0;
  c.metadata_profile = "metadata_resistance";
  c.room_mode = "zodir_offline_ceremony";
  c.no_catchup = true;
  return c;
}

// Because keys are sorted before compact writing, to_value's member order never reaches the hash,
// while any changed field value gives different bytes and so a different hash.
std::string Constitution::canonical_json() const {
  return json::write(json::sorted(to_value(*this)), json::Layout::Compact);
}

// Hashes the exact bytes of canonical_json, giving 32 bytes; two constitutions equal under
// operator== give the same hash.
base::Bytes32 Constitution::constitution_hash() const {
  const std::string canonical = canonical_json();
  return platform::sha256(base::as_bytes(canonical));
}

Value to_value(const Constitution& c) {
  Value v = Value::object();
  v.add("version", Value::uint(c.version));
  v.add("quorum_threshold_n", Value::uint(c.quorum_threshold_n));
  v.add("quorum_threshold_m", Value::uint(c.quorum_threshold_m));
  v.add("membership_mode", Value::string(c.membership_mode));
  v.add("retention_mode", Value::string(c.retention_mode));
  v.add("last_n_value", Value::uint(c.last_n_value));
  v.add("delivery_mode", Value::string(c.delivery_mode));
  std::vector<Value> adapters;
  for (const auto& a : c.transport_adapters) {
    adapters.push_back(Value::string(a));
  }
  v.add("transport_adapters", Value::array(std::move(adapters)));
  v.add("transport_no_downgrade", Value::boolean(c.transport_no_downgrade));
  v.add("checkpoint_updates", Value::uint(c.checkpoint_updates));
  v.add("checkpoint_epochs", Value::uint(c.checkpoint_epochs));
  v.add("metadata_profile", Value::string(c.metadata_profile));
  v.add("room_mode", Value::string(c.room_mode));
  v.add("no_catchup", Value::boolean(c.no_catchup));
  return v;
}

// Secrets are written as their stored base64url text, not re-encoded; the constitution nests as an
// object.
Value to_value(const ZodirPackage& p) {
  Value v = Value::object();
  v.add("version", Value::uint(p.version));
  v.add("room_mode", Value::string(p.room_mode));
  v.add("room_id", Value::string(p.room_id));
  v.add("k_room_b64", Value::string(p.k_room_b64));
  v.add("admin_seed_b64", Value::string(p.admin_seed_b64));
  v.add("admission_secret_b64", Value::string(p.admission_secret_b64));
  v.add("sas_fingerprint", Value::string(p.sas_fingerprint));
  v.add("constitution_hash_b64", Value::string(p.constitution_hash_b64));
  v.add("constitution", to_value(p.constitution));
  v.add("created_at_utc", Value::string(p.created_at_utc));
  return v;
}

Value to_value(const JoinInvite& i) {
  Value v = Value::object();
  v.add("version", Value::uint(i.version));
  v.add("room_mode", Value::string(i.room_mode));
  v.add("room_id", Value::string(i.room_id));
  v.add("k_room_b64", Value::string(i.k_room_b64));
  v.add("admission_secret_b64", Value::string(i.admission_secret_b64));
  v.add("sas_fingerprint", Value::string(i.sas_fingerprint));
  v.add("constitution_hash_b64", Value::string(i.constitution_hash_b64));
  v.add("delivery_mode", Value::string(i.delivery_mode));
  return v;
}

namespace {
// Only top-level names are listed, so "constitution" is kept but its inner keys are not named
// separately.
std::vector<std::string_view> keys_of(const RecordShape& shape) {
  std::vector<std::string_view> keys;
  for (const auto& f : shape.fields) {
    keys.push_back(f.name);
  }
  return keys;
}
}  // namespace

// These lists become the keys parse_artifact keeps while parsing, before the forbidden keys are
// appended.
std::vector<std::string_view> package_keys() {
  return keys_of(kPackageShape);
}
std::vector<std::string_view> invite_keys() {
  return keys_of(kInviteShape);
}

// The check runs first so read_constitution can skip its own; a failure passes on the reader's
// message unchanged.
base::Result<Constitution, std::string> constitution_from_value(const Value& v) {
  auto checked = json::check_struct(v, kConstitutionShape);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  return read_constitution(v);
}

// Same pattern as constitution_from_value; since the package check covers the nested constitution,
// read_constitution's precondition holds for the constitution field.
base::Result<ZodirPackage, std::string> package_from_value(const Value& v) {
  const RecordShape& s = kPackageShape;
  auto checked = json::check_struct(v, s);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  ZodirPackage p;
  p.version = json::field_u32(v, s, "version");
  p.room_mode = json::field_text(v, s, "room_mode");
  p.room_id = json::field_text(v, s, "room_id");
  p.k_room_b64 = json::field_text(v, s, "k_room_b64");
  p.admin_seed_b64 = json::field_text(v, s, "admin_seed_b64");
  p.admission_secret_b64 = json::field_text(v, s, "admission_secret_b64");
  p.sas_fingerprint = json::field_text(v, s, "sas_fingerprint");
  p.constitution_hash_b64 = json::field_text(v, s, "constitution_hash_b64");
  p.constitution = read_constitution(json::field(v, s, "constitution"));
  p.created_at_utc = json::field_text(v, s, "created_at_utc");
  return p;
}

// Reads the eight invite fields only after check_struct has accepted the value; unknown members
// are left unread.
base::Result<JoinInvite, std::string> invite_from_value(const Value& v) {
  const RecordShape& s = kInviteShape;
  auto checked = json::check_struct(v, s);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  JoinInvite i;
  i.version = json::field_u32(v, s, "version");
  i.room_mode = json::field_text(v, s, "room_mode");
  i.room_id = json::field_text(v, s, "room_id");
  i.k_room_b64 = json::field_text(v, s, "k_room_b64");
  i.admission_secret_b64 = json::field_text(v, s, "admission_secret_b64");
  i.sas_fingerprint = json::field_text(v, s, "sas_fingerprint");
  i.constitution_hash_b64 = json::field_text(v, s, "constitution_hash_b64");
  i.delivery_mode = json::field_text(v, s, "delivery_mode");
  return i;
}

}  // namespace model
