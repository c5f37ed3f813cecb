/*
 * Counts named points as the program passes them and, at a chosen count, kills the process or
 * hands back an error number. Every function works on one process-wide state under its mutex.
 * `enabled` only reports the build flag; `hit` does not consult it.
 */
#include "ortavi_platform/fault.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace ortavi_platform::fault {
namespace {

struct State {
  std::mutex mu;
  std::uint64_t count = 0;
  std::uint64_t kill_at = 0;
  std::uint64_t fail_at = 0;
  int fail_errno = 0;
  std::string only;
  bool trace = false;
  std::vector<std::string> names;
};

State& state() {
  static State* s = new State();  // never destroyed: hits may run at exit
  return *s;
}

}  // namespace

int hit(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Other names return before the count, so with "a" selected the hits a, b, a count as two.
  if (!s.only.empty() && s.only != name) return 0;
  ++s.count;
  if (s.trace) s.names.emplace_back(name);
  // SIGKILL cannot be caught, so no handler, destructor or buffer flush runs. It is tested before
  // the failure and wins when both fall on one hit.
  if (s.kill_at != 0 && s.count == s.kill_at) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
  if (s.fail_at != 0 && s.count == s.fail_at) return s.fail_errno;
  return 0;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.count = 0;
  s.kill_at = 0;
  s.fail_at = 0;
  s.fail_errno = 0;
  s.only.clear();
  s.trace = false;
  s.names.clear();
}

// Counts from now: after 5 hits, n = 2 fires on the 7th, and 0 disarms.
void kill_at(std::uint64_t n) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.kill_at = n == 0 ? 0 : s.count + n;
}

void fail_at(std::uint64_t n, int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_at = n == 0 ? 0 : s.count + n;
  s.fail_errno = err;
}

void only(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // An empty name lets every hit count again.
  s.only = name;
}

void set_trace(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.trace = on;
}

std::vector<std::string> trace() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.names;
}

std::uint64_t hits() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.count;
}

bool armed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.trace || s.kill_at != 0 || s.fail_at != 0;
}

bool enabled() {
#if defined(ORTAVI_FAULT_INJECTION) && ORTAVI_FAULT_INJECTION
  return true;
#else
  return false;
#endif
}

}  // namespace ortavi_platform::fault
