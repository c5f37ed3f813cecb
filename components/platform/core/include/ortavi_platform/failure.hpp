// How the layers over the operating system and libraries report failure.
//
// Such a layer does not speak to users: it answers what went wrong as its own
// enumeration (`Kind`) with a developer detail (an errno text, a library's
// message). The layer that owns the operation chooses the code and the
// user's message for each kind, once, from the system's vocabulary; the
// detail may travel on in `AppError::detail`, which no answer shows.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace ortavi_platform {

template <class Kind>
struct Failure {
  Kind kind{};
  std::string detail;  // for developers and logs only
  int error = 0;       // the errno behind it, when a system call failed
};

// A value or a Failure<Kind>. ORTAVI_TRY and ORTAVI_ASSIGN (result.hpp) pass a
// failure on to a caller that answers an Outcome of the same Kind.
template <class T, class Kind>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Outcome(Failure<Kind> f) : v_(std::in_place_index<1>, std::move(f)) {}  // NOLINT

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

  const Failure<Kind>& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  // The failure under the name ORTAVI_TRY and ORTAVI_ASSIGN pass on.
  const Failure<Kind>& error() const { return failure(); }
  Kind kind() const { return failure().kind; }

 private:
  std::variant<T, Failure<Kind>> v_;
};

template <class Kind>
class [[nodiscard]] Outcome<void, Kind> {
 public:
  Outcome() = default;
  Outcome(Failure<Kind> f) : failure_(std::move(f)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Failure<Kind>& failure() const {
    assert(!ok_);
    return failure_;
  }
  const Failure<Kind>& error() const { return failure(); }
  Kind kind() const { return failure().kind; }

 private:
  Failure<Kind> failure_;
  bool ok_ = true;
};

// "<what>: <strerror(err)>", the usual detail of a failed system call.
std::string errno_detail(const char* what, int err);

}  // namespace ortavi_platform
