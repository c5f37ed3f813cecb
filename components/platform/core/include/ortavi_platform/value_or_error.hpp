// A value or an error: the accessors Result<T> (result.hpp) and
// Outcome<T, Kind> (failure.hpp) share.
//
// Reading the value of an error, or the error of a value, is a programming
// fault: it asserts in debug builds.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace ortavi_platform {

template <class T, class E>
class ValueOrError {
 public:
  using value_type = T;

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 protected:
  explicit ValueOrError(std::in_place_index_t<0> i, T&& value) : v_(i, std::move(value)) {}
  explicit ValueOrError(std::in_place_index_t<1> i, E&& e) : v_(i, std::move(e)) {}

 private:
  std::variant<T, E> v_;
};

template <class E>
class ValueOrError<void, E> {
 public:
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 protected:
  ValueOrError() = default;
  explicit ValueOrError(std::in_place_index_t<1>, E&& e) : error_(std::move(e)), ok_(false) {}

 private:
  E error_;
  bool ok_ = true;
};

}  // namespace ortavi_platform
