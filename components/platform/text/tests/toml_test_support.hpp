// Helpers of the TOML tests: a path-wise set like the adapters' patcher, and
// a line diff.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace toml_test {

namespace toml = ortavi_platform::toml;
namespace json = ortavi_platform::json;

// The toml-test suite's folder: $TOML_TEST_DIR, else the shared copy beside
// the repository. Empty when the default copy is absent (a bare clone); a
// folder asked for by name must be there.
inline std::filesystem::path toml_suite(std::string& missing) {
  auto dir = ortavi_platform_testing::testdata_dir("TOML_TEST_DIR", "toml-test");
  if (std::filesystem::is_directory(dir)) return dir;
  const char* env = std::getenv("TOML_TEST_DIR");
  missing = env != nullptr && *env != '\0' ? "" : dir.string();
  return {};
}

// Binds `dir` to the suite's folder or skips the test (see toml_suite).
#define TOML_SUITE_OR_SKIP(dir)                                                          \
  std::string dir##_missing;                                                             \
  const std::filesystem::path dir = toml_test::toml_suite(dir##_missing);                \
  if (dir.empty()) {                                                                     \
    ASSERT_FALSE(dir##_missing.empty()) << "TOML_TEST_DIR is not a directory";           \
    GTEST_SKIP() << "toml-test not found at " << dir##_missing << "; set TOML_TEST_DIR"; \
  }

// Sets (or with none removes) the entry at `path`, creating tables on the way
// and removing tables left empty, as the configuration patcher does.
inline toml::Done set_path(toml::Table t, const std::vector<std::string>& path, const std::optional<toml::Value>& v) {
  const std::string& k = path.front();
  if (path.size() == 1) {
    if (!v) {
      t.remove(k);
      return {};
    }
    return t.set(k, *v);
  }
  auto sub = t.table(k);
  if (!sub) {
    if (t.kind(k)) {
      return ortavi_platform::Failure<toml::Refusal>{toml::Refusal::exists, "not a table"};
    }
    if (!v) return {};
    auto made = t.insert_table(k);
    if (!made.ok()) return made.failure();
    sub = *made;
  }
  std::vector<std::string> rest(path.begin() + 1, path.end());
  ORTAVI_TRY(set_path(*sub, rest, v));
  // The user's emptied table stays: comments of its own, or a header when
  // only a sub-table left it.
  const bool lost_table = rest.size() > 1;
  if (sub->empty() && !sub->has_own_text() && !(lost_table && sub->has_header())) t.remove(k);
  return {};
}

// Mirrors set_path on the JSON value model.
inline void json_set(json::Value& o, const std::vector<std::string>& path, const std::optional<json::Value>& v) {
  const std::string& k = path.front();
  if (path.size() == 1) {
    if (v) {
      o[k] = *v;
    } else {
      o.erase(k);
    }
    return;
  }
  if (!o.contains(k)) {
    if (!v) return;
    o[k] = json::Value::object();
  }
  json_set(o[k], std::vector<std::string>(path.begin() + 1, path.end()), v);
  if (o[k].empty()) o.erase(k);
}

inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size() - 1;
    out.push_back(s.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

// The lines only in `a` (removed) and only in `b` (added), by longest common
// subsequence.
struct Diff {
  std::vector<std::string> removed, added;
};

inline Diff diff(const std::string& a, const std::string& b) {
  auto x = lines_of(a), y = lines_of(b);
  std::size_t n = x.size(), m = y.size();
  std::vector<std::vector<int>> l(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      l[i][j] = x[i] == y[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    }
  }
  Diff d;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] == y[j]) {
      ++i;
      ++j;
    } else if (j < m && (i == n || l[i][j + 1] >= l[i + 1][j])) {
      d.added.push_back(y[j++]);
    } else {
      d.removed.push_back(x[i++]);
    }
  }
  return d;
}

}  // namespace toml_test
