/*
 * Checks parsing, printing and ordering of semantic versions. Text goes through a strict parser,
 * and the resulting parts are printed back or compared in two ways: by precedence, which ignores
 * build metadata, and by a full order that uses it as the last tie-break. The lists of versions
 * are written in ascending order, so a position in the list is itself the expected answer.
 */
#include "ortavi_platform/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace semver = ortavi_platform::semver;

namespace {

// A refused text is recorded as a failure but yields a default version, so the calling test goes
// on without reading an empty optional.
semver::Version v(const char* s) {
  auto r = semver::parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(semver::Version{});
}

TEST(Semver, ReadsStrictVersionsAndKeepsEveryPart) {
  // Each text must print back unchanged, so the parser may not normalise anything. The largest
  // major number here is 2^64 - 1, the top of an unsigned 64-bit integer.
  const char* good[] = {
      "0.0.0",
      "1.2.3",
      "0.47.0",
      "1.2.3-alpha.1",
      "1.0.0-0.3.7",
      "1.0.0-x.7.z.92",
      "1.0.0-x-y-z.--",
      "1.0.0+20130313144700",
      "1.0.0-beta+exp.sha.5114f85",
      "1.0.0+21AF26D3----117B344092BD",
      "1.0.0+001",  // leading zeros are allowed in build metadata
      "18446744073709551615.0.0",
      "0.1.3-nightly.20260102",
  };
  for (const char* s : good) EXPECT_EQ(v(s).to_string(), s);

  const auto parts = v("1.22.333-rc.1+build.7");
  EXPECT_EQ(parts.major, 1u);
  EXPECT_EQ(parts.minor, 22u);
  EXPECT_EQ(parts.patch, 333u);
  EXPECT_EQ(parts.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parts.build, (std::vector<std::string>{"build", "7"}));
  EXPECT_TRUE(parts.is_prerelease());
  EXPECT_FALSE(v("1.2.3+b").is_prerelease());
}

TEST(Semver, RefusesEverythingElse) {
  // The long number is 2^64, one more than fits, and must be refused instead of wrapping to 0.
  // Leading zeros are refused in the three numbers and in numeric pre-release parts.
  const char* bad[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      "V1.2.3",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-a..b",
      "1.2.3-01",
      "1.2.3-a.01",
      "1.2.3 ",
      " 1.2.3",
      "1.2.3-a b",
      "1.2.3+a+b",
      "-1.2.3",
      "1.-2.3",
      "1.2.3-\xCE\xB1",
      "18446744073709551616.0.0",
      "1.2.x",
      "1..3",
      "1.2.3-a_b",
      "1.2.3+a.",
  };
  for (const char* s : bad) EXPECT_FALSE(semver::parse(s).has_value()) << s;
}

TEST(Semver, PrecedenceOfSemanticVersioning) {
  // Numeric identifiers compare by value (9 before 10) and come before those with letters; the
  // ones of 20 and 21 digits exceed 64 bits and must still be ordered correctly. A shorter list
  // comes first when it is a prefix of the longer, and a release follows all its pre-releases.
  const char* ascending[] = {
      "0.9.0",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-A",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  const std::size_t n = sizeof ascending / sizeof ascending[0];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto a = v(ascending[i]);
      const auto b = v(ascending[j]);
      // Comparing the two indexes gives the expected ordering for each pair, including equality on
      // the diagonal and both directions elsewhere.
      EXPECT_EQ(semver::compare(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(semver::compare_precedence(a, b), i <=> j);
    }
  }
}

TEST(Semver, BuildMetadataOnlyBreaksTies) {
  // Versions differing only in build metadata are not equal.
  EXPECT_NE(v("1.0.0+build"), v("1.0.0"));
  EXPECT_EQ(semver::compare_precedence(v("1.0.0+build"), v("1.0.0")), std::strong_ordering::equal);
  EXPECT_EQ(v("1.0.0+build.1"), v("1.0.0+build.1"));
  // Equal numbers need a further tie-break here: 10 and 010 have the same value, and the one with
  // the leading zero comes later.
  const char* ascending[] = {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+010", "1.0.0+a", "1.0.0+a.1", "1.0.0+b"};
  for (std::size_t i = 0; i + 1 < sizeof ascending / sizeof ascending[0]; ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i];
  }
  // Build metadata never outranks the pre-release part.
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0"));
  EXPECT_LT(v("1.0.0+zzz"), v("1.0.1"));
}

}  // namespace
