#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "model/error.hpp"
#include "model/types.hpp"

namespace lifecycle {

/// Parses a package text: JSON, then the forbidden-key scan, then the typed record, then
/// `validate_package`. The first problem is the error.
model::Result<model::ZodirPackage> parse_package(std::string_view text);
/// The same for an invite, with the invite's forbidden keys and `validate_invite`.
model::Result<model::JoinInvite> parse_invite(std::string_view text);

/// Every value rule and derivation of a package, in a fixed order. The constitution hash is
/// checked for its form only; import binds it to the constitution.
model::Result<void> validate_package(const model::ZodirPackage& package);
/// Every value rule and derivation of an invite, in a fixed order.
model::Result<void> validate_invite(const model::JoinInvite& invite);
/// The four rules every elite constitution must keep.
model::Result<void> check_constitution_invariants(const model::Constitution& constitution);

/// Decodes padded base64url that must hold exactly 32 bytes; `field` names it in errors.
model::Result<base::Bytes32> b64url_decode32(std::string_view text, std::string_view field);

}  // namespace lifecycle
