// Tests that arm fault points need them compiled in (the dev preset). Where
// they are not, such a test skips itself; under CI=true it fails instead, so
// a build configured without them cannot pass while testing less.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ortavi_platform/fault.hpp"

namespace ortavi_platform_testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace ortavi_platform_testing

#define ORTAVI_REQUIRE_FAULT_POINTS()                                                   \
  do {                                                                                  \
    if (!::ortavi_platform::fault::enabled()) {                                         \
      if (::ortavi_platform_testing::running_in_ci()) {                                 \
        GTEST_FAIL() << "fault points not compiled in (configure with the dev preset)"; \
      }                                                                                 \
      GTEST_SKIP() << "fault points not compiled in";                                   \
    }                                                                                   \
  } while (0)
