// Checks for change lists that patchers produce.
//
// Undo writes each change's `before` in list order, and the profile store
// reads a stored null `before` back as absent. Both give the user's file
// back only when no change's path equals, or is a prefix of, another's:
// run `independent_paths` over every patcher's change list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ortavi_adapters/patches.hpp"

namespace ortavi_adapters::testing {

inline std::string path_text(const patches::Path& path) {
  std::string out;
  for (const auto& step : path) out += "/" + step;
  return out;
}

inline ::testing::AssertionResult independent_paths(const std::vector<patches::FieldChange>& changes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (std::size_t j = 0; j < changes.size(); ++j) {
      if (i == j) continue;
      const auto& a = changes[i].path;
      const auto& b = changes[j].path;
      if (a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin())) {
        return ::testing::AssertionFailure() << "change " << i << " (" << path_text(a) << ") "
                                             << (a.size() == b.size() ? "repeats" : "is a prefix of") << " change " << j
                                             << " (" << path_text(b) << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ortavi_adapters::testing
