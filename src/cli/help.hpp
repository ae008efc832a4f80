#pragma once

#include <string_view>

namespace cli {

/// The usage text printed by --help (and, with status 1, when no subcommand is given).
extern const std::string_view kHelpText;
inline constexpr std::string_view kVersionLine = "orvane-elite 0.1.0\n";

}  // namespace cli
