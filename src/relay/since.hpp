#pragma once

// The times `--since` takes: a duration back from now, or a time of day with its date and zone.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay {

/// The start of the window `--since` names, in seconds since 1970: a duration back from `now`
/// ("90s", "15m", "2h", "3d") or an RFC 3339 time ("2026-12-14T09:30:00Z", offsets and
/// fractions of a second allowed; a time before 1970 means from 1970, the clock's start; a leap
/// second only at 23:59:60 UTC on the last day of a month). Fails with a description of the
/// accepted forms; a time after `now` is refused.
base::Result<std::uint64_t, std::string> parse_since(std::string_view text, std::uint64_t now);

}  // namespace relay
