#pragma once

#include "base/json.hpp"
#include "cli/args.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"

namespace cli {

/// The creator document: twelve members in byte order of their keys, at every level.
base::json::Value creator_state_to_value(const lifecycle::ZodirRoomState& state);
/// The joiner document: nine members in byte order of their keys, at every level.
base::json::Value joiner_state_to_value(const lifecycle::JoinerRoomState& state);

/// Writes a document indented, with one line feed after it, to standard output.
Outcome print_state(const base::json::Value& document);

Outcome cmd_import_full(Args args);
Outcome cmd_import_invite(Args args);

}  // namespace cli
