// A service behind a mutex that is poisoned when an operation ends
// abnormally while holding it. A poisoned lock stays poisoned until the
// process ends; every later operation answers "LOCAL_CORE_UNAVAILABLE"
// without running.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "ortavi_desktop/worker_pool.hpp"

namespace ortavi_desktop {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `op(T&)` (which returns a Result) with the lock held, waiting for
  // it. An exception escaping `op` poisons the lock and propagates.
  template <class F>
  auto with(F&& op) -> std::invoke_result_t<F&, T&> {
    std::unique_lock lock(mu_);
    if (poisoned_) return core_unavailable();
    return run_locked(op);
  }

  // As `with`, but only when the lock is free and not poisoned; none
  // otherwise.
  template <class F>
  auto try_with(F&& op) -> std::optional<std::invoke_result_t<F&, T&>> {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return run_locked(op);
  }

  bool poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  template <class F>
  auto run_locked(F& op) -> std::invoke_result_t<F&, T&> {
    try {
      return op(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace ortavi_desktop
