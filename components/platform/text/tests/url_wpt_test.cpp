// The URL parser against the web-platform-tests URL data: every case of
// urltestdata.json (each expected component, or failure) and toascii.json.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/url.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace json = ortavi_platform::json;
namespace url = ortavi_platform::url;

namespace {

// Inputs knowingly left failing, grouped by reason. Copies of the suite
// differ: a listed input the copy lacks is fine; one that passes is a stale
// entry.
struct KnownFailures {
  std::string reason;
  std::set<std::string> inputs;
};

// None: every case of urltestdata.json passes.
const std::vector<KnownFailures>& known_url_failures() {
  static const std::vector<KnownFailures> known;
  return known;
}

const std::vector<KnownFailures>& known_toascii_failures() {
  static const std::vector<KnownFailures> known = {
      {"ICU 72 (the system's) carries the UTS 46 table of Unicode 15.0, where these code points are "
       "disallowed; the suite follows a later table that ignores U+206B and maps U+2F868 to U+36FC "
       "and U+2183 to U+2184",
       {"look\u206bout.net", "\U0002F868.com", "\u2183.com"}},
  };
  return known;
}

const KnownFailures* known_failure(const std::vector<KnownFailures>& known, const std::string& input) {
  for (const auto& k : known) {
    if (k.inputs.count(input)) return &k;
  }
  return nullptr;
}

// Prints each reason with how many of its inputs the suite held and failed.
void report_known(const std::vector<KnownFailures>& known, const std::set<std::string>& seen) {
  for (const auto& k : known) {
    int n = 0;
    for (const auto& input : k.inputs) n += static_cast<int>(seen.count(input));
    std::cout << "  " << n << " of " << k.inputs.size() << " known failures present: " << k.reason << "\n";
  }
}

std::optional<json::Value> load(const char* file) {
  const auto path = ortavi_platform_testing::testdata_dir("WPT_URL_DIR", "wpt-url") / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::parse_strict(text.str());
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::string part(const url::Url& u, const std::string& name) {
  if (name == "href") return u.href();
  if (name == "origin") return u.origin();
  if (name == "protocol") return u.protocol();
  if (name == "username") return u.username();
  if (name == "password") return u.password();
  if (name == "host") return u.host_port();
  if (name == "hostname") return u.hostname();
  if (name == "port") return u.port() ? std::to_string(*u.port()) : "";
  if (name == "pathname") return u.pathname();
  if (name == "search") return u.search();
  if (name == "hash") return u.hash();
  if (name == "searchParams") return url::serialize_form_urlencoded(u.query_pairs());
  return "<unknown part " + name + ">";
}

// Empty when the case passes, else what differed.
std::string check_case(const json::Value& c) {
  const std::string input = c.at("input").get<std::string>();
  const auto& base = c.at("base");
  auto parsed = base.is_null() ? url::Url::parse(input) : url::Url::parse(input, base.get<std::string>());
  if (c.value("failure", false)) {
    return parsed.ok() ? "parsed as " + parsed->href() + ", expected failure" : "";
  }
  if (!parsed.ok()) return "failed to parse";
  std::string diff;
  // The serialisation reads back as itself.
  auto again = url::Url::parse(parsed->href());
  if (!again.ok() || again->href() != parsed->href()) diff += "href does not reparse to itself; ";
  for (const char* name : {"href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname",
                           "search", "hash", "searchParams"}) {
    if (!c.contains(name)) continue;
    const std::string want = c.at(name).get<std::string>();
    const std::string got = part(*parsed, name);
    if (got != want) diff += std::string(name) + ": got \"" + got + "\" want \"" + want + "\"; ";
  }
  return diff;
}

TEST(UrlWpt, UrlTestData) {
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data.has_value()) << "cannot read urltestdata.json (set WPT_URL_DIR)";
  int total = 0;
  int passed = 0;
  int known = 0;
  std::set<std::string> seen_known;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;  // comment lines
    ++total;
    const std::string input = c.at("input").get<std::string>();
    const std::string diff = check_case(c);
    const KnownFailures* k = known_failure(known_url_failures(), input);
    if (diff.empty()) {
      ++passed;
      EXPECT_EQ(k, nullptr) << "listed as known failure but passes: " << input;
    } else if (k != nullptr) {
      ++known;
      seen_known.insert(input);
    } else {
      ADD_FAILURE() << "input \"" << input << "\" base "
                    << (c.at("base").is_null() ? "null" : c.at("base").get<std::string>()) << ": " << diff;
    }
  }
  std::cout << "urltestdata.json: " << total << " cases, " << passed << " passed, " << total - passed << " failed ("
            << known << " known)\n";
  report_known(known_url_failures(), seen_known);
  EXPECT_GT(total, 400);
}

TEST(UrlWpt, ToAscii) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.has_value()) << "cannot read toascii.json (set WPT_URL_DIR)";
  int total = 0;
  int passed = 0;
  int known = 0;
  std::set<std::string> seen_known;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c.at("input").get<std::string>();
    const auto& output = c.at("output");
    // As the host of a URL...
    auto parsed = url::Url::parse("https://" + input + "/x");
    // ...and through the domain conversion itself.
    auto direct = url::domain_to_ascii(input);
    std::string diff;
    if (output.is_null()) {
      if (parsed.ok()) diff += "url parsed as " + parsed->href() + "; ";
      if (direct.ok()) diff += "domain converted to " + *direct + "; ";
    } else {
      const std::string want = output.get<std::string>();
      if (!parsed.ok() || parsed->hostname() != want || parsed->pathname() != "/x") {
        diff += "url " + (parsed.ok() ? parsed->href() : "<failure>") + "; ";
      }
      if (!direct.ok() || *direct != want) {
        diff += "domain " + (direct.ok() ? *direct : "<failure>") + "; ";
      }
      if (!diff.empty()) diff += "want " + want;
    }
    const KnownFailures* k = known_failure(known_toascii_failures(), input);
    if (diff.empty()) {
      ++passed;
      EXPECT_EQ(k, nullptr) << "listed as known failure but passes: " << input;
    } else if (k != nullptr) {
      ++known;
      seen_known.insert(input);
    } else {
      ADD_FAILURE() << "input \"" << input << "\": " << diff;
    }
  }
  std::cout << "toascii.json: " << total << " cases, " << passed << " passed, " << total - passed << " failed ("
            << known << " known)\n";
  report_known(known_toascii_failures(), seen_known);
  EXPECT_GT(total, 40);
}

}  // namespace
