#pragma once

// Error propagation: pass the error up unchanged.

#include "base/result.hpp"

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

/// Returns the error of `expr_` from the enclosing function when it holds one.
#define TRY(expr_)                                               \
  do {                                                           \
    auto&& try_result_ = (expr_);                                \
    if (!try_result_) {                                          \
      return ::base::unexpected(std::move(try_result_).error()); \
    }                                                            \
  } while (false)

/// Like TRY, and moves the value into the declaration or variable `decl_`.
#define TRY_ASSIGN(decl_, expr_)                                                      \
  auto&& BASE_CONCAT(try_assign_, __LINE__) = (expr_);                                \
  if (!BASE_CONCAT(try_assign_, __LINE__)) {                                          \
    return ::base::unexpected(std::move(BASE_CONCAT(try_assign_, __LINE__)).error()); \
  }                                                                                   \
  decl_ = std::move(*BASE_CONCAT(try_assign_, __LINE__))
