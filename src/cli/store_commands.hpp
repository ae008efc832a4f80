#pragma once

#include "base/result.hpp"
#include "base/secret.hpp"
#include "cli/args.hpp"
#include "store/persist.hpp"

namespace cli {

/// The store named by `--store-dir`, else the default store under $HOME, created when missing.
/// Fails with "store directory error: " or "cannot open store: " + the store's error text.
base::Result<store::PersistStore, std::string> open_store(Args args);

/// Whether a file named like the room id stands in the working directory.
enum class NameHere { None, File };

/// The room key of the stored room `room_id`, from the store of `args` (--store-dir, else the
/// default store): its creator record when there is one, else its joiner record, loaded with
/// every check of load-creator and load-joiner. Fails with open_store's messages, "load
/// failed: " + the store's error, or "'room_...' is neither a file nor a room in the store
/// '...'" (with a file of that name here: "'room_...' is not a room in the store '...'" and how
/// to name the file), after which a terminal is told which rooms are stored.
base::Result<base::Secret32, std::string> stored_room_key(Args args, std::string_view room_id,
                                                          NameHere here = NameHere::None);
/// Tells a terminal which rooms the store (--store-dir, else the default one) holds, when that
/// store exists; never creates it.
void tell_stored_rooms(Args args);

/// Import the package or invite (before anything touches the store), then save its record and
/// print {"status":"ok","room_id":"..."}.
Outcome cmd_persist_creator(Args args);
Outcome cmd_persist_joiner(Args args);

/// Load, verify and print the state of the room named by the first positional argument.
Outcome cmd_load_creator(Args args);
Outcome cmd_load_joiner(Args args);

}  // namespace cli
