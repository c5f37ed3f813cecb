// The toml-test suite's TOML 1.0 cases: every valid document prints back
// byte for byte and reads to the expected value; every invalid one is
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "toml_test_support.hpp"

namespace toml = ortavi_platform::toml;
namespace json = ortavi_platform::json;
using ortavi_platform_testing::TempDir;

namespace {

// Reads the suite's own list of files and keeps the .toml entries under the prefix. If the list
// can't be opened the result is empty, which is why both callers assert that it is not. The length
// test comes before substr so that a short line can't make the start position wrap around.
std::vector<std::string> cases(const std::filesystem::path& suite, std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream in(suite / "files-toml-1.0.0");
  std::string line;
  while (std::getline(in, line)) {
    // The shared copy holds a part of the suite: listed cases that are not
    // there are skipped.
    if (line.rfind(prefix, 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == ".toml" &&
        std::filesystem::exists(suite / line)) {
      out.push_back(line);
    }
  }
  return out;
}

// Date-times compare with their fraction's trailing zeros dropped.
std::string normal_time(std::string s) {
  // TOML lets a lower-case t or a space part date and time, and a lower-case z mark UTC, so both
  // sides are brought to one spelling first.
  for (char& c : s) {
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  // The search starts at the first colon, so the dot found is the one in the seconds.
  std::size_t dot = s.find('.', s.find(':') == std::string::npos ? 0 : s.find(':'));
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // 07:32:00.500 becomes 07:32:00.5. With .000 no digit is left, so the dot goes as well, and
    // whatever follows the digits, such as an offset, is put back.
    std::size_t last = end;
    while (last > dot + 1 && s[last - 1] == '0') --last;
    if (last == dot + 1) last = dot;
    s = s.substr(0, last) + s.substr(end);
  }
  return s;
}

// Names the kind from the layout, in the suite's own type words. An offset such as -07:00 is six
// characters long, so its sign stands sixth from the end. A local date-time without a fraction is
// 19 characters, so a text must be longer than that to have one. A lower-case z would not count,
// so the reader has to hand out Z.
const char* shape(const std::string& t) {
  bool date = t.size() >= 10 && t[4] == '-';
  if (!date) return "time-local";
  if (t.size() == 10) return "date-local";
  char last = t.back();
  bool offset = last == 'Z' || (t.size() > 19 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-'));
  return offset ? "datetime" : "datetime-local";
}

// A real table with members called type and value is not mistaken for a leaf: in the tagged form
// those members are themselves objects, not strings.
bool tagged(const json::Value& v) {
  return v.is_object() && v.size() == 2 && v.contains("type") && v.contains("value") && v["type"].is_string() &&
         v["value"].is_string();
}

// Compares the reader's value with the suite's tagged form; `why` says where
// they differ.
bool same(const json::Value& mine, const json::Value& want, std::string& why, const std::string& at) {
  if (tagged(want)) {
    std::string type = want["type"], text = want["value"];
    bool ok = false;
    if (type == "string") {
      ok = mine.is_string() && mine.get<std::string>() == text;
    } else if (type == "integer") {
      // The integer is compared as decimal text, so no digit is lost to a floating-point
      // conversion.
      ok = mine.is_number_integer() && std::to_string(mine.get<std::int64_t>()) == text;
    } else if (type == "float") {
      if (mine.is_number_float()) {
        double m = mine.get<double>();
        // NaN is unequal to itself, so it needs isnan, and its sign is not checked.
        if (text == "nan" || text == "+nan" || text == "-nan") {
          ok = std::isnan(m);
        } else if (text == "inf" || text == "+inf") {
          ok = std::isinf(m) && m > 0;
        } else if (text == "-inf") {
          ok = std::isinf(m) && m < 0;
        } else {
          // Exact equality is meant: both sides should be the double nearest to the same decimal
          // text. It does not tell 0.0 from -0.0.
          ok = m == std::strtod(text.c_str(), nullptr);
        }
      }
    } else if (type == "bool") {
      ok = mine.is_boolean() && (mine.get<bool>() ? "true" : "false") == text;
    } else {
      // What remains are the date and time types, which the reader wraps in an object with one
      // special key. The text and the kind must both agree, so a local time can't pass for one
      // with an offset.
      if (mine.is_object() && mine.size() == 1 && mine.contains(toml::kDateTimeKey)) {
        std::string m = mine[toml::kDateTimeKey];
        ok = normal_time(m) == normal_time(text) && type == shape(m);
      }
    }
    if (!ok) why = at + ": got " + mine.dump() + ", want " + want.dump();
    return ok;
  }
  if (want.is_array()) {
    if (!mine.is_array() || mine.size() != want.size()) {
      why = at + ": array differs";
      return false;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!same(mine[i], want[i], why, at + "/" + std::to_string(i))) return false;
    }
    return true;
  }
  // Equal sizes together with every wanted key being found, as the loop below checks, rule out
  // extra keys.
  if (!mine.is_object() || mine.size() != want.size()) {
    why = at + ": table differs: got " + mine.dump() + ", want " + want.dump();
    return false;
  }
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (!mine.contains(it.key())) {
      why = at + ": missing " + it.key();
      return false;
    }
    if (!same(mine[it.key()], it.value(), why, at + "/" + it.key())) return false;
  }
  return true;
}

// A failing case is recorded and the loop goes on, so one run reports all the cases that differ.
TEST(TomlConformance, ValidCasesPrintBackAndReadAsExpected) {
  TOML_SUITE_OR_SKIP(suite);
  auto list = cases(suite, "valid/");
  ASSERT_FALSE(list.empty()) << "no cases under " << suite;
  int printed = 0, read_ok = 0;
  for (const std::string& c : list) {
    std::string text = TempDir::read(suite / c);
    // Five characters, the length of ".toml", are cut to reach the expected value beside the
    // document.
    std::string want_text = TempDir::read(suite / (c.substr(0, c.size() - 5) + ".json"));
    auto doc = toml::Document::parse(text);
    if (!doc.ok()) {
      ADD_FAILURE() << c << " refused";
      continue;
    }
    if (doc->print() == text) {
      ++printed;
    } else {
      ADD_FAILURE() << c << " does not print back";
    }
    std::string why;
    if (same(doc->to_json(), json::Value::parse(want_text), why, "")) {
      ++read_ok;
    } else {
      ADD_FAILURE() << c << " " << why;
    }
    // The short route through read must agree with the document route. Comparing the dumps lets a
    // NaN match a NaN, which comparing the numbers would not.
    auto plain = toml::read(text);
    EXPECT_TRUE(plain.ok() && plain->dump() == doc->to_json().dump()) << c;
  }
  std::printf("toml-test valid: %zu cases, %d print back, %d read as expected\n", list.size(), printed, read_ok);
}

TEST(TomlConformance, InvalidCasesAreRefused) {
  TOML_SUITE_OR_SKIP(suite);
  auto list = cases(suite, "invalid/");
  ASSERT_FALSE(list.empty());
  int refused = 0;
  for (const std::string& c : list) {
    std::string text = TempDir::read(suite / c);
    auto doc = toml::Document::parse(text);
    if (!doc.ok()) {
      ++refused;
      // The refusal must also be of the kind that means bad text, not one of the other kinds.
      EXPECT_EQ(doc.kind(), toml::Refusal::invalid);
    } else {
      ADD_FAILURE() << c << " accepted";
    }
  }
  std::printf("toml-test invalid: %zu cases, %d refused\n", list.size(), refused);
}

}  // namespace
