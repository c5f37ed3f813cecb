// Semantic versions (Semantic Versioning 2.0.0), read strictly and ordered.
//
// Reading accepts exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: numeric parts
// without leading zeros that fit in 64 bits, dot-separated non-empty
// identifiers of [0-9A-Za-z-], no numeric pre-release identifier with a
// leading zero, no blanks and no leading "v" (callers that allow one strip
// it themselves).
//
// The order is total: major, minor and patch numerically; then the
// pre-release by SemVer precedence (none ranks above any; identifiers one by
// one, numeric ones numerically and below alphanumeric ones, alphanumeric ones
// in ASCII order, a longer list above its prefix); then, only to break a tie,
// the build metadata the same way (numeric identifiers by length, then as
// text; none ranks below any). So versions that differ only in build metadata
// are not equal; `compare_precedence` ignores build metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ortavi_platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order

  bool is_prerelease() const { return !pre.empty(); }
  // The canonical text; equal to the text read.
  std::string to_string() const;
};

std::optional<Version> parse(std::string_view text);

// SemVer 2.0.0 precedence: build metadata ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);
// The total order above: precedence, then build metadata.
std::strong_ordering compare(const Version& a, const Version& b);

inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace ortavi_platform::semver
