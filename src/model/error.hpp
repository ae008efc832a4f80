#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace model {

struct UnknownVersion {
  std::uint32_t found;
};
struct ForbiddenField {
  std::string key;
};
struct InvalidFormat {
  std::string_view field;  // always a literal of the program, never input text
  std::string reason;
};
struct DerivationMismatch {
  std::string_view field;  // the stored and derived values never travel in an error
};
struct AdminSeedNotIndependent {};
struct ConstitutionInvariantViolation {
  std::string rule;
};
struct HandoffDecodeError {
  std::string message;
};
struct PersistError {
  std::string message;
};

/// The one error type of the room model, the package lifecycle and the store.
using ZodirError = std::variant<UnknownVersion, ForbiddenField, InvalidFormat, DerivationMismatch,
                                AdminSeedNotIndependent, ConstitutionInvariantViolation,
                                HandoffDecodeError, PersistError>;

template <class T>
using Result = base::Result<T, ZodirError>;

/// The only rendering of an error, as users see it.
std::string to_string(const ZodirError& error);

/// Turns a model failure into a handler failure: `prefix` + the error's text.
template <class T>
base::Result<T, std::string> with_context(std::string_view prefix, Result<T> result) {
  if (!result) {
    return base::unexpected(std::string(prefix) + to_string(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace model
