// Core files of a process that holds keys in memory.
#pragma once

namespace ortavi_platform {

// Sets this process's core-file limit (soft and hard) to 0, so that a crash
// writes no image of memory that holds keys; children started later inherit
// it. The process stays dumpable: a crash handler or a debugger still work.
// False when the limit could not be set (nothing changed).
bool disable_core_dumps();

}  // namespace ortavi_platform
