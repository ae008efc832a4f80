#pragma once

#include "cli/args.hpp"

namespace cli {

/// The failure of seal or open when Ctrl+C (or SIGTERM) ended it while it waited on the burn
/// server: the dispatcher says "Stopped." for it, not an error line, and the status is 1.
inline constexpr std::string_view kStoppedByUser = "Stopped.";

/// `seal`: prints the blob (or writes it to --output, or uploads it) and the key.
Outcome cmd_seal(Args args);
/// `open`: prints the content of a blob given by --blob or --url under --key.
Outcome cmd_open(Args args);

}  // namespace cli
