#include "store/persist.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/private_files.hpp"

namespace store {

using model::PersistError;

namespace {

constexpr std::string_view kCreatorSuffix = "-creator.json";
constexpr std::string_view kJoinerSuffix = "-joiner.json";

model::ZodirError persist_error(std::string message) {
  return PersistError{std::move(message)};
}

std::string_view role_suffix_stripped(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return {};
  }
  return name.substr(0, name.size() - suffix.size());
}

model::Result<void> check_room_id_argument(std::string_view room_id) {
  if (!model::is_valid_room_id_format(room_id)) {
    return base::unexpected(
        persist_error("invalid room_id format: '" + std::string(room_id) + "'"));
  }
  return {};
}

// Records are a few hundred bytes; anything far larger is not one, and is not read into memory.
constexpr std::size_t kMaxRecordSize = std::size_t{1} << 20;

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// What is wrong with a store directory or record that another user could change, and how to
// mend it. `what` names it as the messages do ("store directory", "creator record").
model::ZodirError not_private(std::string_view what, const std::string& path,
                              const platform::NotPrivate& found, std::string_view private_mode) {
  const std::string subject = std::string(what) + " " + quoted(path);
  if (found.why == platform::NotPrivate::Why::OtherOwner) {
    return persist_error(subject + " is owned by another user (uid " + std::to_string(found.owner) +
                         "): use a store directory of your own");
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found.mode));
  return persist_error(subject + " is writable by group or others (mode " + mode +
                       "): fix it with chmod " + std::string(private_mode) + " " + quoted(path));
}

// The record's text, which holds its keys in hex: zeroed once it has been read.
model::Result<base::SecretText> read_record(const std::string& path, std::string_view role) {
  auto text = platform::read_private_file(path, kMaxRecordSize);
  if (!text) {
    if (const auto* exposed = std::get_if<platform::NotPrivate>(&text.error())) {
      return base::unexpected(not_private(std::string(role) + " record", path, *exposed, "600"));
    }
    return base::unexpected(persist_error("cannot read " + std::string(role) + " record '" + path +
                                          "': " + std::get<std::string>(text.error())));
  }
  return base::SecretText(std::move(text).value());
}

// The record standing at `path` before a save, if any. One another user could have written is
// refused on saving as on loading: a save would otherwise overwrite a planted file and hide that
// it was there.
model::Result<std::optional<base::SecretText>> stored_record(const std::string& path,
                                                             std::string_view role) {
  // A directory holds no record, and the rename onto it fails with the system's words.
  if (!platform::exists(path) || platform::is_directory(path)) {
    return std::nullopt;
  }
  TRY_ASSIGN(base::SecretText text, read_record(path, role));
  return std::optional<base::SecretText>(std::move(text));
}

// The record may be the only copy of a room key or admin seed: a save never replaces one that
// holds other keys than the state's, and does not rewrite one that already says the same.
template <class State>
model::Result<PersistStore::Saved> save_record(const std::string& path, std::string_view role,
                                               const base::SecretText& text, const State& state) {
  TRY_ASSIGN(const std::optional<base::SecretText> stored, stored_record(path, role));
  if (stored) {
    if (platform::ct_equal(base::as_bytes(stored->view()), base::as_bytes(text.view()))) {
      // Saving again is how a user puts a record right: one that others could read (an admin
      // seed readable by all) is made the owner's alone, as a new record would be.
      auto restricted = platform::restrict_to_owner(path);
      if (!restricted) {
        return base::unexpected(persist_error("cannot make " + std::string(role) + " record " +
                                              quoted(path) + " private: " + restricted.error()));
      }
      return PersistStore::Saved{*restricted};
    }
    std::string holding;
    switch (compare_stored_secrets(stored->view(), state)) {
      case StoredSecrets::Same:
        break;
      case StoredSecrets::OtherRoomKey:
        holding = "with another room key";
        break;
      case StoredSecrets::OtherAdminSeed:
        holding = "with another admin seed";
        break;
      case StoredSecrets::Unreadable:
        holding = "whose keys cannot be read";
        break;
    }
    if (!holding.empty()) {
      return base::unexpected(persist_error(
          "a " + std::string(role) + " record for " + state.room_id + " " + holding +
          " is already stored at " + quoted(path) + "; move it away first to replace it"));
    }
  }
  TRY(atomic_write(path, text.view()));
  return PersistStore::Saved{};
}

// Loading by one room's name must not hand out another room, whatever file stands there.
model::Result<void> check_requested_room(std::string_view stored, std::string_view requested,
                                         const std::string& path, std::string_view role) {
  if (stored != requested) {
    return base::unexpected(persist_error(std::string(role) + " record '" + path +
                                          "' holds room '" + std::string(stored) +
                                          "', not the requested '" + std::string(requested) + "'"));
  }
  return {};
}

}  // namespace

std::string_view to_string(RoomRole role) {
  return role == RoomRole::Creator ? "Creator" : "Joiner";
}

model::Result<std::string> PersistStore::default_dir_for(const std::optional<std::string>& home) {
  if (!home) {
    return base::unexpected(persist_error("HOME environment variable is not set"));
  }
  if (!base::utf8::is_valid(*home)) {
    return base::unexpected(persist_error("HOME environment variable is not valid UTF-8"));
  }
  if (home->empty()) {
    return base::unexpected(persist_error("HOME environment variable is empty"));
  }
  return base::join_path(base::join_path(*home, ".orvane"), "zodir");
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
  // The records hold room keys: a directory someone else may write to lets them swap records in.
  auto found = platform::privacy_of(dir);
  if (!found) {
    return base::unexpected(
        persist_error("cannot create store directory '" + dir + "': " + found.error()));
  }
  if (*found) {
    return base::unexpected(not_private("store directory", dir, **found, "700"));
  }
  return PersistStore(std::move(dir));
}

std::string PersistStore::creator_path(std::string_view room_id) const {
  return base::join_path(m_dir, std::string(room_id) + std::string(kCreatorSuffix));
}

std::string PersistStore::joiner_path(std::string_view room_id) const {
  return base::join_path(m_dir, std::string(room_id) + std::string(kJoinerSuffix));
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

model::Result<PersistStore::Saved> PersistStore::save_creator(
    const lifecycle::ZodirRoomState& state) const {
  const base::SecretText text = encode_creator_record(state);
  return save_record(creator_path(state.room_id), "creator", text, state);
}

model::Result<PersistStore::Saved> PersistStore::save_joiner(
    const lifecycle::JoinerRoomState& state) const {
  TRY_ASSIGN(const base::SecretText text, encode_joiner_record(state));
  return save_record(joiner_path(state.room_id), "joiner", text, state);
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

model::Result<lifecycle::ZodirRoomState> PersistStore::load_creator(
    std::string_view room_id) const {
  TRY(check_room_id_argument(room_id));
  const std::string path = creator_path(room_id);
  TRY_ASSIGN(const base::SecretText text, read_record(path, "creator"));
  auto state = decode_creator_record(text.view(), path);
  if (state) {
    if (auto asked = check_requested_room(state->room_id, room_id, path, "creator"); !asked) {
      state->wipe();
      return base::unexpected(std::move(asked).error());
    }
  }
  return state;
}

model::Result<lifecycle::JoinerRoomState> PersistStore::load_joiner(
    std::string_view room_id) const {
  TRY(check_room_id_argument(room_id));
  const std::string path = joiner_path(room_id);
  TRY_ASSIGN(const base::SecretText text, read_record(path, "joiner"));
  auto state = decode_joiner_record(text.view(), path);
  if (state) {
    if (auto asked = check_requested_room(state->room_id, room_id, path, "joiner"); !asked) {
      state->wipe();
      return base::unexpected(std::move(asked).error());
    }
  }
  return state;
}

}  // namespace store
