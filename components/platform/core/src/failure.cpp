#include "ortavi_platform/failure.hpp"

#include <cstring>

namespace ortavi_platform {
namespace {

// strerror_r is the XSI form (int) on some systems and the GNU one (text) here.
[[maybe_unused]] const char* message_of(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* message_of(const char* text, const char*) { return text; }

}  // namespace

std::string errno_detail(const char* what, int err) {
  char buf[256] = {0};
  std::string out(what);
  out += ": ";
  out += message_of(::strerror_r(err, buf, sizeof buf), buf);
  return out;
}

}  // namespace ortavi_platform
