/*
 * Parses, prints and orders semantic versions. Parsing cuts the build part off first, then the
 * pre-release part, and reads what remains as three numbers; any malformed piece makes the whole
 * text fail. Ordering compares the numbers, then the pre-release lists, and the full comparison
 * adds the build lists as a tie-break.
 */
#include "ortavi_platform/semver.hpp"

namespace ortavi_platform::semver {
namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Refuses an empty string and leading zeros, while a lone "0" is fine.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. With v at 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160 and the number
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers; `pre` forbids leading zeros in numeric ones.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Catches an empty list, a leading dot and two dots in a row; a trailing dot leaves an empty
    // rest that fails here on the next round.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!identifier_char(c)) return std::nullopt;
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Numeric identifiers below alphanumeric ones; numeric ones by length then
// text (numeric order for pre-release identifiers, which have no leading
// zeros); a longer list above its prefix.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so 9 sorts below 10, where plain
      // text order would not. Comparing text also avoids any limit on the number of digits.
      c = a[i].size() <=> b[i].size();
      if (c == 0) c = compare_text(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_text(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The plus must be looked for before the dash, since build identifiers may contain dashes:
  // 1.0.0+a-b has a build part and no pre-release part.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in 1.0.0-x-y.
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases. The list comparison alone would put the empty list
  // lowest, so this case comes first: 1.0.0-alpha, 1.0.0-alpha.1, 1.0.0-beta, 1.0.0 is the rising
  // order.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Here an empty list does rank lowest, so 1.0.0 comes before 1.0.0+1.
  return compare_lists(a.build, b.build);
}

}  // namespace ortavi_platform::semver
