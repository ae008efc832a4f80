#include "store/persist.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "derive/derive.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/private_files.hpp"

namespace store {

namespace json = base::json;
using model::PersistError;

namespace {

constexpr std::string_view kCreatorSuffix = "-creator.json";
constexpr std::string_view kJoinerSuffix = "-joiner.json";

constexpr json::FieldShape kCreatorFields[] = {
    {"record_type", json::Kind::String},     {"version", json::Kind::U32},
    {"room_id", json::Kind::String},         {"k_room_hex", json::Kind::String},
    {"admin_seed_hex", json::Kind::String},  {"constitution_hash_hex", json::Kind::String},
    {"created_at_utc", json::Kind::String},  {"delivery_mode", json::Kind::String},
    {"sas_fingerprint", json::Kind::String},
};
constexpr json::RecordShape kCreatorShape{"CreatorPersistRecord", kCreatorFields,
                                          /*deny_unknown=*/true, /*allow_array=*/false};

constexpr json::FieldShape kJoinerFields[] = {
    {"record_type", json::Kind::String},
    {"version", json::Kind::U32},
    {"room_id", json::Kind::String},
    {"k_room_hex", json::Kind::String},
    {"constitution_hash_hex", json::Kind::String},
    {"delivery_mode", json::Kind::String},
    {"sas_fingerprint", json::Kind::String},
};
constexpr json::RecordShape kJoinerShape{"JoinerPersistRecord", kJoinerFields,
                                         /*deny_unknown=*/true, /*allow_array=*/false};

model::ZodirError persist_error(std::string message) {
  return PersistError{std::move(message)};
}

void wipe_text(std::string& text) {
  platform::wipe(text.data(), text.size());
  text.clear();
}

// Record texts and their parsed values carry keys in hex: every copy is zeroed once used.
void wipe_strings(json::Value& value) {
  switch (value.type()) {
    case json::Type::String:
      wipe_text(value.as_string());
      break;
    case json::Type::Array:
      for (auto& e : value.as_array()) {
        wipe_strings(e);
      }
      break;
    case json::Type::Object:
      for (auto& m : value.members()) {
        wipe_strings(m.value);
      }
      break;
    default:
      break;
  }
}

class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<std::string*> texts) : m_texts(texts) {}
  ~WipeOnExit() {
    for (std::string* t : m_texts) {
      wipe_text(*t);
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> m_texts;
};

// A decoded key held while a record is checked; zeroed on every way out.
struct WipedKey {
  base::Bytes32 bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() { platform::wipe(bytes); }
};

std::string hex_of(const base::Bytes32& bytes) {
  return base::hex::encode(bytes);
}

std::string render(json::Value value) {
  // The writer cannot fail for a record of texts and one integer, so saving has no
  // serialisation failure to report.
  std::string text = json::write(value, json::Layout::Indented);
  wipe_strings(value);
  return text;
}

std::string_view role_suffix_stripped(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return {};
  }
  return name.substr(0, name.size() - suffix.size());
}

}  // namespace

std::string_view to_string(RoomRole role) {
  return role == RoomRole::Creator ? "Creator" : "Joiner";
}

std::string to_text(const CreatorPersistRecord& r) {
  json::Value v = json::Value::object();
  v.add("record_type", json::Value::string(r.record_type));
  v.add("version", json::Value::uint(r.version));
  v.add("room_id", json::Value::string(r.room_id));
  v.add("k_room_hex", json::Value::string(r.k_room_hex));
  v.add("admin_seed_hex", json::Value::string(r.admin_seed_hex));
  v.add("constitution_hash_hex", json::Value::string(r.constitution_hash_hex));
  v.add("created_at_utc", json::Value::string(r.created_at_utc));
  v.add("delivery_mode", json::Value::string(r.delivery_mode));
  v.add("sas_fingerprint", json::Value::string(r.sas_fingerprint));
  return render(std::move(v));
}

std::string to_text(const JoinerPersistRecord& r) {
  json::Value v = json::Value::object();
  v.add("record_type", json::Value::string(r.record_type));
  v.add("version", json::Value::uint(r.version));
  v.add("room_id", json::Value::string(r.room_id));
  v.add("k_room_hex", json::Value::string(r.k_room_hex));
  v.add("constitution_hash_hex", json::Value::string(r.constitution_hash_hex));
  v.add("delivery_mode", json::Value::string(r.delivery_mode));
  v.add("sas_fingerprint", json::Value::string(r.sas_fingerprint));
  return render(std::move(v));
}

base::Result<CreatorPersistRecord, std::string> creator_record_from_text(std::string_view text) {
  TRY_ASSIGN(json::Value v, json::parse_struct(text, kCreatorShape));
  CreatorPersistRecord r;
  r.record_type = json::field_text(v, kCreatorShape, "record_type");
  r.version = json::field_u32(v, kCreatorShape, "version");
  r.room_id = json::field_text(v, kCreatorShape, "room_id");
  r.k_room_hex = json::field_text(v, kCreatorShape, "k_room_hex");
  r.admin_seed_hex = json::field_text(v, kCreatorShape, "admin_seed_hex");
  r.constitution_hash_hex = json::field_text(v, kCreatorShape, "constitution_hash_hex");
  r.created_at_utc = json::field_text(v, kCreatorShape, "created_at_utc");
  r.delivery_mode = json::field_text(v, kCreatorShape, "delivery_mode");
  r.sas_fingerprint = json::field_text(v, kCreatorShape, "sas_fingerprint");
  wipe_strings(v);
  return r;
}

base::Result<JoinerPersistRecord, std::string> joiner_record_from_text(std::string_view text) {
  TRY_ASSIGN(json::Value v, json::parse_struct(text, kJoinerShape));
  JoinerPersistRecord r;
  r.record_type = json::field_text(v, kJoinerShape, "record_type");
  r.version = json::field_u32(v, kJoinerShape, "version");
  r.room_id = json::field_text(v, kJoinerShape, "room_id");
  r.k_room_hex = json::field_text(v, kJoinerShape, "k_room_hex");
  r.constitution_hash_hex = json::field_text(v, kJoinerShape, "constitution_hash_hex");
  r.delivery_mode = json::field_text(v, kJoinerShape, "delivery_mode");
  r.sas_fingerprint = json::field_text(v, kJoinerShape, "sas_fingerprint");
  wipe_strings(v);
  return r;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

// ---- Store ----------------------------------------------------------------------------

model::Result<std::string> PersistStore::default_dir_for(const std::optional<std::string>& home) {
  if (!home || !base::utf8::is_valid(*home)) {
    return base::unexpected(persist_error("HOME environment variable is not set"));
  }
  if (home->empty()) {
    return base::unexpected(persist_error("HOME environment variable is empty"));
  }
  return join_path(join_path(*home, ".orvane"), "zodir");
}

model::Result<std::string> PersistStore::default_dir() {
  return default_dir_for(platform::get_env("HOME"));
}

model::Result<PersistStore> PersistStore::create(std::string dir) {
  auto made = platform::create_directories_private(dir);
  if (!made) {
    return base::unexpected(
        persist_error("cannot create store directory '" + dir + "': " + made.error()));
  }
  return PersistStore(std::move(dir));
}

std::string PersistStore::creator_path(std::string_view room_id) const {
  return join_path(m_dir, std::string(room_id) + std::string(kCreatorSuffix));
}

std::string PersistStore::joiner_path(std::string_view room_id) const {
  return join_path(m_dir, std::string(room_id) + std::string(kJoinerSuffix));
}

model::Result<void> atomic_write(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  auto replaced = platform::atomic_replace_private(path, tmp, bytes);
  if (replaced) {
    return {};
  }
  const platform::ReplaceError& e = replaced.error();
  switch (e.stage) {
    case platform::ReplaceStage::WriteTemp:
      return base::unexpected(
          persist_error("cannot write temp file '" + tmp + "': " + e.description));
    case platform::ReplaceStage::Rename:
      return base::unexpected(
          persist_error("cannot rename '" + tmp + "' to '" + path + "': " + e.description));
    case platform::ReplaceStage::SyncDir:
      break;
  }
  return base::unexpected(
      persist_error("cannot sync directory of '" + path + "': " + e.description));
}

model::Result<void> PersistStore::save_creator(const lifecycle::ZodirRoomState& state) const {
  CreatorPersistRecord record{
      .record_type = std::string(kCreatorRecordType),
      .version = kRecordVersion,
      .room_id = state.room_id,
      .k_room_hex = hex_of(state.k_room),
      .admin_seed_hex = hex_of(state.admin_seed),
      .constitution_hash_hex = hex_of(state.constitution_hash),
      .created_at_utc = state.created_at_utc,
      .delivery_mode = state.delivery_mode,
      .sas_fingerprint = state.sas_fingerprint,
  };
  std::string text = to_text(record);
  const WipeOnExit wipe{&record.k_room_hex, &record.admin_seed_hex, &text};
  return atomic_write(creator_path(state.room_id), text);
}

model::Result<void> PersistStore::save_joiner(const lifecycle::JoinerRoomState& state) const {
  auto decoded = base::b64::decode(state.constitution_hash_b64, base::b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected(
        persist_error("cannot decode constitution_hash_b64 for storage: " + decoded.error()));
  }
  if (decoded->size() != 32) {
    return base::unexpected(
        persist_error("cannot decode constitution_hash_b64 for storage: expected 32 bytes"));
  }
  JoinerPersistRecord record{
      .record_type = std::string(kJoinerRecordType),
      .version = kRecordVersion,
      .room_id = state.room_id,
      .k_room_hex = hex_of(state.k_room),
      .constitution_hash_hex = base::hex::encode(*decoded),
      .delivery_mode = state.delivery_mode,
      .sas_fingerprint = state.sas_fingerprint,
  };
  std::string text = to_text(record);
  const WipeOnExit wipe{&record.k_room_hex, &text};
  return atomic_write(joiner_path(state.room_id), text);
}

model::Result<std::vector<std::pair<std::string, RoomRole>>> PersistStore::list_rooms() const {
  auto names = platform::list_directory(m_dir);
  if (!names) {
    return base::unexpected(
        persist_error("cannot list store directory '" + m_dir + "': " + names.error()));
  }
  std::vector<std::pair<std::string, RoomRole>> rooms;
  for (const std::string& raw : *names) {
    const std::string name = base::utf8::lossy(raw);
    if (const auto id = role_suffix_stripped(name, kCreatorSuffix);
        model::is_valid_room_id_format(id)) {
      rooms.emplace_back(std::string(id), RoomRole::Creator);
    } else if (const auto jid = role_suffix_stripped(name, kJoinerSuffix);
               model::is_valid_room_id_format(jid)) {
      rooms.emplace_back(std::string(jid), RoomRole::Joiner);
    }
  }
  std::stable_sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return to_string(a.second) < to_string(b.second);
  });
  return rooms;
}

// ---- Field checks ---------------------------------------------------------------------

model::Result<void> validate_hex64(std::string_view name, std::string_view value) {
  if (value.size() != 64) {
    return base::unexpected(persist_error("field '" + std::string(name) +
                                          "': expected 64 hex chars, got " +
                                          std::to_string(value.size())));
  }
  if (!model::is_lower_hex64(value)) {
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': contains non-lowercase-hex characters"));
  }
  return {};
}

model::Result<void> validate_room_id_field(std::string_view value) {
  if (!model::is_valid_room_id_format(value)) {
    return base::unexpected(
        persist_error("record room_id has invalid format: '" + std::string(value) + "'"));
  }
  return {};
}

model::Result<void> validate_delivery_mode_field(std::string_view value) {
  if (!model::is_valid_delivery_mode(value)) {
    return base::unexpected(
        persist_error("record delivery_mode is unsupported: '" + std::string(value) + "'"));
  }
  return {};
}

model::Result<void> validate_sas_fingerprint_field(std::string_view value) {
  if (!model::is_valid_sas_fingerprint(value)) {
    return base::unexpected(persist_error(
        "record sas_fingerprint must be 6 decimal digits, got: '" + std::string(value) + "'"));
  }
  return {};
}

namespace persist {

model::Result<base::Bytes32> decode_hex32(std::string_view name, std::string_view value) {
  auto decoded = base::hex::decode(value);
  if (!decoded) {
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': invalid hex: " + decoded.error()));
  }
  if (decoded->size() != 32) {
    platform::wipe(*decoded);
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': expected 32 bytes after hex decode"));
  }
  base::Bytes32 out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  platform::wipe(*decoded);
  return out;
}

}  // namespace persist

// ---- Loading --------------------------------------------------------------------------

namespace {

model::Result<std::string> read_record(const std::string& path, std::string_view role) {
  auto text = platform::read_text_file(path);
  if (!text) {
    return base::unexpected(persist_error("cannot read " + std::string(role) + " record '" + path +
                                          "': " + text.error()));
  }
  return std::move(text).value();
}

model::Result<void> check_record_type(std::string_view found, std::string_view expected) {
  if (found != expected) {
    return base::unexpected(persist_error("wrong record_type: expected '" + std::string(expected) +
                                          "', got '" + std::string(found) + "'"));
  }
  return {};
}

model::Result<void> check_version(std::uint32_t version) {
  if (version != kRecordVersion) {
    return base::unexpected(model::UnknownVersion{version});
  }
  return {};
}

// The room id and fingerprint are public values and may be quoted; no key material is.
model::Result<void> check_matches(std::string_view role, std::string_view field,
                                  const std::string& stored, const std::string& derived) {
  if (stored != derived) {
    return base::unexpected(persist_error(std::string(role) + " record: " + std::string(field) +
                                          " mismatch: stored '" + stored + "', derived '" +
                                          derived + "'"));
  }
  return {};
}

}  // namespace

model::Result<lifecycle::ZodirRoomState> PersistStore::load_creator(
    std::string_view room_id) const {
  if (!model::is_valid_room_id_format(room_id)) {
    return base::unexpected(
        persist_error("invalid room_id format: '" + std::string(room_id) + "'"));
  }
  const std::string path = creator_path(room_id);
  TRY_ASSIGN(std::string text, read_record(path, "creator"));
  auto parsed = creator_record_from_text(text);
  wipe_text(text);
  if (!parsed) {
    return base::unexpected(
        persist_error("cannot parse creator record '" + path + "': " + parsed.error()));
  }
  CreatorPersistRecord r = std::move(parsed).value();
  const WipeOnExit wipe{&r.k_room_hex, &r.admin_seed_hex};

  TRY(check_record_type(r.record_type, kCreatorRecordType));
  TRY(check_version(r.version));
  TRY(validate_hex64("k_room_hex", r.k_room_hex));
  TRY(validate_hex64("admin_seed_hex", r.admin_seed_hex));
  TRY(validate_hex64("constitution_hash_hex", r.constitution_hash_hex));
  TRY(validate_room_id_field(r.room_id));
  TRY(validate_delivery_mode_field(r.delivery_mode));
  TRY(validate_sas_fingerprint_field(r.sas_fingerprint));
  if (r.created_at_utc.empty()) {
    return base::unexpected(persist_error("creator record: created_at_utc is empty"));
  }

  WipedKey k_room;
  WipedKey admin_seed;
  TRY_ASSIGN(k_room.bytes, persist::decode_hex32("k_room_hex", r.k_room_hex));
  TRY_ASSIGN(admin_seed.bytes, persist::decode_hex32("admin_seed_hex", r.admin_seed_hex));
  TRY_ASSIGN(const base::Bytes32 constitution_hash,
             persist::decode_hex32("constitution_hash_hex", r.constitution_hash_hex));
  if (!derive::admin_seed_is_independent(k_room.bytes, admin_seed.bytes)) {
    return base::unexpected(
        persist_error("creator record: admin_seed equals HKDF-derivable candidate from k_room "
                      "(Admin Separation Rule violated \u2014 record rejected)"));
  }
  TRY(check_matches("creator", "room_id", r.room_id, derive::derive_room_id(k_room.bytes)));
  TRY(check_matches("creator", "sas_fingerprint", r.sas_fingerprint,
                    derive::derive_sas_fingerprint(k_room.bytes)));

  lifecycle::ZodirRoomState state;
  state.k_room = k_room.bytes;
  state.admin_seed = admin_seed.bytes;
  state.constitution_hash = constitution_hash;
  state.room_id = std::move(r.room_id);
  state.sas_fingerprint = std::move(r.sas_fingerprint);
  state.created_at_utc = std::move(r.created_at_utc);
  state.delivery_mode = std::move(r.delivery_mode);
  state.admission_secret = derive::derive_admission_secret(state.k_room);
  state.topics = derive::derive_topics(state.k_room);
  state.room_secrets = derive::derive_room_secrets(state.k_room);
  state.is_admin = true;
  state.server_room_registration = false;
  return state;
}

model::Result<lifecycle::JoinerRoomState> PersistStore::load_joiner(
    std::string_view room_id) const {
  if (!model::is_valid_room_id_format(room_id)) {
    return base::unexpected(
        persist_error("invalid room_id format: '" + std::string(room_id) + "'"));
  }
  const std::string path = joiner_path(room_id);
  TRY_ASSIGN(std::string text, read_record(path, "joiner"));
  auto parsed = joiner_record_from_text(text);
  wipe_text(text);
  if (!parsed) {
    return base::unexpected(
        persist_error("cannot parse joiner record '" + path + "': " + parsed.error()));
  }
  JoinerPersistRecord r = std::move(parsed).value();
  const WipeOnExit wipe{&r.k_room_hex};

  TRY(check_record_type(r.record_type, kJoinerRecordType));
  TRY(check_version(r.version));
  TRY(validate_hex64("k_room_hex", r.k_room_hex));
  TRY(validate_hex64("constitution_hash_hex", r.constitution_hash_hex));
  TRY(validate_room_id_field(r.room_id));
  TRY(validate_delivery_mode_field(r.delivery_mode));
  TRY(validate_sas_fingerprint_field(r.sas_fingerprint));

  WipedKey k_room;
  TRY_ASSIGN(k_room.bytes, persist::decode_hex32("k_room_hex", r.k_room_hex));
  TRY_ASSIGN(const base::Bytes32 constitution_hash,
             persist::decode_hex32("constitution_hash_hex", r.constitution_hash_hex));
  TRY(check_matches("joiner", "room_id", r.room_id, derive::derive_room_id(k_room.bytes)));
  TRY(check_matches("joiner", "sas_fingerprint", r.sas_fingerprint,
                    derive::derive_sas_fingerprint(k_room.bytes)));

  lifecycle::JoinerRoomState state;
  state.k_room = k_room.bytes;
  state.room_id = std::move(r.room_id);
  state.sas_fingerprint = std::move(r.sas_fingerprint);
  state.delivery_mode = std::move(r.delivery_mode);
  state.admission_secret = derive::derive_admission_secret(state.k_room);
  state.topics = derive::derive_topics(state.k_room);
  state.room_secrets = derive::derive_room_secrets(state.k_room);
  state.constitution_hash_b64 = base::b64::encode(constitution_hash, base::b64::Alphabet::UrlSafe);
  state.is_admin = false;
  return state;
}

}  // namespace store
