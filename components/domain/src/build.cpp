/*
 * Compile-time tests of the compiler's platform macros pick one fixed name for the system and one
 * for the processor, or "unknown".
 */
#include "ortavi_domain/build.hpp"

namespace ortavi_domain {

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

}  // namespace ortavi_domain
