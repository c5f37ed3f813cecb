// The worker pool of the command layer: a fixed set of threads running
// blocking jobs (service calls, file and network work) off the command tasks.
//
//   Job<Settings> job = pool.submit([&] { return repo.get_settings(); });
//   Result<Settings> settings = job.wait();
//
// A job that ends abnormally (an exception escapes it) or that the pool drops
// unrun answers "LOCAL_CORE_UNAVAILABLE" to its waiter; services return their
// errors as values, so that outcome marks a fault, not a path.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

using ortavi_platform::AppError;
using ortavi_platform::Result;

// "LOCAL_CORE_UNAVAILABLE" "本地核心暂时不可用，请重新启动应用。", retryable.
AppError core_unavailable();

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

template <class T>
struct JobState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;

  void set(Result<T> r) {
    std::lock_guard lock(mu);
    if (!result) result.emplace(std::move(r));
    cv.notify_all();
  }
};
}  // namespace detail

// The waiter's side of one job.
template <class T>
class Job {
 public:
  explicit Job(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

  // Blocks until the job has ended; its result, or "LOCAL_CORE_UNAVAILABLE"
  // when it ended abnormally or was dropped.
  Result<T> wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

 private:
  std::shared_ptr<detail::JobState<T>> state_;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Drops the queued jobs (their waiters get "LOCAL_CORE_UNAVAILABLE") and
  // joins the threads after their current jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `op` returns a Result<T>.
  template <class F>
  auto submit(F&& op) -> Job<typename detail::ResultValue<std::invoke_result_t<F&>>::type> {
    using T = typename detail::ResultValue<std::invoke_result_t<F&>>::type;
    auto state = std::make_shared<detail::JobState<T>>();
    post(
        [state, op = std::forward<F>(op)]() mutable {
          try {
            state->set(op());
          } catch (...) {
            state->set(core_unavailable());
          }
        },
        [state] { state->set(core_unavailable()); });
    return Job<T>(state);
  }

 private:
  struct Entry {
    std::function<void()> run;
    std::function<void()> drop;
  };
  void post(std::function<void()> run, std::function<void()> drop);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ortavi_desktop
