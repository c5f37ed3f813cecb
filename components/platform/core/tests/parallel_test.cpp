#include "ortavi_platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parallel = ortavi_platform::parallel;

namespace {

TEST(Parallel, EveryItemRunsOnceOnAtMostTheGivenThreads) {
  for (unsigned threads : {1u, 3u, 16u}) {
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<int> busy{0};
    std::atomic<int> most{0};
    const bool ok = parallel::for_each(runs.size(), threads, [&](std::size_t i) {
      const int now = ++busy;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++runs[i];
      std::this_thread::yield();
      --busy;
      return true;
    });
    EXPECT_TRUE(ok) << threads;
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << threads;
    EXPECT_LE(most.load(), static_cast<int>(threads));
  }
  EXPECT_TRUE(parallel::for_each(0, 4, [](std::size_t) { return false; }));
}

TEST(Parallel, AFailureStopsFurtherItems) {
  std::atomic<int> ran{0};
  const bool ok = parallel::for_each(100000, 4, [&](std::size_t i) {
    ++ran;
    return i != 10;
  });
  EXPECT_FALSE(ok);
  // Items already handed out finish; far from all of them ran.
  EXPECT_GE(ran.load(), 11);
  EXPECT_LT(ran.load(), 100000);

  EXPECT_FALSE(parallel::for_each(10, 2, [](std::size_t i) -> bool {
    if (i == 3) throw std::runtime_error("x");
    return true;
  }));
}

TEST(Parallel, TheCallerWorksMeanwhileAndMayStop) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  parallel::Workers w(1000, 2, [&](std::size_t) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
    return true;
  });
  // Both threads are held in their first item while the caller goes on.
  w.stop();
  release = true;
  EXPECT_FALSE(w.join());
  EXPECT_LE(ran.load(), 2);
}

}  // namespace

namespace {

TEST(Parallel, NoThreadsRunsEveryItemInOrderOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  bool elsewhere = false;
  parallel::Workers w(5, 0, [&](std::size_t i) {
    elsewhere |= std::this_thread::get_id() != caller;
    order.push_back(i);
    return i != 3;
  });
  // Done before the constructor returned, stopping after the failing item.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(w.join());
}

}  // namespace

namespace {

// Spread, every item waits on all the others at once: they can only finish
// if each one has a thread of its own, the first the caller's. Not spread,
// they run in order on the caller.
TEST(Parallel, SideBySideOverlapsEveryItemOrRunsThemInOrder) {
  const auto caller = std::this_thread::get_id();
  for (std::size_t count : {1u, 2u, 5u}) {
    std::atomic<std::size_t> arrived{0};
    std::vector<std::thread::id> where(count);
    parallel::side_by_side(count, true, [&](std::size_t i) {
      where[i] = std::this_thread::get_id();
      ++arrived;
      while (arrived.load() < count) std::this_thread::yield();
    });
    EXPECT_EQ(arrived.load(), count);
    EXPECT_EQ(where[0], caller);
    for (std::size_t i = 1; i < count; ++i) EXPECT_NE(where[i], caller) << i;
  }
  std::vector<std::size_t> order;
  parallel::side_by_side(4, false, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  parallel::side_by_side(0, true, [](std::size_t) { ADD_FAILURE() << "no item to run"; });
}

}  // namespace
