// toml++ as an oracle: mutated conformance documents are accepted or refused
// as toml++ does, and every accepted one prints back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "oracle/tomlpp_oracle.hpp"
#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "toml_test_support.hpp"

namespace {

namespace ot = ortavi_platform::toml;
using ortavi_platform_testing::TempDir;

// Where the two readers differ on purpose: a leap second (":60") is a valid
// RFC 3339 time, and a float beyond double's range reads as the nearest
// double (infinity or zero); toml++ refuses both.
bool known_difference(const std::string& why) {
  return why.find("second") != std::string::npos || why.find("could not be interpreted") != std::string::npos;
}

TEST(TomlOracle, MutatedDocumentsAgreeWithTomlpp) {
  TOML_SUITE_OR_SKIP(dir);
  std::vector<std::string> docs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "valid")) {
    if (e.path().extension() == ".toml") docs.push_back(TempDir::read(e.path()));
  }
  ASSERT_FALSE(docs.empty());
  const char* bits[] = {"[", "]", "=", ".", "\"", "'",    ",",      "\n", " ",  "#",  "{",
                        "}", "a", "1", "-", ":",  "\r\n", "\"\"\"", "[[", "\t", "\\", "e"};
  std::mt19937 rng(99);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string d = docs[rng() % docs.size()];
    if (d.empty()) continue;
    std::size_t i = rng() % d.size();
    switch (rng() % 4) {
      case 0:
        d.erase(i, 1 + rng() % 3);
        break;
      case 1:
        d.insert(i, bits[rng() % std::size(bits)]);
        break;
      case 2:
        d.insert(i, d.substr(rng() % d.size(), rng() % 24));
        break;
      default:
        d[i] = bits[rng() % std::size(bits)][0];
        break;
    }
    auto mine = ot::Document::parse(d);
    const toml_oracle::Verdict verdict = toml_oracle::tomlpp_parse(d);
    const bool theirs = verdict.accepted;
    const std::string& why = verdict.why;
    if (mine.ok() != theirs && !known_difference(why)) {
      ADD_FAILURE() << "mine " << mine.ok() << ", toml++ " << theirs << " (" << why << ")\n" << d;
    }
    if (mine.ok()) {
      ++accepted;
      EXPECT_EQ(mine->print(), d);
    } else {
      ++refused;
    }
  }
  std::printf("toml oracle: %d accepted, %d refused\n", accepted, refused);
}

}  // namespace
