#include "model/types.hpp"

#include <array>

#include "platform/crypto.hpp"

namespace model {

namespace json = base::json;
using json::FieldSpec;
using json::Kind;
using json::StructSpec;
using json::Value;

namespace {

constexpr std::array kConstitutionFields = {
    FieldSpec{"version", Kind::U32},
    FieldSpec{"quorum_threshold_n", Kind::U32},
    FieldSpec{"quorum_threshold_m", Kind::U32},
    FieldSpec{"membership_mode", Kind::String},
    FieldSpec{"retention_mode", Kind::String},
    FieldSpec{"last_n_value", Kind::U32},
    FieldSpec{"delivery_mode", Kind::String},
    FieldSpec{"transport_adapters", Kind::StringArray},
    FieldSpec{"transport_no_downgrade", Kind::Bool},
    FieldSpec{"checkpoint_updates", Kind::U32},
    FieldSpec{"checkpoint_epochs", Kind::U32},
    FieldSpec{"metadata_profile", Kind::String},
    FieldSpec{"room_mode", Kind::String},
    FieldSpec{"no_catchup", Kind::Bool},
};
constexpr StructSpec kConstitutionSpec{"Constitution", kConstitutionFields};

constexpr std::array kPackageFields = {
    FieldSpec{"version", Kind::U32},
    FieldSpec{"room_mode", Kind::String},
    FieldSpec{"room_id", Kind::String},
    FieldSpec{"k_room_b64", Kind::String},
    FieldSpec{"admin_seed_b64", Kind::String},
    FieldSpec{"admission_secret_b64", Kind::String},
    FieldSpec{"sas_fingerprint", Kind::String},
    FieldSpec{"constitution_hash_b64", Kind::String},
    FieldSpec{"constitution", Kind::Struct, &kConstitutionSpec},
    FieldSpec{"created_at_utc", Kind::String},
};
constexpr StructSpec kPackageSpec{"ZodirPackage", kPackageFields};

constexpr std::array kInviteFields = {
    FieldSpec{"version", Kind::U32},
    FieldSpec{"room_mode", Kind::String},
    FieldSpec{"room_id", Kind::String},
    FieldSpec{"k_room_b64", Kind::String},
    FieldSpec{"admission_secret_b64", Kind::String},
    FieldSpec{"sas_fingerprint", Kind::String},
    FieldSpec{"constitution_hash_b64", Kind::String},
    FieldSpec{"delivery_mode", Kind::String},
};
constexpr StructSpec kInviteSpec{"JoinInvite", kInviteFields};

std::uint32_t u32(const Value& record, const StructSpec& spec, std::size_t i) {
  return static_cast<std::uint32_t>(json::field(record, spec, i).as_uint());
}
const std::string& str(const Value& record, const StructSpec& spec, std::size_t i) {
  return json::field(record, spec, i).as_string();
}
bool boolean(const Value& record, const StructSpec& spec, std::size_t i) {
  return json::field(record, spec, i).as_bool();
}

// Reads a constitution that has already passed its check.
Constitution read_constitution(const Value& v) {
  const StructSpec& s = kConstitutionSpec;
  Constitution c;
  c.version = u32(v, s, 0);
  c.quorum_threshold_n = u32(v, s, 1);
  c.quorum_threshold_m = u32(v, s, 2);
  c.membership_mode = str(v, s, 3);
  c.retention_mode = str(v, s, 4);
  c.last_n_value = u32(v, s, 5);
  c.delivery_mode = str(v, s, 6);
  for (const auto& e : json::field(v, s, 7).as_array()) {
    c.transport_adapters.push_back(e.as_string());
  }
  c.transport_no_downgrade = boolean(v, s, 8);
  c.checkpoint_updates = u32(v, s, 9);
  c.checkpoint_epochs = u32(v, s, 10);
  c.metadata_profile = str(v, s, 11);
  c.room_mode = str(v, s, 12);
  c.no_catchup = boolean(v, s, 13);
  return c;
}

}  // namespace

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

std::string Constitution::canonical_json() const {
  return json::write(json::sorted(to_value(*this)), json::Layout::Compact);
}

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
std::vector<std::string_view> keys_of(const StructSpec& spec) {
  std::vector<std::string_view> keys;
  for (const auto& f : spec.fields) {
    keys.push_back(f.name);
  }
  return keys;
}
}  // namespace

std::vector<std::string_view> package_keys() {
  return keys_of(kPackageSpec);
}
std::vector<std::string_view> invite_keys() {
  return keys_of(kInviteSpec);
}

base::Result<Constitution, std::string> constitution_from_value(const Value& v) {
  auto checked = json::check_struct(v, kConstitutionSpec);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  return read_constitution(v);
}

base::Result<ZodirPackage, std::string> package_from_value(const Value& v) {
  const StructSpec& s = kPackageSpec;
  auto checked = json::check_struct(v, s);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  ZodirPackage p;
  p.version = u32(v, s, 0);
  p.room_mode = str(v, s, 1);
  p.room_id = str(v, s, 2);
  p.k_room_b64 = str(v, s, 3);
  p.admin_seed_b64 = str(v, s, 4);
  p.admission_secret_b64 = str(v, s, 5);
  p.sas_fingerprint = str(v, s, 6);
  p.constitution_hash_b64 = str(v, s, 7);
  p.constitution = read_constitution(json::field(v, s, 8));
  p.created_at_utc = str(v, s, 9);
  return p;
}

base::Result<JoinInvite, std::string> invite_from_value(const Value& v) {
  const StructSpec& s = kInviteSpec;
  auto checked = json::check_struct(v, s);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  JoinInvite i;
  i.version = u32(v, s, 0);
  i.room_mode = str(v, s, 1);
  i.room_id = str(v, s, 2);
  i.k_room_b64 = str(v, s, 3);
  i.admission_secret_b64 = str(v, s, 4);
  i.sas_fingerprint = str(v, s, 5);
  i.constitution_hash_b64 = str(v, s, 6);
  i.delivery_mode = str(v, s, 7);
  return i;
}

}  // namespace model
