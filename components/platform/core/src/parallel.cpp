/*
 * Spreads calls for the indexes below a count over several threads, which claim them from one
 * shared atomic counter. A false result or an exception from a call stops further claims, while
 * calls already running finish.
 */
#include "ortavi_platform/parallel.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ortavi_platform::parallel {

Workers::Workers(std::size_t count, unsigned threads, std::function<bool(std::size_t)> fn)
    : count_(count), fn_(std::move(fn)) {
  const std::size_t n = std::min<std::size_t>(threads, count);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // as many as the system gave
    }
  }
  // With no thread started, the work is done here, before the constructor returns.
  if (threads_.empty()) run();
}

Workers::~Workers() {
  stop();
  (void)join();
}

void Workers::stop() { stopped_.store(true, std::memory_order_relaxed); }

bool Workers::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Reading the counter after all threads have ended tells a full run from one stopped early.
  return !failed_.load() && next_.load() >= count_;
}

void Workers::run() {
  while (!stopped_.load(std::memory_order_relaxed)) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= count_) return;
    bool ok = false;
    try {
      ok = fn_(i);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      failed_.store(true);
      stop();
      return;
    }
  }
}

bool for_each(std::size_t count, unsigned threads, std::function<bool(std::size_t)> fn) {
  Workers w(count, threads, std::move(fn));
  return w.join();
}

void side_by_side(std::size_t count, bool spread, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (!spread || count == 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  Workers rest(count - 1, static_cast<unsigned>(count - 1), [&fn](std::size_t i) {
    fn(i + 1);
    return true;
  });
  // The caller takes index 0 itself. Should it throw, the destructor of rest still joins the
  // threads before fn goes out of reach.
  fn(0);
  (void)rest.join();
}

}  // namespace ortavi_platform::parallel
