/*
 * Connects the command line to the room store: the store is opened or created from --store-dir or
 * the default under $HOME, and records are saved, loaded or consulted for a room key. Persist
 * commands import and verify first, then open the store and save. Load commands open the store,
 * load, and on failure tell a terminal which rooms are stored. Hints go to the terminal alongside,
 * and each failure comes back with a prefix like "load failed: ".
 */
#include "cli/store_commands.hpp"

#include "base/try.hpp"
#include "cli/hints.hpp"
#include "cli/state_output.hpp"
#include "model/contract.hpp"
#include "platform/fs.hpp"

namespace cli {

namespace {

Outcome print_status(const std::string& room_id) {
  // A room id that passed import is "room_" and hex digits: nothing in it needs escaping.
  return print_json(R"({"status":"ok","room_id":")" + room_id + "\"}\n");
}

// `loaded` unchanged; when it failed because no record of the room stands in the store, a
// terminal is told which rooms of that kind are there, and for an id of the wrong form, the form.
template <class R>
R not_stored_told(const store::PersistStore& store, std::string_view room_id,
                  hints::StoredKind kind, R loaded) {
  // A success passes through untouched; only a failure triggers hints.
  if (!loaded) {
    // A malformed id names no record; the form is said, and the ones stored are what was
    // probably meant.
    const bool malformed = !model::is_valid_room_id_format(room_id);
    if (malformed) {
      hints::room_id_form();
    }
    // A malformed id gets no path: it names no record that could be checked.
    const std::string path = malformed                            ? std::string()
                             : kind == hints::StoredKind::Creator ? store.creator_path(room_id)
                                                                  : store.joiner_path(room_id);
    // The list of stored rooms appears only when no record exists. If the file is there but failed
    // to load, the error text itself says why.
    if (malformed || !platform::exists(path)) {
      hints::room_not_stored(store, kind);
    }
  }
  return loaded;
}

}  // namespace

// --store-dir wins over the default. Without it, a missing home sends a hint before the prefixed
// error.
base::Result<store::PersistStore, std::string> open_store(Args args) {
  std::string dir;
  if (auto given = flag_value(args, "--store-dir")) {
    dir = std::move(given).value();
  } else {
    auto home = store::PersistStore::default_dir();
    if (!home) {
      hints::home_unset();
    }
    TRY_ASSIGN(dir, model::with_context("store directory error: ", std::move(home)));
  }
  return model::with_context("cannot open store: ", store::PersistStore::create(std::move(dir)));
}

// Any failure here only skips the note. A missing directory is checked before create, which would
// otherwise make one.
void tell_stored_rooms(Args args) {
  // Only a store that is there is listed: a note never creates one.
  std::string dir;
  if (auto given = flag_value(args, "--store-dir")) {
    dir = std::move(given).value();
  } else if (auto home = store::PersistStore::default_dir()) {
    dir = std::move(home).value();
  }
  if (dir.empty() || !platform::is_directory(dir)) {
    return;
  }
  if (auto store = store::PersistStore::create(std::move(dir))) {
    hints::room_not_stored(*store, hints::StoredKind::Any);
  }
}

base::Result<base::Secret32, std::string> stored_room_key(Args args, std::string_view room_id,
                                                          NameHere here) {
  TRY_ASSIGN(const auto store, open_store(args));
  // The creator's record first: it is the one that holds the room's admin seed as well.
  if (platform::exists(store.creator_path(room_id))) {
    TRY_ASSIGN(auto state, model::with_context("load failed: ", store.load_creator(room_id)));
    // Only the key leaves this function. The loaded state, with its other secrets, is wiped before
    // return.
    base::Secret32 key = base::Secret32::copy_of(state.k_room);
    state.wipe();
    return key;
  }
  if (platform::exists(store.joiner_path(room_id))) {
    TRY_ASSIGN(auto state, model::with_context("load failed: ", store.load_joiner(room_id)));
    base::Secret32 key = base::Secret32::copy_of(state.k_room);
    state.wipe();
    return key;
  }
  hints::room_not_stored(store, hints::StoredKind::Any);
  // For a file of that name, e.g. room_id "room_ab": "'room_ab' is not a room in the store
  // '<dir>'; to read the file of that name, write it as a path: ./room_ab".
  std::string failure = "'";
  if (here == NameHere::File) {
    failure.append(room_id).append("' is not a room in the store '").append(store.dir());
    failure.append("'; to read the file of that name, write it as a path: ./").append(room_id);
  } else {
    failure.append(room_id).append("' is neither a file nor a room in the store '");
    failure.append(store.dir()).append("'");
  }
  return base::unexpected(std::move(failure));
}

Outcome cmd_persist_creator(Args args) {
  // The package is read and imported before open_store, so a bad package never creates or changes
  // a store.
  TRY_ASSIGN(const std::string text, read_input(args, "a package", kStoreOptions));
  TRY_ASSIGN(
      const auto state,
      model::with_context("package import failed: ",
                          hints::kind_checked(lifecycle::import_full_from_json(text),
                                              "persist-creator", hints::Artifact::Package, text)));
  TRY_ASSIGN(const auto store, open_store(args));
  TRY_ASSIGN(const auto saved, model::with_context("persist failed: ", store.save_creator(state)));
  TRY(print_status(state.room_id));
  // The loosened mode from the save tells the hint whether the record's permissions were narrowed.
  hints::record_made_private(store.creator_path(state.room_id), saved.loosened_mode);
  hints::sas_fingerprint(state.sas_fingerprint);
  return {};
}

Outcome cmd_persist_joiner(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "an invite", kStoreOptions));
  TRY_ASSIGN(
      const auto state,
      model::with_context("invite import failed: ",
                          hints::kind_checked(lifecycle::import_invite_from_json(text),
                                              "persist-joiner", hints::Artifact::Invite, text)));
  TRY_ASSIGN(const auto store, open_store(args));
  TRY_ASSIGN(const auto saved, model::with_context("persist failed: ", store.save_joiner(state)));
  TRY(print_status(state.room_id));
  hints::record_made_private(store.joiner_path(state.room_id), saved.loosened_mode);
  hints::sas_fingerprint(state.sas_fingerprint);
  return {};
}

Outcome cmd_load_creator(Args args) {
  // A missing room id fails before any store is opened or created.
  const auto room_id = first_positional(args, kStoreOptions);
  if (!room_id) {
    return base::unexpected(std::string("load-creator requires <room_id> argument"));
  }
  TRY_ASSIGN(const auto store, open_store(args));
  TRY_ASSIGN(const auto state,
             model::with_context("load failed: ",
                                 not_stored_told(store, *room_id, hints::StoredKind::Creator,
                                                 store.load_creator(*room_id))));
  TRY(print_state(creator_state_to_value(state)));
  warn_if_output_readable("the room key");
  return {};
}

Outcome cmd_load_joiner(Args args) {
  const auto room_id = first_positional(args, kStoreOptions);
  if (!room_id) {
    return base::unexpected(std::string("load-joiner requires <room_id> argument"));
  }
  TRY_ASSIGN(const auto store, open_store(args));
  TRY_ASSIGN(const auto state,
             model::with_context("load failed: ",
                                 not_stored_told(store, *room_id, hints::StoredKind::Joiner,
                                                 store.load_joiner(*room_id))));
  TRY(print_state(joiner_state_to_value(state)));
  warn_if_output_readable("the room key");
  return {};
}

}  // namespace cli
