// The worker pool of the command layer: threads running blocking jobs
// (service calls, file and network work, dialogs) off the command tasks.
//
// It keeps `threads` workers and grows when a job arrives while every worker
// is busy, up to `max_threads`, so that jobs blocked on one service lock or
// an open dialog never hold back the calls on another service. A thread
// above the kept number ends after `idle` without a job.
//
//   Job<Settings> job = pool.submit([&] { return repo.get_settings(); });
//   Result<Settings> settings = job.wait();
//
// A job that ends abnormally (an exception escapes it) or that the pool drops
// unrun answers "LOCAL_CORE_UNAVAILABLE" to its waiter; services return their
// errors as values, so that outcome marks a fault, not a path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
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
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr std::chrono::milliseconds kIdle{10000};

  explicit WorkerPool(std::size_t threads, std::size_t max_threads = kMaxThreads,
                      std::chrono::milliseconds idle = kIdle);
  // Drops the queued jobs (their waiters get "LOCAL_CORE_UNAVAILABLE") and
  // joins the threads after their current jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads running now (busy or idle).
  std::size_t size();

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
  // Starts one thread; mu_ held. False when none could be started.
  bool grow();
  void loop();
  // Joins the threads that ended on their own; mu_ not held.
  void reap();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::size_t idle_threads_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
};

}  // namespace ortavi_desktop
