// Random single edits over the valid conformance documents: every byte
// outside the edited entry stays, and the re-read value is the expected one.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "toml_test_support.hpp"
#include "toml_tree.hpp"

namespace {

namespace toml = ortavi_platform::toml;
namespace json = ortavi_platform::json;
namespace detail = ortavi_platform::toml::detail;
using ortavi_platform_testing::TempDir;

// One step into the JSON value: a member name, or an array index.
struct Step {
  std::string key;
  int index = -1;
};

// The path leads to the table, not to the entry, so an entry's JSON place is at(want, path)[key].
// An empty kind marks the extra site for the root itself.
struct Site {
  toml::Table table;
  std::vector<Step> path;  // of the table
  std::string key;
  std::optional<toml::ItemKind> kind;
};

// Lists the entries of t depth first. A subtable or an array of tables is recorded as a site of
// its own before its contents are walked. Elements of an array add an index step: b in the second
// [[a]] gets the path a, 1.
void sites(toml::Table t, std::vector<Step> path, std::vector<Site>& out) {
  for (const std::string& k : t.keys()) {
    auto kind = t.kind(k);
    out.push_back(Site{t, path, k, kind});
    auto p = path;
    p.push_back({k});
    if (auto sub = t.table(k)) {
      sites(*sub, p, out);
    } else if (kind == toml::ItemKind::ArrayOfTables) {
      auto els = t.array_of_tables(k);
      for (std::size_t i = 0; i < els.size(); ++i) {
        auto q = p;
        q.push_back({"", static_cast<int>(i)});
        sites(els[i], q, out);
      }
    }
  }
}

json::Value& at(json::Value& v, const std::vector<Step>& path) {
  json::Value* cur = &v;
  // An index of 0 or more selects an array element; the default -1 means the step is a member
  // name.
  for (const Step& s : path) cur = s.index >= 0 ? &(*cur)[s.index] : &(*cur)[s.key];
  return *cur;
}

std::vector<toml::Value> sample_values() {
  return {
      toml::Value::string("plain"),
      toml::Value::string("quote \" back \\ nl \n tab \t ctl \x01 \xE4\xB8\xAD"),
      toml::Value::integer(-42),
      toml::Value::integer(INT64_MAX),
      toml::Value::floating(2.5),
      toml::Value::floating(-1e-300),
      toml::Value::boolean(false),
      toml::Value::datetime(*toml::DateTime::parse("2024-02-29T23:59:60.25+05:30")),
      toml::Value::datetime(*toml::DateTime::parse("00:00:00")),
      toml::Value::array({toml::Value::integer(1), toml::Value::string("x")}),
      toml::Value::table(
          {{"a", toml::Value::integer(1)}, {"b c", toml::Value::table({{"d", toml::Value::boolean(true)}})}}),
  };
}

// [begin, end) of a string view into `src`.
std::pair<std::size_t, std::size_t> span(const std::string& src, const char* b, const char* e) {
  // Both pointers must lie in src's own buffer, since the offsets come from pointer subtraction.
  return {static_cast<std::size_t>(b - src.data()), static_cast<std::size_t>(e - src.data())};
}

// True when out is src with one unbroken run of bytes added. The common start is matched first,
// then what remains of src must be the end of out. For "ab" and "aXb", p is 1 and the last byte
// "b" matches. Equal texts return false.
bool one_insertion(const std::string& src, const std::string& out) {
  if (out.size() <= src.size()) return false;
  std::size_t p = 0;
  while (p < src.size() && src[p] == out[p]) ++p;
  std::size_t rest = src.size() - p;
  return out.compare(out.size() - rest, rest, src, p, rest) == 0;
}

// Such a table exists only through its entries. Removing c from "b.c = 1" leaves no text naming b,
// while the expected JSON would still hold an empty b.
bool empty_after_removal(const toml::Table& t) { return t.keys().size() == 1 && (t.is_dotted() || t.is_implicit()); }

void run_edits(const std::string& name, const std::string& text, std::mt19937& rng, int& edits) {
  SCOPED_TRACE(name);
  auto probe = toml::Document::parse(text);
  ASSERT_TRUE(probe.ok());
  std::vector<Site> all;
  sites(probe->root(), {}, all);
  auto values = sample_values();
  const std::vector<std::string> new_keys = {"fresh", "new key", "\xC3\xBC", "a-b_c"};
  for (int round = 0; round < 8; ++round) {
    // Each round parses afresh, so edits never build on one another, and the sites must come from
    // this round's document for the edit to show in its print.
    auto doc = toml::Document::parse(text);
    std::vector<Site> ss;
    sites(doc->root(), {}, ss);
    // It also keeps ss from being empty, which the modulo below needs for a document without
    // entries.
    ss.push_back(Site{doc->root(), {}, "", std::nullopt});  // the root itself, for inserts
    Site s = ss[rng() % ss.size()];
    const std::string& src = doc->internals()->src;
    // Taken before the edit; each branch then makes the same change here as in the document.
    json::Value want = doc->to_json();
    const toml::Value& v = values[rng() % values.size()];
    // 0 replaces a plain value, 1 removes an entry, 2 inserts a table holding one. When 0 or 1
    // does not suit the site, the round inserts a plain value instead.
    int op = static_cast<int>(rng() % 3);
    std::string out;
    if (s.kind == toml::ItemKind::Value && op == 0) {
      // Replace a value: only its own text changes.
      const detail::Entry* e = s.table.internals()->find(s.key);
      const detail::Val* old = e->kv->value;
      // In "a = 1 # c" the value spans 4 to 5, so the output must start with "a = " and end with "
      // # c".
      auto [b, en] = span(src, old->prefix.data() + old->prefix.size(), old->suffix.data());
      ASSERT_TRUE(s.table.set(s.key, v).ok());
      out = doc->print();
      EXPECT_EQ(out.substr(0, b), src.substr(0, b)) << s.key;
      // Without this the unsigned subtraction in the next check could wrap.
      ASSERT_GE(out.size(), src.size() - en);
      EXPECT_EQ(out.substr(out.size() - (src.size() - en)), src.substr(en)) << s.key;
      at(want, s.path)[s.key] = v.to_json();
    } else if (s.kind && op == 1 && !empty_after_removal(s.table)) {
      // Remove an entry: a plain value in a section loses exactly its line.
      const detail::Entry* e = s.table.internals()->find(s.key);
      std::optional<std::pair<std::size_t, std::size_t>> line;
      if (e->kind == toml::ItemKind::Value && e->kv->section != nullptr) {
        line = span(src, e->kv->lead.data(), e->kv->nl.data() + e->kv->nl.size());
        // The last line of a file without a final line end takes the line
        // end before it along: the file stays without one.
        if (e->kv->nl.empty() && line->first > 0 && line->second == src.size()) {
          // In "a = 1\nb = 2", removing b moves the start from 6 to 5, leaving "a = 1".
          line->first -= src[line->first - 1] == '\n' ? 1 : 0;
          if (line->first > 0 && src[line->first - 1] == '\r') --line->first;
        }
      }
      ASSERT_TRUE(s.table.remove(s.key));
      out = doc->print();
      if (line) {
        EXPECT_EQ(out, src.substr(0, line->first) + src.substr(line->second)) << s.key;
      }
      at(want, s.path).erase(s.key);
    } else {
      // Insert a new entry (or a new table holding one) into a table.
      toml::Table t = s.table;
      std::vector<Step> path = s.path;
      if (s.kind) {
        auto sub = s.table.table(s.key);
        // An entry that is not a table has nowhere to insert, so the round ends uncounted.
        if (!sub) continue;
        t = *sub;
        path.push_back({s.key});
      }
      std::string k;
      // The first free name wins; later ones serve only where earlier ones are taken.
      for (const std::string& c : new_keys) {
        if (!t.kind(c)) {
          k = c;
          break;
        }
      }
      if (k.empty()) continue;
      if (op == 2) {
        ASSERT_TRUE(toml_test::set_path(t, {k, "inner"}, v).ok());
        at(want, path)[k]["inner"] = v.to_json();
      } else {
        ASSERT_TRUE(t.set(k, v).ok());
        at(want, path)[k] = v.to_json();
      }
      out = doc->print();
      EXPECT_TRUE(one_insertion(src, out)) << k << "\n" << out;
    }
    ++edits;
    // The printed text must read back as the expected value, and the edited tree in memory must
    // agree with its own print.
    auto back = toml::read(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(back->dump(), want.dump()) << out;
    EXPECT_EQ(back->dump(), doc->to_json().dump());
  }
}

TEST(TomlProperty, RandomSingleEditsKeepEverythingElse) {
  TOML_SUITE_OR_SKIP(dir);
  std::ifstream in(dir / "files-toml-1.0.0");
  std::string line;
  // One generator with a fixed seed runs through all documents, so a document's edits depend on
  // those listed before it.
  std::mt19937 rng(20240611);
  int docs = 0, edits = 0;
  while (std::getline(in, line)) {
    if (line.rfind("valid/", 0) != 0 || line.size() < 5 || line.substr(line.size() - 5) != ".toml" ||
        !std::filesystem::exists(dir / line)) {
      continue;
    }
    std::string text = TempDir::read(dir / line);
    run_edits(line, text, rng, edits);
    ++docs;
  }
  // A missing list file would leave the loop unentered; this makes that a failure.
  EXPECT_GT(docs, 50);
  std::printf("toml property: %d documents, %d edits\n", docs, edits);
}

}  // namespace
