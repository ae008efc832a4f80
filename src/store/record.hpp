#pragma once

// The store's record codec: a room state to its record text, and a record text back to the
// state, with every check in its fixed order. Pure: no file is touched here (persist.hpp reads
// and writes the files), so every check can be tried on a text alone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "model/error.hpp"

namespace store {

inline constexpr std::string_view kCreatorRecordType = "zodir-creator-record";
inline constexpr std::string_view kJoinerRecordType = "zodir-joiner-record";
inline constexpr std::uint32_t kRecordVersion = 1;

/// The creator's record file, fields in file order. Byte values are lowercase hex.
struct CreatorPersistRecord {
  std::string record_type;
  std::uint32_t version = 0;
  std::string room_id;
  std::string k_room_hex;
  std::string admin_seed_hex;
  std::string constitution_hash_hex;
  std::string created_at_utc;
  std::string delivery_mode;
  std::string sas_fingerprint;

  /// Zeroes the room key and the admin seed; every copy does so when it goes away.
  void wipe();
  ~CreatorPersistRecord() { wipe(); }
  friend bool operator==(const CreatorPersistRecord&, const CreatorPersistRecord&) = default;
};

/// The joiner's record file, fields in file order.
struct JoinerPersistRecord {
  std::string record_type;
  std::uint32_t version = 0;
  std::string room_id;
  std::string k_room_hex;
  std::string constitution_hash_hex;
  std::string delivery_mode;
  std::string sas_fingerprint;

  /// Zeroes the room key; every copy does so when it goes away.
  void wipe();
  ~JoinerPersistRecord() { wipe(); }
  friend bool operator==(const JoinerPersistRecord&, const JoinerPersistRecord&) = default;
};

/// The indented JSON text of a record, keys in file order, without a final line feed.
base::SecretText to_text(const CreatorPersistRecord& record);
base::SecretText to_text(const JoinerPersistRecord& record);

/// Reads a record strictly: exactly its keys, none repeated, `version` an unsigned 32-bit
/// integer, all else strings. Fails with the JSON reader's description, line and column.
base::Result<CreatorPersistRecord, std::string> creator_record_from_text(std::string_view text);
base::Result<JoinerPersistRecord, std::string> joiner_record_from_text(std::string_view text);

/// The record text of a creator state.
base::SecretText encode_creator_record(const lifecycle::ZodirRoomState& state);
/// The record text of a joiner state. Fails with PersistError "cannot decode
/// constitution_hash_b64 for storage: ..." when the state's hash is not base64url of 32 bytes.
model::Result<base::SecretText> encode_joiner_record(const lifecycle::JoinerRoomState& state);

/// The creator state of a record text: parsed strictly, every field checked in a fixed order,
/// the room key checked against the admin seed, room id and fingerprint beside it, and every
/// derived value derived afresh. `path` names the record in the parse failure ("cannot parse
/// creator record '{path}': ..."). Fails with PersistError, or UnknownVersion.
model::Result<lifecycle::ZodirRoomState> decode_creator_record(std::string_view text,
                                                               std::string_view path);
/// The same for a joiner record.
model::Result<lifecycle::JoinerRoomState> decode_joiner_record(std::string_view text,
                                                               std::string_view path);

/// What a record already stored under a state's file name holds, next to that state's secrets.
enum class StoredSecrets {
  Same,            // the state's room key, and for a creator its admin seed
  OtherRoomKey,    // another room key
  OtherAdminSeed,  // the state's room key with another admin seed (creator records)
  Unreadable,      // no record whose keys can be read, which may still hold some
};
/// Compares the keys of a stored record text with the state's, in constant time. Only the keys
/// are looked at: a record that differs in its other fields, or fails loading's checks with
/// readable keys, holds the same secrets.
StoredSecrets compare_stored_secrets(std::string_view stored,
                                     const lifecycle::ZodirRoomState& state);
StoredSecrets compare_stored_secrets(std::string_view stored,
                                     const lifecycle::JoinerRoomState& state);

// Field checks of loading; each fails with a PersistError naming the field, never a key.

/// 64 characters of 0-9 and a-f.
model::Result<void> validate_hex64(std::string_view name, std::string_view value);
/// "room_" and 12 lowercase hex digits.
model::Result<void> validate_room_id_field(std::string_view value);
/// Exactly "STATELESS_RELAY".
model::Result<void> validate_delivery_mode_field(std::string_view value);
/// Exactly six ASCII digits.
model::Result<void> validate_sas_fingerprint_field(std::string_view value);

namespace persist {
/// The 32 bytes of a hex text. Fails with "field '{name}': invalid hex: ..." or "field
/// '{name}': expected 32 bytes after hex decode".
model::Result<base::Bytes32> decode_hex32(std::string_view name, std::string_view value);
}  // namespace persist

}  // namespace store
