// The public YAML test suite: every case with an expected value reads to it
// (apart from any listed below with its reason), every case marked as an
// error is refused, every valid case parses into the tree and prints back
// identical, and edits of every mapping entry change that entry only.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ortavi_platform/yaml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "yaml_impl.hpp"

namespace fs = std::filesystem;
namespace yaml = ortavi_platform::yaml;
namespace json = ortavi_platform::json;

namespace {

// Every edit here is also checked against a parse of the whole text.
[[maybe_unused]] const bool cross_checked = (ortavi_platform::yaml::detail::g_cross_check = true);

// Cases whose expected value the reader does not give, and why. A listed
// case that is absent from the suite in use is no failure; one that reads
// as expected is.
const std::map<std::string, std::string>& unsupported() {
  static const std::map<std::string, std::string> m = {};
  return m;
}

// Tags outside the core schema read as {"$yamlTag": tag, "value": inner};
// the suite's expected values leave tags out.
json::Value untagged(const json::Value& v) {
  if (v.is_object() && v.size() == 2 && v.contains("$yamlTag") && v.contains("value")) return untagged(v["value"]);
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = untagged(it.value());
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(untagged(e));
    return out;
  }
  return v;
}

struct Case {
  std::string id;
  fs::path dir;
};

std::vector<Case> cases() {
  const fs::path root = ortavi_platform_testing::testdata_dir("YAML_TEST_SUITE_DIR", "yaml-test-suite");
  std::vector<Case> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == "in.yaml") {
      out.push_back({fs::relative(e.path().parent_path(), root).generic_string(), e.path().parent_path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.id < b.id; });
  return out;
}

std::string slurp(const fs::path& p) { return ortavi_platform_testing::TempDir::read(p); }

// in.json holds one JSON text per document.
std::vector<json::Value> expected(const fs::path& p) {
  std::istringstream in(slurp(p));
  std::vector<json::Value> out;
  for (;;) {
    in >> std::ws;
    if (in.peek() == EOF) break;
    json::Value v;
    in >> v;
    out.push_back(std::move(v));
  }
  return out;
}

// The suite's JSON writes a float of integral value as an integer
// ("450.00" is given as 450), so a float matches the number of equal value.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_number_float() != b.is_number_float() && a.is_number() && b.is_number()) {
    return a.get<double>() == b.get<double>();
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return json::equal(a, b);
}

bool same(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i], b[i])) return false;
  }
  return true;
}

TEST(YamlSuite, ReadsRefusesAndPrintsBack) {
  const auto all = cases();
  ASSERT_GT(all.size(), 100u) << "YAML test suite not found; set YAML_TEST_SUITE_DIR";
  int read_ok = 0, read_tagged = 0, read_skipped = 0, refused = 0, printed = 0, not_parsed = 0;
  for (const auto& c : all) {
    const std::string text = slurp(c.dir / "in.yaml");
    auto tree = yaml::Tree::parse(text);
    if (fs::exists(c.dir / "error")) {
      EXPECT_FALSE(tree.ok()) << c.id << " is invalid YAML but the tree accepts it";
      EXPECT_FALSE(yaml::read_all(text).ok()) << c.id << " is invalid YAML but the reader accepts it";
      ++refused;
      continue;
    }
    EXPECT_TRUE(tree.ok()) << c.id << " is valid YAML but the tree refuses it";
    if (tree.ok()) {
      EXPECT_EQ(tree->print(), text) << c.id;
      ++printed;
    } else {
      ++not_parsed;
    }
    if (!fs::exists(c.dir / "in.json")) continue;
    auto got = yaml::read_all(text);
    const auto want = expected(c.dir / "in.json");
    bool good = got.ok() && same(*got, want);
    if (got.ok() && !good) {
      std::vector<json::Value> plain;
      for (const auto& v : *got) plain.push_back(untagged(v));
      good = same(plain, want);
      if (good) ++read_tagged;
    }
    auto it = unsupported().find(c.id);
    if (it != unsupported().end()) {
      EXPECT_FALSE(good) << c.id << " is listed as unsupported (" << it->second << ") but reads fine";
      ++read_skipped;
      continue;
    }
    EXPECT_TRUE(good) << c.id << ": " << (got.ok() ? json::Value(*got).dump() : got.error().detail);
    if (good) ++read_ok;
  }
  std::cout << "yaml-test-suite: " << all.size() << " cases; read as expected " << read_ok << " (" << read_tagged
            << " through kept tags), listed as unsupported " << read_skipped << ", errors refused " << refused
            << ", printed back identical " << printed << ", not parsed by the tree " << not_parsed << "\n";
}

}  // namespace

namespace {

using Pointer = json::Value::json_pointer;

struct Target {
  yaml::Node node;
  std::size_t doc;
  Pointer ptr;
};

// Every untagged collection reachable without passing an alias.
void collect(const yaml::Tree& t, yaml::Node n, std::size_t doc, const Pointer& ptr, std::vector<Target>& out) {
  if (!t.tag(n).empty()) return;
  const yaml::Kind k = t.kind(n);
  if (k == yaml::Kind::mapping) {
    out.push_back({n, doc, ptr});
    for (std::size_t i = 0; i < t.size(n); ++i) {
      yaml::Node key = t.key(n, i);
      if (t.is_string(key)) collect(t, t.value(n, i), doc, ptr / std::string(t.scalar(key)), out);
    }
  } else if (k == yaml::Kind::sequence) {
    out.push_back({n, doc, ptr});
    for (std::size_t i = 0; i < t.size(n); ++i) collect(t, t.item(n, i), doc, ptr / i, out);
  }
}

struct Tally {
  int done = 0;
  int refused = 0;
};

// One edit on a fresh tree: refused with the text untouched, or done with
// the text reading as the expected value changed at that one place.
template <class Edit, class Change>
void check_edit(const std::string& id, const std::string& text, const std::vector<json::Value>& before, std::size_t doc,
                Edit edit, Change change, Tally& tally) {
  auto t = yaml::Tree::parse(text);
  ASSERT_TRUE(t.ok());
  auto st = edit(*t);
  if (!st.ok()) {
    EXPECT_EQ(t->print(), text) << id;
    ++tally.refused;
    if (std::getenv("YAML_SHOW_REFUSED")) std::cout << "refused: " << id << ": " << st.error().detail << "\n";
    return;
  }
  ++tally.done;
  std::vector<json::Value> want = before;
  change(want[doc]);
  auto got = yaml::read_all(t->print());
  ASSERT_TRUE(got.ok()) << id << "\n" << t->print();
  EXPECT_TRUE(same(*got, want)) << id << "\n" << t->print();
  EXPECT_TRUE(yaml::Tree::parse(t->print()).ok()) << id;
}

TEST(YamlSuite, EditsChangeOnlyTheirEntry) {
  const json::Value fresh = json::parse_strict(R"({"n":[1,"x\ny",-2.5,null,true]})").value();
  const json::Value pair = json::parse_strict("[1,2]").value();
  Tally tally;
  for (const auto& c : cases()) {
    if (fs::exists(c.dir / "error")) continue;
    const std::string text = slurp(c.dir / "in.yaml");
    auto tree = yaml::Tree::parse(text);
    auto before = yaml::read_all(text);
    if (!tree.ok() || !before.ok()) continue;
    std::vector<Target> targets;
    for (std::size_t d = 0; d < tree->documents(); ++d) {
      if (auto r = tree->root(d)) collect(*tree, *r, d, Pointer(), targets);
    }
    for (const auto& tg : targets) {
      const yaml::Node n = tg.node;
      const Pointer ptr = tg.ptr;
      const std::size_t size = tree->size(n);
      if (tree->kind(n) == yaml::Kind::mapping) {
        for (std::size_t i = 0; i < size; ++i) {
          yaml::Node key = tree->key(n, i);
          if (!tree->is_string(key)) continue;
          const std::string k(tree->scalar(key));
          check_edit(
              c.id + " remove " + k, text, *before, tg.doc, [&](yaml::Tree& t) { return t.remove(n, k); },
              [&](json::Value& v) { v.at(ptr).erase(k); }, tally);
          check_edit(
              c.id + " set " + k, text, *before, tg.doc, [&](yaml::Tree& t) { return t.set(n, k, fresh); },
              [&](json::Value& v) { v.at(ptr)[k] = fresh; }, tally);
        }
        check_edit(
            c.id + " insert", text, *before, tg.doc, [&](yaml::Tree& t) { return t.set(n, "added key", "v"); },
            [&](json::Value& v) { v.at(ptr)["added key"] = "v"; }, tally);
      } else {
        for (std::size_t i = 0; i < size; ++i) {
          check_edit(
              c.id + " remove item", text, *before, tg.doc, [&](yaml::Tree& t) { return t.remove_item(n, i); },
              [&](json::Value& v) { v.at(ptr).erase(i); }, tally);
          check_edit(
              c.id + " replace item", text, *before, tg.doc,
              [&](yaml::Tree& t) { return t.replace(t.item(n, i), fresh); },
              [&](json::Value& v) { v.at(ptr)[i] = fresh; }, tally);
        }
        check_edit(
            c.id + " append", text, *before, tg.doc, [&](yaml::Tree& t) { return t.append(n, pair); },
            [&](json::Value& v) { v.at(ptr).push_back(pair); }, tally);
      }
    }
  }
  std::cout << "yaml-test-suite edits: " << tally.done << " made and checked, " << tally.refused << " refused\n";
  EXPECT_GT(tally.done, 500);
}

}  // namespace
