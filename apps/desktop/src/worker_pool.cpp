#include "ortavi_desktop/worker_pool.hpp"

namespace ortavi_desktop {

AppError core_unavailable() {
  return AppError::make("LOCAL_CORE_UNAVAILABLE", "本地核心暂时不可用，请重新启动应用。", true);
}

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (Entry& e : dropped) e.drop();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> run, std::function<void()> drop) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Entry{std::move(run), std::move(drop)});
      cv_.notify_one();
      return;
    }
  }
  drop();
}

void WorkerPool::loop() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    e.run();
  }
}

}  // namespace ortavi_desktop
