#pragma once

#include <string>

#include "base/bytes.hpp"
#include "model/types.hpp"
#include "platform/random.hpp"

namespace lifecycle {

/// Padded base64url, the form of every `_b64` field the program writes.
std::string b64url_encode(base::ByteView bytes);

/// A new room package: fresh `k_room`, an admin seed drawn separately (redrawn while it equals
/// the candidate derivable from `k_room`), the derived values and the default constitution.
/// `created_at` is stored unchanged. Cannot fail: a broken random source aborts the program.
model::ZodirPackage generate_package(const std::string& created_at, platform::RandomSource& random);
model::ZodirPackage generate_package(const std::string& created_at);

}  // namespace lifecycle
