// The one error value of the system and a value-or-error result.
//
// Errors travel as values: every operation that can fail returns a
// Result<T>, which holds either its value or an AppError. No exception
// crosses a component boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "ortavi_platform/value_or_error.hpp"

namespace ortavi_platform {

struct AppError {
  std::string code;     // upper-snake code from the system's vocabulary
  std::string message;  // user-facing text; never quotes a file or a secret
  bool retryable = false;
  // What a developer needs to find the cause (a system or library message).
  // Never shown to a user: no answer envelope writes it, and equality
  // ignores it.
  std::string detail;

  static AppError make(std::string code, std::string message, bool retryable) {
    return AppError{std::move(code), std::move(message), retryable, {}};
  }
  // The same error carrying `d` as its developer detail.
  AppError with_detail(std::string d) && {
    detail = std::move(d);
    return std::move(*this);
  }
  // "CODE: message"
  std::string display() const { return code + ": " + message; }
  bool operator==(const AppError& o) const {
    return code == o.code && message == o.message && retryable == o.retryable;
  }
};

// Marks the error arm when constructing a Result from an AppError is ambiguous.
struct Err {
  AppError error;
};

template <class T>
class [[nodiscard]] Result : public ValueOrError<T, AppError> {
  using Base = ValueOrError<T, AppError>;

 public:
  Result(T value) : Base(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(AppError e) : Base(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  Result(Err e) : Base(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, AppError> &&
                                     !std::is_same_v<std::decay_t<U>, Err> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : Base(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public ValueOrError<void, AppError> {
  using Base = ValueOrError<void, AppError>;

 public:
  Result() = default;
  Result(AppError e) : Base(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  Result(Err e) : Base(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace ortavi_platform

// Propagate the error of an expression yielding a Result.
#define ORTAVI_TRY(expr)                                              \
  do {                                                                \
    auto&& ortavi_try_r_ = (expr);                                    \
    if (!ortavi_try_r_.ok()) return std::move(ortavi_try_r_).error(); \
  } while (0)

#define ORTAVI_CONCAT_INNER(a, b) a##b
#define ORTAVI_CONCAT(a, b) ORTAVI_CONCAT_INNER(a, b)
// ORTAVI_ASSIGN(auto x, expr): binds the value or returns the error.
#define ORTAVI_ASSIGN(decl, expr) ORTAVI_ASSIGN_IMPL(ORTAVI_CONCAT(ortavi_r_, __LINE__), decl, expr)
#define ORTAVI_ASSIGN_IMPL(tmp, decl, expr)     \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
