/*
 * Sets this process's soft and hard core file size limits to zero.
 */
#include "ortavi_platform/core_dumps.hpp"

#include <sys/resource.h>

namespace ortavi_platform {

bool disable_core_dumps() {
  struct rlimit none {};
  none.rlim_cur = 0;
  none.rlim_max = 0;
  return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace ortavi_platform
