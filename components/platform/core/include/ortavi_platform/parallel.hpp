// A bounded set of threads working through numbered items.
//
// `Workers` starts its threads when constructed and joins them before it is
// gone, so no thread outlives the call that needed it (a process forked later
// inherits no idle pool). Items are handed out in increasing order; once an
// item's function answers false, or `stop` is called, no further item starts.
// The calling thread is free meanwhile, for work of its own.
//
//   parallel::Workers w(files.size(), 16, [&](std::size_t i) { return flush(files[i]); });
//   ... other work ...
//   bool all = w.join();
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace ortavi_platform::parallel {

class Workers {
 public:
  // Runs `fn(i)` for i in [0, count) on at most `threads` threads. A
  // function that throws counts as answering false. With `threads` 0, or
  // when no thread can be started, the items run on the calling thread, in
  // order, before the constructor returns.
  Workers(std::size_t count, unsigned threads, std::function<bool(std::size_t)> fn);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // No item starts from now on; items already running finish.
  void stop();
  // Waits for every thread. True when every item ran and answered true.
  bool join();

 private:
  void run();

  std::size_t count_;
  std::function<bool(std::size_t)> fn_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// All items on at most `threads` threads, the caller waiting.
bool for_each(std::size_t count, unsigned threads, std::function<bool(std::size_t)> fn);

// Every item, for a handful of waits that should overlap (flushes): with
// `spread`, item 0 on the calling thread and each other one on a thread of
// its own; without, all on the calling thread, in order.
void side_by_side(std::size_t count, bool spread, const std::function<void(std::size_t)>& fn);

}  // namespace ortavi_platform::parallel
