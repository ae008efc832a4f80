#pragma once

// The local room store: one small record per room and role in one flat directory, holding only
// what cannot be derived (the room key, the creator's admin seed, the constitution hash and the
// room's public texts). Everything else is derived again from the room key at load time, so a
// record can never hold a value that disagrees with its own key. This is the file side: paths,
// locking, the atomic save and reading; record.hpp turns texts into states and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "model/error.hpp"
#include "store/record.hpp"

namespace store {

enum class RoomRole { Creator, Joiner };

/// "Creator" or "Joiner".
std::string_view to_string(RoomRole role);

class PersistStore {
 public:
  /// $HOME/.orvane/zodir. Fails with PersistError "HOME environment variable is not set",
  /// "... is not valid UTF-8" or "... is empty". Touches no file.
  static model::Result<std::string> default_dir();
  /// The same for a given value of HOME.
  static model::Result<std::string> default_dir_for(const std::optional<std::string>& home);

  /// Opens the store at `dir` (kept exactly as given), creating it and its missing parents,
  /// each with mode 0700. Fails with PersistError "cannot create store directory ...", or (POSIX)
  /// "store directory '...' is writable by group or others ..." / "... is owned by another
  /// user ..." when the directory is not the running user's alone.
  static model::Result<PersistStore> create(std::string dir);

  const std::string& dir() const { return m_dir; }
  /// "{dir}/{room_id}-creator.json" and "{dir}/{room_id}-joiner.json".
  std::string creator_path(std::string_view room_id) const;
  std::string joiner_path(std::string_view room_id) const;

  /// What a save did beyond writing: the mode a record of the same text had, when the save took
  /// group's and others' permissions from it.
  struct Saved {
    std::optional<std::uint32_t> loosened_mode;
  };

  /// Writes the creator record of the state, replacing an earlier one that holds the same room
  /// key and admin seed; an earlier record of the same text is left as it is, but for its mode,
  /// which becomes 0600 when group or others had any permission on it. An earlier
  /// record that is not the running user's alone, cannot be read, or holds other keys is
  /// refused ("a creator record for room_... with another admin seed is already stored at
  /// '...'; move it away first to replace it"), and nothing is written.
  model::Result<Saved> save_creator(const lifecycle::ZodirRoomState& state) const;
  /// Writes the joiner record of the state, under the same rules with the room key alone. Fails
  /// before writing anything when the state's constitution hash is not base64url of 32 bytes.
  model::Result<Saved> save_joiner(const lifecycle::JoinerRoomState& state) const;

  /// The (room id, role) of every record file in the store, sorted by room id, then by role.
  model::Result<std::vector<std::pair<std::string, RoomRole>>> list_rooms() const;

  /// Reads, checks and rebuilds the creator state of `room_id`; every derived value is derived
  /// afresh from the record's room key. Only a regular file (links followed) of at most 1 MiB,
  /// the running user's alone, is read. Fails with PersistError, or UnknownVersion for a record
  /// version other than 1; a valid record of another room fails last, naming both rooms.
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

}  // namespace store
