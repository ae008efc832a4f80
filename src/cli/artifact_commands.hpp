#pragma once

#include "cli/args.hpp"

namespace cli {

Outcome cmd_generate(Args args);

}  // namespace cli
