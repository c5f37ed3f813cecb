// The platform speaks to no user: its sources hold no Chinese or other CJK
// text, which is what every user message of the system is written in. The
// layers above choose the messages from the platform's failure kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// CJK punctuation, kana, ideographs and full-width forms.
bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// "file:line" of every line holding CJK text, in the sources under `root`
// (tests excluded: they may quote what the layers above say).
std::vector<std::string> lines_with_cjk(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (it->is_directory() && p.filename() == "tests") {
      it.disable_recursion_pending();
      continue;
    }
    const auto ext = p.extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".in") continue;
    std::ifstream in(p, std::ios::binary);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      for (char32_t c : ortavi_platform::unicode::decode_lossy(line)) {
        if (is_cjk(c)) {
          found.push_back(fs::relative(p, root).string() + ":" + std::to_string(n));
          break;
        }
      }
    }
  }
  return found;
}

TEST(PlatformText, SourcesHoldNoUserFacingText) {
  const fs::path platform = ortavi_platform_testing::source_dir() / "components" / "platform";
  ASSERT_TRUE(fs::is_directory(platform / "core" / "src"));
  std::string where;
  for (const auto& f : lines_with_cjk(platform)) where += " " + f;
  EXPECT_EQ(where, "") << "user-facing text belongs to the layer that maps the failure";
}

TEST(PlatformText, TheScanFindsAPlantedMessage) {
  ortavi_platform_testing::TempDir t;
  fs::create_directories(t.path() / "text" / "src");
  fs::create_directories(t.path() / "text" / "tests");
  std::ofstream(t.path() / "text" / "src" / "x.cpp")
      << "int a;\n// ok\nconst char* m = \"\xE6\x97\xA0\xE6\x95\x88\";\n";
  std::ofstream(t.path() / "text" / "src" / "y.hpp") << "// \xEF\xBC\x9A full-width colon\n";
  std::ofstream(t.path() / "text" / "tests" / "x_test.cpp") << "// \xE6\x97\xA0\n";
  auto found = lines_with_cjk(t.path());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"text/src/x.cpp:3", "text/src/y.hpp:1"}));
}

}  // namespace
