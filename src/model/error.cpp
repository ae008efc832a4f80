/*
 * Renders a ZodirError as the one line users see. Render holds one overload per alternative and
 * std::visit picks it by the held type, so a new alternative without an overload fails to compile.
 */
#include "model/error.hpp"

namespace model {

namespace {

struct Render {
  std::string operator()(const UnknownVersion& e) const {
    return "UnknownVersion: package version " + std::to_string(e.found) +
           " is not supported (only version 1 is valid)";
  }
  std::string operator()(const ForbiddenField& e) const {
    return "ForbiddenField: '" + e.key + "' must not appear in this artifact";
  }
  std::string operator()(const InvalidFormat& e) const {
    // The field is a program literal, but the reason may quote input text, such as a rejected room
    // id.
    return "InvalidFormat: field '" + std::string(e.field) + "': " + e.reason;
  }
  std::string operator()(const DerivationMismatch& e) const {
    // Only the field name is printed; neither the stored nor the derived value appears.
    return "DerivationMismatch: '" + std::string(e.field) +
           "' does not match derivation from k_room";
  }
  std::string operator()(const AdminSeedNotIndependent&) const {
    return "AdminSeedNotIndependent: admin_seed equals HKDF-derivable candidate from k_room "
           "\u2014 any joiner with k_room could derive admin capabilities";
  }
  std::string operator()(const ConstitutionInvariantViolation& e) const {
    return "ConstitutionInvariantViolation: " + e.rule;
  }
  std::string operator()(const HandoffDecodeError& e) const {
    return "HandoffDecodeError: " + e.message;
  }
  std::string operator()(const PersistError& e) const { return "PersistError: " + e.message; }
};

}  // namespace

std::string to_string(const ZodirError& error) {
  return std::visit(Render{}, error);
}

}  // namespace model
