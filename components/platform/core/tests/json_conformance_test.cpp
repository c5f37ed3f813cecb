// The strict readers over the public JSON parsing suite: y_ cases accepted,
// n_ cases refused, i_ cases (implementation-defined) read without crashing,
// the ordered record's reading the same as the value's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace json = ortavi_platform::json;
namespace fs = std::filesystem;
using ortavi_platform_testing::TempDir;

namespace {

// Valid JSON that the strict reader refuses on purpose: the value model holds
// each member name once, so a repeated name is refused rather than one of its
// values silently dropped. Cases missing from the copy in use are passed over.
const std::set<std::string> kRefusedByDesign = {
    "y_object_duplicated_key.json",
    "y_object_duplicated_key_and_value.json",
};

TEST(JsonConformance, Suite) {
  const fs::path dir = ortavi_platform_testing::testdata_dir("JSON_TEST_SUITE_DIR", "json-test-suite");
  if (!fs::is_directory(dir)) {
    // A suite asked for by name must be there; the default copy beside the
    // repository may be absent in a bare clone.
    const char* env = std::getenv("JSON_TEST_SUITE_DIR");
    ASSERT_TRUE(env == nullptr || *env == '\0') << "JSON_TEST_SUITE_DIR is not a directory: " << dir;
    GTEST_SKIP() << "JSON test suite not found at " << dir << "; set JSON_TEST_SUITE_DIR";
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  int y_total = 0, y_pass = 0, n_total = 0, n_pass = 0, i_total = 0, i_accepted = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    const std::string text = TempDir::read(f);
    const auto value = json::parse_strict(text);
    const bool ok = value.ok();
    // The ordered reading accepts and refuses alike, to the same value.
    const auto record = json::parse_strict_record(text);
    EXPECT_EQ(record.ok(), ok) << name;
    if (record.ok() && ok) {
      EXPECT_TRUE(json::equal(json::parse_strict(json::write(*record)).value(), *value)) << name;
    } else if (!record.ok() && !ok) {
      EXPECT_EQ(record.kind(), value.kind()) << name;
    }
    switch (name[0]) {
      case 'y':
        if (kRefusedByDesign.count(name) != 0) {
          EXPECT_FALSE(ok) << name << " repeats a member name and should be refused";
          std::cout << "  " << name << ": refused by design (repeated member name)\n";
          break;
        }
        ++y_total;
        y_pass += ok;
        EXPECT_TRUE(ok) << name << " should be accepted";
        break;
      case 'n':
        ++n_total;
        n_pass += !ok;
        EXPECT_FALSE(ok) << name << " should be refused";
        break;
      case 'i':
        ++i_total;
        i_accepted += ok;
        std::cout << "  " << name << ": " << (ok ? "accepted" : "refused") << "\n";
        break;
      default:
        break;
    }
  }
  std::cout << "json-test-suite: y_ accepted " << y_pass << "/" << y_total << ", n_ refused " << n_pass << "/"
            << n_total << ", i_ read without crash " << i_total << " (" << i_accepted << " accepted)\n";
  EXPECT_GT(y_total, 0);
  EXPECT_GT(n_total, 0);
}

}  // namespace
