#pragma once

// The local room store: one small record per room and role in one flat directory, holding only
// what cannot be derived (the room key, the creator's admin seed, the constitution hash and the
// room's public texts). Everything else is derived again from the room key at load time, so a
// record can never hold a value that disagrees with its own key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "model/error.hpp"

namespace store {

inline constexpr std::string_view kCreatorRecordType = "zodir-creator-record";
inline constexpr std::string_view kJoinerRecordType = "zodir-joiner-record";
inline constexpr std::uint32_t kRecordVersion = 1;

enum class RoomRole { Creator, Joiner };

/// "Creator" or "Joiner".
std::string_view to_string(RoomRole role);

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

  friend bool operator==(const JoinerPersistRecord&, const JoinerPersistRecord&) = default;
};

/// The indented JSON text of a record, keys in file order, without a final line feed.
std::string to_text(const CreatorPersistRecord& record);
std::string to_text(const JoinerPersistRecord& record);

/// Reads a record strictly: exactly its keys, none repeated, `version` an unsigned 32-bit
/// integer, all else strings. Fails with the JSON reader's description, line and column.
base::Result<CreatorPersistRecord, std::string> creator_record_from_text(std::string_view text);
base::Result<JoinerPersistRecord, std::string> joiner_record_from_text(std::string_view text);

/// `dir` joined with `name` as a path join does: no separator is added after an empty
/// directory or one that already ends with "/".
std::string join_path(std::string_view dir, std::string_view name);

class PersistStore {
 public:
  /// $HOME/.orvane/zodir. Fails with PersistError "HOME environment variable is not set" (also
  /// for a HOME that is not UTF-8) or "... is empty". Touches no file.
  static model::Result<std::string> default_dir();
  /// The same for a given value of HOME.
  static model::Result<std::string> default_dir_for(const std::optional<std::string>& home);

  /// Opens the store at `dir` (kept exactly as given), creating it and its missing parents,
  /// each with mode 0700. Fails with PersistError "cannot create store directory ...".
  static model::Result<PersistStore> create(std::string dir);

  const std::string& dir() const { return m_dir; }
  /// "{dir}/{room_id}-creator.json" and "{dir}/{room_id}-joiner.json".
  std::string creator_path(std::string_view room_id) const;
  std::string joiner_path(std::string_view room_id) const;

  /// Writes the creator record of the state, replacing an earlier one.
  model::Result<void> save_creator(const lifecycle::ZodirRoomState& state) const;
  /// Writes the joiner record of the state. Fails before writing anything when the state's
  /// constitution hash is not base64url of 32 bytes.
  model::Result<void> save_joiner(const lifecycle::JoinerRoomState& state) const;

  /// The (room id, role) of every record file in the store, sorted by room id, then by role.
  model::Result<std::vector<std::pair<std::string, RoomRole>>> list_rooms() const;

  /// Reads, checks and rebuilds the creator state of `room_id`; every derived value is derived
  /// afresh from the record's room key. Fails with PersistError, or UnknownVersion for a record
  /// version other than 1.
  model::Result<lifecycle::ZodirRoomState> load_creator(std::string_view room_id) const;
  /// The same for the joiner state.
  model::Result<lifecycle::JoinerRoomState> load_joiner(std::string_view room_id) const;

 private:
  explicit PersistStore(std::string dir) : m_dir(std::move(dir)) {}
  std::string m_dir;
};

/// Replaces the file at `path` with `bytes` through "{path}.tmp" (see
/// platform::atomic_replace_private). Fails with PersistError "cannot write temp file ...",
/// "cannot rename ... to ..." or "cannot sync store directory ...".
model::Result<void> atomic_write(const std::string& path, std::string_view bytes);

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
