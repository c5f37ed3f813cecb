// Ours beside its anchor on the same input, in one run: each iteration times
// both, in alternating order, so that a busy machine slows both alike. Times
// are the thread's CPU time, which a loaded machine's waits do not inflate.
// The iteration time is ours; the counters give both medians and the ratios
// of the medians and of the minimums.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace bench {

inline double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double seconds(F& f) {
  const double t0 = cpu_now();
  f();
  return cpu_now() - t0;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `ours` and `anchor` return false when they fail, which stops the run.
template <class Ours, class Anchor>
void paired(benchmark::State& state, Ours ours, Anchor anchor) {
  std::vector<double> a, b;
  bool failed = false;
  auto run_ours = [&] { failed = !ours() || failed; };
  auto run_anchor = [&] { failed = !anchor() || failed; };
  for (auto _ : state) {
    double ta, tb;
    if (a.size() % 2 == 0) {
      ta = seconds(run_ours);
      tb = seconds(run_anchor);
    } else {
      tb = seconds(run_anchor);
      ta = seconds(run_ours);
    }
    if (failed) {
      state.SkipWithError("a reader refused the input");
      return;
    }
    a.push_back(ta);
    b.push_back(tb);
    state.SetIterationTime(ta);
  }
  const double ma = median(a), mb = median(b);
  const double mina = *std::min_element(a.begin(), a.end()), minb = *std::min_element(b.begin(), b.end());
  state.counters["ours_ms"] = ma * 1e3;
  state.counters["anchor_ms"] = mb * 1e3;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
  state.counters["ratio_min"] = minb > 0 ? mina / minb : 0;
}

}  // namespace bench
