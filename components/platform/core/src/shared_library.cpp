/*
 * Wraps dlopen and dlsym so that a failure comes back as a message and success as an empty string,
 * with the out pointer written only on success.
 */
#include "ortavi_platform/shared_library.hpp"

#include <dlfcn.h>

namespace ortavi_platform::shared_library {

std::string open(const char* name, Library* out) {
  dlerror();
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : std::string(name) + ": cannot be opened";
  }
  out->handle = h;
  return {};
}

std::string find(const Library& lib, const char* symbol, void** out) {
  if (lib.handle == nullptr) return std::string(symbol) + ": the library is not open";
  // Drops any older error, which would otherwise be taken for this lookup's.
  dlerror();
  void* p = ::dlsym(lib.handle, symbol);
  // A symbol may rightly be null; only dlerror tells a missing one.
  if (const char* why = dlerror()) return why;
  *out = p;
  return {};
}

}  // namespace ortavi_platform::shared_library
