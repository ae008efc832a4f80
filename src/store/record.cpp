/*
 * Converts room states to strict JSON record texts and back, and reads the keys of records already
 * stored. Saving copies the state's keys into a CreatorPersistRecord or JoinerPersistRecord as
 * lowercase hex, writes its fields in the order of the shape tables, and wipes the strings of the
 * JSON tree it built. Loading parses against the same shape, then checks record type, version and
 * each field's format, decodes the keys, and compares the stored room id and fingerprint with
 * values derived from the room key before building the lifecycle state. compare_stored_secrets
 * reuses the parsers but looks only at key fields, so a save can decide what an earlier record at
 * the same path holds.
 */
#include "store/record.hpp"

#include <algorithm>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/try.hpp"
#include "derive/derive.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"

namespace store {

namespace json = base::json;
using base::Secret32;
using base::SecretText;
using model::PersistError;

namespace {

// The creator record's keys and their kinds. parse_struct accepts a text only if its keys match
// this table, and every field lookup below names a key from it, so adding a field means changing
// this table, to_text and creator_record_from_text together.
constexpr json::FieldShape kCreatorFields[] = {
    {"record_type", json::Kind::String},     {"version", json::Kind::U32},
    {"room_id", json::Kind::String},         {"k_room_hex", json::Kind::String},
    {"admin_seed_hex", json::Kind::String},  {"constitution_hash_hex", json::Kind::String},
    {"created_at_utc", json::Kind::String},  {"delivery_mode", json::Kind::String},
    {"sas_fingerprint", json::Kind::String},
};
// Unknown keys and the array-of-values form are both refused, so a creator text with any extra key
// fails to parse instead of losing that key on the next save.
constexpr json::RecordShape kCreatorShape{"CreatorPersistRecord", kCreatorFields,
                                          json::UnknownKeys::Reject, json::ArrayForm::Reject};

// The joiner's table has neither admin_seed_hex nor created_at_utc. Because key sets must match
// exactly, a creator text read with this shape fails at parsing, and so does a joiner text read
// with the creator shape, before either record_type check runs.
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
                                         json::UnknownKeys::Reject, json::ArrayForm::Reject};

// Wraps a message as the PersistError alternative of model::ZodirError, the error type every
// Result in this file carries.
model::ZodirError persist_error(std::string message) {
  return PersistError{std::move(message)};
}

// Overwrites the string's characters in place through platform::wipe; the span covers size()
// characters and cannot change the string's length.
void wipe_text(std::string& text) {
  platform::wipe(std::span<char>(text));
}

// Takes the tree by value, so the copies of key hex it holds belong to this call and are wiped as
// soon as the text exists.
SecretText render(json::Value value) {
  // The writer cannot fail for a record of texts and one integer, so saving has no
  // serialisation failure to report.
  SecretText text(json::write(value, json::Layout::Indented));
  base::wipe_strings(value);
  return text;
}

// Only reached when the key set already matches, so it catches a text of the right shape with
// another type string. The found value is quoted because record_type holds no secret.
model::Result<void> check_record_type(std::string_view found, std::string_view expected) {
  if (found != expected) {
    return base::unexpected(persist_error("wrong record_type: expected '" + std::string(expected) +
                                          "', got '" + std::string(found) + "'"));
  }
  return {};
}

// Reports UnknownVersion carrying the number instead of a PersistError, so a caller can tell a
// record of another version, say 2, from a damaged one. The shape has already required an unsigned
// 32-bit integer.
model::Result<void> check_version(std::uint32_t version) {
  if (version != kRecordVersion) {
    return base::unexpected(model::UnknownVersion{version});
  }
  return {};
}

// The room id and fingerprint are public values and may be quoted; no key material is.
model::Result<void> check_matches(std::string_view role, std::string_view field,
                                  const std::string& stored, const std::string& derived) {
  // Plain string comparison. Only public values such as the room id and the fingerprint reach this
  // function, so both texts may appear in the message.
  if (stored != derived) {
    return base::unexpected(persist_error(std::string(role) + " record: " + std::string(field) +
                                          " mismatch: stored '" + stored + "', derived '" +
                                          derived + "'"));
  }
  return {};
}

// The length check happens inside persist::decode_hex32. The 32 bytes are then held as a Secret32
// for the key schedule and the state.
model::Result<Secret32> decode_key(std::string_view name, std::string_view value) {
  TRY_ASSIGN(base::Bytes32 bytes, persist::decode_hex32(name, value));
  return Secret32(bytes);
}

}  // namespace

// Only the two hex fields that carry secrets are zeroed. The room id, hash, timestamp and other
// public texts are left as they are.
void CreatorPersistRecord::wipe() {
  wipe_text(k_room_hex);
  wipe_text(admin_seed_hex);
}

void JoinerPersistRecord::wipe() {
  wipe_text(k_room_hex);
}

// Keys are added in the order of kCreatorFields, which the header calls file order. render then
// produces the indented text and wipes this tree.
SecretText to_text(const CreatorPersistRecord& r) {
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

SecretText to_text(const JoinerPersistRecord& r) {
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

// The field lookups run only after parse_struct has accepted the key set and the kinds. On failure
// the reader's message is returned unchanged, and decode_creator_record prefixes it with the path.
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
  // The parsed tree holds its own copy of the key hex, so it is wiped once the record has taken
  // its values.
  base::wipe_strings(v);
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
  base::wipe_strings(v);
  return r;
}

// The record is a local, so its destructor wipes its key hex when this function returns. By then
// to_text has already produced the SecretText.
SecretText encode_creator_record(const lifecycle::ZodirRoomState& state) {
  const CreatorPersistRecord record{
      .record_type = std::string(kCreatorRecordType),
      .version = kRecordVersion,
      .room_id = state.room_id,
      .k_room_hex = base::hex::encode(state.k_room),
      .admin_seed_hex = base::hex::encode(state.admin_seed),
      .constitution_hash_hex = base::hex::encode(state.constitution_hash),
      .created_at_utc = state.created_at_utc,
      .delivery_mode = state.delivery_mode,
      .sas_fingerprint = state.sas_fingerprint,
  };
  return to_text(record);
}

// The joiner state keeps the constitution hash as base64url, but the record stores it as hex. The
// hash must therefore decode and come to exactly 32 bytes. For example, a hash that decodes to 31
// bytes passes the decoder and then fails the size check.
model::Result<SecretText> encode_joiner_record(const lifecycle::JoinerRoomState& state) {
  auto decoded = base::b64::decode(state.constitution_hash_b64, base::b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected(
        persist_error("cannot decode constitution_hash_b64 for storage: " + decoded.error()));
  }
  if (decoded->size() != 32) {
    return base::unexpected(
        persist_error("cannot decode constitution_hash_b64 for storage: expected 32 bytes"));
  }
  const JoinerPersistRecord record{
      .record_type = std::string(kJoinerRecordType),
      .version = kRecordVersion,
      .room_id = state.room_id,
      .k_room_hex = base::hex::encode(state.k_room),
      .constitution_hash_hex = base::hex::encode(*decoded),
      .delivery_mode = state.delivery_mode,
      .sas_fingerprint = state.sas_fingerprint,
  };
  return to_text(record);
}

// Checks run in a fixed order: parse, record type, version, text formats, decoding, the
// admin-separation check, and finally room id and fingerprint against values derived from the key.
// A later check therefore only ever sees fields that passed the earlier ones. `path` appears only
// in the parse failure.
model::Result<lifecycle::ZodirRoomState> decode_creator_record(std::string_view text,
                                                               std::string_view path) {
  auto parsed = creator_record_from_text(text);
  if (!parsed) {
    return base::unexpected(persist_error("cannot parse creator record '" + std::string(path) +
                                          "': " + parsed.error()));
  }
  CreatorPersistRecord r = std::move(parsed).value();

  TRY(check_record_type(r.record_type, kCreatorRecordType));
  TRY(check_version(r.version));
  TRY(validate_hex64("k_room_hex", r.k_room_hex));
  TRY(validate_hex64("admin_seed_hex", r.admin_seed_hex));
  TRY(validate_hex64("constitution_hash_hex", r.constitution_hash_hex));
  TRY(validate_room_id_field(r.room_id));
  TRY(validate_delivery_mode_field(r.delivery_mode));
  TRY(validate_sas_fingerprint_field(r.sas_fingerprint));
  // created_at_utc is only checked for being non-empty. Nothing derives it from the key, so any
  // non-empty text is kept.
  if (r.created_at_utc.empty()) {
    return base::unexpected(persist_error("creator record: created_at_utc is empty"));
  }

  // validate_hex64 has already required 64 lowercase hex characters, so these decodes see exactly
  // 32 bytes' worth of hex.
  TRY_ASSIGN(Secret32 k_room, decode_key("k_room_hex", r.k_room_hex));
  TRY_ASSIGN(Secret32 admin_seed, decode_key("admin_seed_hex", r.admin_seed_hex));
  TRY_ASSIGN(const base::Bytes32 constitution_hash,
             persist::decode_hex32("constitution_hash_hex", r.constitution_hash_hex));
  // One schedule built from k_room serves both the admin-seed check and the fingerprint below.
  const derive::KeySchedule schedule(k_room.bytes());
  // A record is refused when the schedule reports that the stored admin seed is not independent of
  // k_room. This check runs before the room id comparison, so such a record fails here even if its
  // room id is wrong.
  if (!schedule.admin_seed_is_independent(admin_seed.bytes())) {
    return base::unexpected(
        persist_error("creator record: admin_seed equals HKDF-derivable candidate from k_room "
                      "(Admin Separation Rule violated \u2014 record rejected)"));
  }
  // The room id is derived from k_room, so a record whose room id was edited, or whose key was
  // swapped, fails here. The message quotes both the stored and the derived id.
  TRY(check_matches("creator", "room_id", r.room_id, derive::derive_room_id(k_room.bytes())));
  TRY(check_matches("creator", "sas_fingerprint", r.sas_fingerprint, schedule.sas_fingerprint()));

  return lifecycle::creator_state(lifecycle::CreatorValues{
      .room_id = std::move(r.room_id),
      .sas_fingerprint = std::move(r.sas_fingerprint),
      .created_at_utc = std::move(r.created_at_utc),
      .delivery_mode = std::move(r.delivery_mode),
      .k_room = std::move(k_room),
      .admin_seed = std::move(admin_seed),
      .constitution_hash = constitution_hash,
  });
}

// Runs the same order of checks as the creator path, without the admin-seed and created_at_utc
// steps. The fingerprint comes from derive::derive_sas_fingerprint because no schedule is built
// here.
model::Result<lifecycle::JoinerRoomState> decode_joiner_record(std::string_view text,
                                                               std::string_view path) {
  auto parsed = joiner_record_from_text(text);
  if (!parsed) {
    return base::unexpected(
        persist_error("cannot parse joiner record '" + std::string(path) + "': " + parsed.error()));
  }
  JoinerPersistRecord r = std::move(parsed).value();

  TRY(check_record_type(r.record_type, kJoinerRecordType));
  TRY(check_version(r.version));
  TRY(validate_hex64("k_room_hex", r.k_room_hex));
  TRY(validate_hex64("constitution_hash_hex", r.constitution_hash_hex));
  TRY(validate_room_id_field(r.room_id));
  TRY(validate_delivery_mode_field(r.delivery_mode));
  TRY(validate_sas_fingerprint_field(r.sas_fingerprint));

  TRY_ASSIGN(Secret32 k_room, decode_key("k_room_hex", r.k_room_hex));
  TRY_ASSIGN(const base::Bytes32 constitution_hash,
             persist::decode_hex32("constitution_hash_hex", r.constitution_hash_hex));
  TRY(check_matches("joiner", "room_id", r.room_id, derive::derive_room_id(k_room.bytes())));
  TRY(check_matches("joiner", "sas_fingerprint", r.sas_fingerprint,
                    derive::derive_sas_fingerprint(k_room.bytes())));

  // The hash goes back from hex to base64url with the UrlSafe alphabet, which is the reverse of
  // encode_joiner_record. A saved joiner state therefore reloads with the same 32 hash bytes.
  return lifecycle::joiner_state(lifecycle::JoinerValues{
      .room_id = std::move(r.room_id),
      .sas_fingerprint = std::move(r.sas_fingerprint),
      .constitution_hash_b64 = base::b64::encode(constitution_hash, base::b64::Alphabet::UrlSafe),
      .delivery_mode = std::move(r.delivery_mode),
      .k_room = std::move(k_room),
  });
}

// ---- Records already stored ------------------------------------------------------------

namespace {

// Whether a stored hex text holds `bytes`; nothing when it is not the hex of 32 bytes. The
// decoder's failure, which quotes a character of the text, is not kept.
std::optional<bool> holds(std::string_view hex_text, const base::Bytes32& bytes) {
  auto decoded = base::hex::decode(hex_text);
  if (!decoded) {
    return std::nullopt;
  }
  // The decoded stored key is held as SecretBytes. The size test follows because hex of any even
  // length decodes, for example 62 characters give 31 bytes.
  const base::SecretBytes stored(std::move(decoded).value());
  if (stored.bytes().size() != bytes.size()) {
    return std::nullopt;
  }
  // Compares the bytes with platform::ct_equal, so that no stored key is compared byte by byte in
  // the usual short-circuit way.
  return platform::ct_equal(stored.view(), bytes);
}

}  // namespace

// Both key fields must decode to 32 bytes, or the answer is Unreadable. The room key is tested
// before the seed: a different key with an equal seed gives OtherRoomKey, and an equal key with a
// different seed gives OtherAdminSeed. A joiner text fails to parse here and is Unreadable.
StoredSecrets compare_stored_secrets(std::string_view stored,
                                     const lifecycle::ZodirRoomState& state) {
  auto parsed = creator_record_from_text(stored);
  if (!parsed) {
    return StoredSecrets::Unreadable;
  }
  const auto same_key = holds(parsed->k_room_hex, state.k_room);
  const auto same_seed = holds(parsed->admin_seed_hex, state.admin_seed);
  if (!same_key || !same_seed) {
    return StoredSecrets::Unreadable;
  }
  if (!*same_key) {
    return StoredSecrets::OtherRoomKey;
  }
  return *same_seed ? StoredSecrets::Same : StoredSecrets::OtherAdminSeed;
}

// A joiner record has only the room key to compare, so OtherAdminSeed never comes from this
// overload.
StoredSecrets compare_stored_secrets(std::string_view stored,
                                     const lifecycle::JoinerRoomState& state) {
  auto parsed = joiner_record_from_text(stored);
  if (!parsed) {
    return StoredSecrets::Unreadable;
  }
  const auto same_key = holds(parsed->k_room_hex, state.k_room);
  if (!same_key) {
    return StoredSecrets::Unreadable;
  }
  return *same_key ? StoredSecrets::Same : StoredSecrets::OtherRoomKey;
}

// ---- Field checks ---------------------------------------------------------------------

model::Result<void> validate_hex64(std::string_view name, std::string_view value) {
  // Length is tested first, so a 63-character value reports "got 63" rather than a character
  // complaint. No message quotes the value, so key hex never reaches an error.
  if (value.size() != 64) {
    return base::unexpected(persist_error("field '" + std::string(name) +
                                          "': expected 64 hex chars, got " +
                                          std::to_string(value.size())));
  }
  // Uppercase hex fails here even though it would decode, so a loaded record always holds the
  // lowercase spelling that saving writes.
  if (!model::is_lower_hex64(value)) {
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': contains non-lowercase-hex characters"));
  }
  return {};
}

model::Result<void> validate_room_id_field(std::string_view value) {
  // The room id is public, so the rejected value is quoted.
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

// Decoding and the length check are separate steps: 62 valid hex characters decode to 31 bytes and
// fail with "expected 32 bytes after hex decode". The decoded bytes sit in SecretBytes until they
// are copied out.
model::Result<base::Bytes32> decode_hex32(std::string_view name, std::string_view value) {
  auto decoded = base::hex::decode(value);
  if (!decoded) {
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': invalid hex: " + decoded.error()));
  }
  const base::SecretBytes bytes(std::move(decoded).value());
  if (bytes.bytes().size() != 32) {
    return base::unexpected(
        persist_error("field '" + std::string(name) + "': expected 32 bytes after hex decode"));
  }
  // The size is known to be 32 here, so the copy fills the array exactly.
  base::Bytes32 out{};
  std::copy(bytes.bytes().begin(), bytes.bytes().end(), out.begin());
  return out;
}

}  // namespace persist

}  // namespace store
