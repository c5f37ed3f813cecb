// The JSON conformance cases through the JSONC tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;
using ortavi_platform_testing::TempDir;

namespace {

std::vector<fs::path> cases(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JsoncSuite, EveryAcceptedCasePrintsBackIdentical) {
  const fs::path dir = ortavi_platform_testing::testdata_dir("JSON_TEST_SUITE_DIR", "json-test-suite");
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no JSON test suite at " << dir;
  int yes = 0, yes_ok = 0, others = 0, others_accepted = 0;
  for (const auto& path : cases(dir)) {
    const std::string name = path.filename().string();
    const std::string text = TempDir::read(path);
    auto doc = jsonc::Document::parse(text);
    if (name.rfind("y_", 0) == 0) {
      ++yes;
      ASSERT_TRUE(doc.ok()) << name;
      EXPECT_EQ(doc->print(), text) << name;
      ASSERT_NE(doc->root(), nullptr) << name;
      // The plain reader agrees with the strict one on standard JSON. The
      // strict reader refuses a repeated member name on purpose (the JSONC
      // reader keeps the last one), so such a case has nothing to compare.
      auto strict = json::parse_strict(text);
      if (!strict.ok() && strict.kind() == json::Refusal::duplicate_key) {
        if (doc.ok() && doc->print() == text) ++yes_ok;
        continue;
      }
      ASSERT_TRUE(strict.ok()) << name;
      EXPECT_TRUE(json::equal(doc->root()->to_value(), *strict)) << name;
      if (doc.ok() && doc->print() == text) ++yes_ok;
    } else {
      ++others;
      if (doc.ok()) {
        ++others_accepted;
        EXPECT_EQ(doc->print(), text) << name;
      }
    }
  }
  EXPECT_GT(yes, 0);
  std::cout << "JSON suite: " << yes_ok << " of " << yes << " y_ cases parse and print back; " << others_accepted
            << " of " << others << " n_/i_ cases accepted (each printed back)\n";
}

// With unique names the reader refuses what the strict reader refuses among
// texts without comments or trailing commas, and reads what it reads.
TEST(JsoncSuite, UniqueNamesAgreesWithTheStrictReaderOnStandardJson) {
  const fs::path dir = ortavi_platform_testing::testdata_dir("JSON_TEST_SUITE_DIR", "json-test-suite");
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no JSON test suite at " << dir;
  int compared = 0;
  for (const auto& path : cases(dir)) {
    const std::string name = path.filename().string();
    if (name.rfind("y_", 0) != 0) continue;
    const std::string text = TempDir::read(path);
    auto strict = json::parse_strict(text);
    auto once = jsonc::read(text, jsonc::Names::unique);
    ++compared;
    if (strict.ok()) {
      ASSERT_TRUE(once.ok()) << name;
      EXPECT_TRUE(json::equal(**once, *strict)) << name;
    } else {
      ASSERT_FALSE(once.ok()) << name;
      EXPECT_EQ(once.kind() == jsonc::Refusal::repeated_name, strict.kind() == json::Refusal::duplicate_key) << name;
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
