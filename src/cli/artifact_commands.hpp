/*
 * Declares the handlers of the artifact subcommands; each takes the command's arguments and
 * returns an Outcome.
 */
#pragma once

#include "cli/args.hpp"

namespace cli {

Outcome cmd_generate(Args args);
Outcome cmd_validate_package(Args args);
Outcome cmd_validate_invite(Args args);
Outcome cmd_export_invite(Args args);
Outcome cmd_export_transport(Args args);
Outcome cmd_export_transport_joiner(Args args);

}  // namespace cli
