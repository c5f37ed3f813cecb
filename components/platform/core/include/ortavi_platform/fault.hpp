// Fault points at every durable step, for crash and failure tests.
//
// FAULT_POINT("name") marks a step (temp file created, written, flushed,
// renamed; directory flushed; record stored; journal step; lock taken). In
// builds with ORTAVI_FAULT_INJECTION it counts the hit and, as armed by a
// test, records the name, SIGKILLs the process at hit N, or returns an errno
// for hit N that the caller treats as the step's own failure. In other builds
// it is the constant 0.
//
//   if (int e = FAULT_POINT("atomic_write.rename")) return fail(e);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ortavi_platform::fault {

// Counts this hit; returns 0, or the armed errno. May not return (SIGKILL).
int hit(const char* name);

// Clears the counter, the trace and anything armed.
void reset();
// SIGKILL this process at the n-th hit from now (1-based); 0 disarms.
void kill_at(std::uint64_t n);
// Make the n-th hit from now (1-based) return `err`; 0 disarms.
void fail_at(std::uint64_t n, int err);
// Arms only hits whose name equals `name` (empty: every name).
void only(const std::string& name);
// Record the name of every hit.
void set_trace(bool on);
std::vector<std::string> trace();
// Hits since the last reset.
std::uint64_t hits();
// True when fault points are compiled in.
bool enabled();
// True while hits are traced or a kill or failure is armed: work spread over
// threads then runs on one, so every run meets the hits in the same order.
bool armed();

}  // namespace ortavi_platform::fault

#if defined(ORTAVI_FAULT_INJECTION) && ORTAVI_FAULT_INJECTION
#define FAULT_POINT(name) (::ortavi_platform::fault::hit(name))
#else
#define FAULT_POINT(name) (static_cast<void>(name), 0)
#endif
