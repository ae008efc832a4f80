#pragma once

#include "base/result.hpp"
#include "cli/args.hpp"
#include "store/persist.hpp"

namespace cli {

/// The store named by `--store-dir`, else the default store under $HOME, created when missing.
/// Fails with "store directory error: " or "cannot open store: " + the store's error text.
base::Result<store::PersistStore, std::string> open_store(Args args);

/// Import the package or invite (before anything touches the store), then save its record and
/// print {"status":"ok","room_id":"..."}.
Outcome cmd_persist_creator(Args args);
Outcome cmd_persist_joiner(Args args);

/// Load, verify and print the state of the room named by the first positional argument.
Outcome cmd_load_creator(Args args);
Outcome cmd_load_joiner(Args args);

}  // namespace cli
