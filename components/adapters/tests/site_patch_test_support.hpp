// Checks every patcher's output must pass: the change list is undoable
// (independent paths, undo through patches::edit gives the original data)
// and patching the output again changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "change_list_check.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_build/relay_origin.hpp"

namespace ortavi_adapters::testing {

using Patcher = std::function<ortavi_platform::Result<patches::Patched>(const std::string&)>;

inline std::string origin() { return ORTAVI_RELAY_ORIGIN; }

// Runs `patcher` on `text`, checks the result, and returns it. A patcher
// that lists every owned member whatever it holds (`restates`) must give
// only changes that keep the value on its second run.
inline patches::Patched patched_and_checked(const Patcher& patcher, const std::string& text, const std::string& format,
                                            bool restates = false) {
  auto first = patcher(text);
  EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().display());
  if (!first.ok()) return {};
  EXPECT_TRUE(independent_paths(first->changes));

  auto again = patcher(first->text);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().display());
  if (again.ok()) {
    if (restates) {
      for (const auto& c : again->changes) {
        EXPECT_TRUE(c.before && c.after && ortavi_platform::json::equal(*c.before, *c.after)) << path_text(c.path);
      }
    } else {
      EXPECT_TRUE(again->changes.empty()) << again->changes.size() << " changes on the second run";
    }
    EXPECT_EQ(again->text, first->text);
  }

  auto undone = patches::edit(first->text, format, first->changes, true);
  EXPECT_TRUE(undone.ok()) << (undone.ok() ? "" : undone.error().display());
  if (undone.ok()) {
    auto original = patches::data(text, format);
    auto restored = patches::data(*undone, format);
    EXPECT_TRUE(original.ok() && restored.ok());
    if (original.ok() && restored.ok()) {
      EXPECT_TRUE(ortavi_platform::json::equal(*original, *restored))
          << "undo gave " << ortavi_platform::json::write(*restored) << " for "
          << ortavi_platform::json::write(*original);
    }
  }
  return std::move(first).value();
}

inline const patches::FieldChange* find_change(const std::vector<patches::FieldChange>& changes,
                                               const patches::Path& path) {
  for (const auto& c : changes) {
    if (c.path == path) return &c;
  }
  return nullptr;
}

inline std::vector<patches::Path> paths(const std::vector<patches::FieldChange>& changes) {
  std::vector<patches::Path> out;
  for (const auto& c : changes) out.push_back(c.path);
  return out;
}

}  // namespace ortavi_adapters::testing
