#include "ortavi_desktop/worker_pool.hpp"

#include <algorithm>

namespace ortavi_desktop {

AppError core_unavailable() {
  return AppError::make("LOCAL_CORE_UNAVAILABLE", "本地核心暂时不可用，请重新启动应用。", true);
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_threads, std::chrono::milliseconds idle)
    : min_threads_(std::max<std::size_t>(threads, 1)),
      max_threads_(std::max(max_threads, std::max<std::size_t>(threads, 1))),
      idle_(idle) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) {
    if (!grow()) break;
  }
}

WorkerPool::~WorkerPool() {
  std::deque<Entry> dropped;
  std::map<std::thread::id, std::thread> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (Entry& e : dropped) e.drop();
  // No thread starts once stopping_ is set; each one that ends moves itself
  // to ended_, so the two sets are taken until both are empty.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
    }
    if (running.empty()) break;
    for (auto& [id, t] : running) t.join();
    running.clear();
  }
  reap();
}

std::size_t WorkerPool::size() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool WorkerPool::grow() {
  try {
    std::thread t([this] { loop(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
    ++idle_threads_;
    return true;
  } catch (...) {
    return false;
  }
}

void WorkerPool::post(std::function<void()> run, std::function<void()> drop) {
  reap();
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Entry{std::move(run), std::move(drop)});
      // Every worker is busy (blocked on a lock, a dialog, the network):
      // one more, so this job does not wait behind them.
      if (idle_threads_ < queue_.size() && threads_.size() < max_threads_) (void)grow();
      cv_.notify_one();
      return;
    }
  }
  drop();
}

void WorkerPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

void WorkerPool::loop() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      bool woke = cv_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
      if (!woke && threads_.size() > min_threads_) {
        // Idle beyond the kept number: end, to be joined by the next post.
        --idle_threads_;
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
      if (!woke) continue;
      if (queue_.empty()) {
        --idle_threads_;
        return;
      }
      e = std::move(queue_.front());
      queue_.pop_front();
      --idle_threads_;
    }
    e.run();
    std::lock_guard lock(mu_);
    ++idle_threads_;
  }
}

}  // namespace ortavi_desktop
