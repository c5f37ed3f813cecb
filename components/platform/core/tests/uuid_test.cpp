/*
 * Checks that generated UUIDs are version 4, distinct and written in one canonical form, and that
 * the parser takes a fixed set of spellings and refuses near misses. Parsed values are written
 * back with to_string, so each accepted spelling must lead to the same lowercase hyphenated text.
 */
#include "ortavi_platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace uuid = ortavi_platform::uuid;

namespace {

TEST(Uuid, V4IsRandomVersion4InLowercaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const uuid::Uuid id = uuid::v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits must be 10, so this byte lies between 0x80 and 0xBF.
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string s = uuid::to_string(id);
    // Stops the test on a wrong length, because the checks below index up to s[35].
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(s[j], '-');
      } else {
        EXPECT_TRUE((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    seen.insert(s);
  }
  // The set drops duplicates, so 1000 entries mean that no two of the 1000 texts were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParsesTheStandardFormsInEitherCase) {
  const std::string canonical = "b36ba668-4a90-4cc3-a830-2a814d7e6972";
  const char* forms[] = {
      "b36ba668-4a90-4cc3-a830-2a814d7e6972",
      "B36BA668-4A90-4CC3-A830-2A814D7E6972",
      "b36ba6684a904cc3a8302a814d7e6972",
      "B36BA6684A904CC3A8302A814D7E6972",
      "{b36ba668-4a90-4cc3-a830-2a814d7e6972}",
      "{B36BA668-4a90-4cc3-a830-2a814d7e6972}",
      "urn:uuid:b36ba668-4a90-4cc3-a830-2a814d7e6972",
      "urn:uuid:B36BA668-4A90-4CC3-A830-2A814D7E6972",
  };
  for (const char* f : forms) {
    auto id = uuid::parse(f);
    ASSERT_TRUE(id.has_value()) << f;
    EXPECT_EQ(uuid::to_string(*id), canonical) << f;
  }
}

TEST(Uuid, VersionIsNotCheckedSoTheNilUuidParses) {
  auto nil = uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->is_nil());
  auto v1 = uuid::parse("c232ab00-9414-11ec-b3c8-9f6bdeced846");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->version(), 1);
  // The version bits hold 4, so a version-4 UUID can never be all zeros.
  EXPECT_FALSE(uuid::v4().is_nil());
}

TEST(Uuid, RefusesEverythingElse) {
  // Near misses matter most here: the misplaced hyphen keeps the length at 36, so a length check
  // alone would let it through.
  const char* bad[] = {
      "",
      "not a uuid",
      " b36ba668-4a90-4cc3-a830-2a814d7e6972",
      "b36ba668-4a90-4cc3-a830-2a814d7e6972 ",
      "b36ba668-4a90-4cc3-a830-2a814d7e697",    // one digit short
      "b36ba668-4a90-4cc3-a830-2a814d7e69722",  // one too many
      "b36ba6684-a90-4cc3-a830-2a814d7e6972",   // hyphen misplaced
      "b36ba668+4a90-4cc3-a830-2a814d7e6972",
      "g36ba668-4a90-4cc3-a830-2a814d7e6972",
      "{b36ba6684a904cc3a8302a814d7e6972}",  // braces around the simple form
      "{b36ba668-4a90-4cc3-a830-2a814d7e6972",
      "(b36ba668-4a90-4cc3-a830-2a814d7e6972)",
      "urn:uuid:b36ba6684a904cc3a8302a814d7e6972",
      "urn:uid:b36ba668-4a90-4cc3-a830-2a814d7e6972",
      "b36ba668-4a90-4cc3-a830_2a814d7e6972",
  };
  for (const char* b : bad) EXPECT_FALSE(uuid::parse(b).has_value()) << b;
}

}  // namespace
