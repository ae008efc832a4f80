#pragma once

#include "cli/args.hpp"

namespace cli {

/// `seal`: prints the blob (or writes it to --output, or uploads it) and the key.
Outcome cmd_seal(Args args);
/// `open`: prints the content of a blob given by --blob or --url under --key.
Outcome cmd_open(Args args);

}  // namespace cli
