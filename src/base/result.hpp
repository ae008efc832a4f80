#pragma once

// A small stand-in for std::expected: clang 14 (fuzzers, clang-tidy) cannot compile <expected>
// against this machine's libstdc++. Only the surface we use is provided; swap in std::expected
// when the toolchain allows.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : m_error(std::move(error)) {}
  const E& error() const& { return m_error; }
  E& error() & { return m_error; }
  E&& error() && { return std::move(m_error); }

 private:
  E m_error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : m_storage(std::in_place_index<0>) {}
  Result(const T& value) : m_storage(std::in_place_index<0>, value) {}        // NOLINT: implicit
  Result(T&& value) : m_storage(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& value)
      : m_storage(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> error)  // NOLINT: implicit, like std::expected
      : m_storage(std::in_place_index<1>, E(std::move(error).error())) {}

  bool has_value() const { return m_storage.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(m_storage); }
  const T& value() const& { return std::get<0>(m_storage); }
  T&& value() && { return std::get<0>(std::move(m_storage)); }
  E& error() & { return std::get<1>(m_storage); }
  const E& error() const& { return std::get<1>(m_storage); }
  E&& error() && { return std::get<1>(std::move(m_storage)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> m_storage;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> error)  // NOLINT: implicit, like std::expected
      : m_error(std::in_place, E(std::move(error).error())), m_ok(false) {}

  bool has_value() const { return m_ok; }
  explicit operator bool() const { return m_ok; }
  void value() const {}
  E& error() & { return *m_error; }
  const E& error() const& { return *m_error; }
  E&& error() && { return std::move(*m_error); }

 private:
  struct Empty {};
  std::optional<E> m_error;
  bool m_ok = true;
};

/// What a command step gives: nothing, or the failure message that the user reads after
/// "error: ". Shared by the command handlers and the libraries they call.
using Outcome = Result<void, std::string>;

}  // namespace base
