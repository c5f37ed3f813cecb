// How the layers over the operating system and libraries report failure.
//
// Such a layer does not speak to users: it answers what went wrong as its own
// enumeration (`Kind`) with a developer detail (an errno text, a library's
// message). The layer that owns the operation chooses the code and the
// user's message for each kind, once, from the system's vocabulary; the
// detail may travel on in `AppError::detail`, which no answer shows.
#pragma once

#include <string>
#include <utility>

#include "ortavi_platform/value_or_error.hpp"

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
class [[nodiscard]] Outcome : public ValueOrError<T, Failure<Kind>> {
  using Base = ValueOrError<T, Failure<Kind>>;

 public:
  Outcome(T value) : Base(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Outcome(Failure<Kind> f) : Base(std::in_place_index<1>, std::move(f)) {}  // NOLINT

  // The failure; error() is the same under the name ORTAVI_TRY and
  // ORTAVI_ASSIGN pass on.
  const Failure<Kind>& failure() const { return this->error(); }
  Kind kind() const { return failure().kind; }
};

template <class Kind>
class [[nodiscard]] Outcome<void, Kind> : public ValueOrError<void, Failure<Kind>> {
  using Base = ValueOrError<void, Failure<Kind>>;

 public:
  Outcome() = default;
  Outcome(Failure<Kind> f) : Base(std::in_place_index<1>, std::move(f)) {}  // NOLINT

  const Failure<Kind>& failure() const { return this->error(); }
  Kind kind() const { return failure().kind; }
};

// "<what>: <strerror(err)>", the usual detail of a failed system call.
std::string errno_detail(const char* what, int err);

}  // namespace ortavi_platform
