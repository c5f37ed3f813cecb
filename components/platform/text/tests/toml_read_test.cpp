// The plain reading against the lossless tree's reading of the same text:
// the same value for every document the tree accepts, the same refusal for
// every one it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "ortavi_platform_testing/toml_codex_text.hpp"
#include "toml_test_support.hpp"

namespace {

namespace toml = ortavi_platform::toml;
namespace json = ortavi_platform::json;
using ortavi_platform_testing::TempDir;

// Equal kinds and values, a float to the bit (NaN with its sign), members in
// the same order.
bool same(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (std::signbit(x) != std::signbit(y)) return false;
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

// Empty when both readings agree; else what differs.
std::string disagreement(const std::string& text) {
  auto plain = toml::read(text);
  auto doc = toml::Document::parse(text);
  if (plain.ok() != doc.ok()) {
    return std::string("plain ") + (plain.ok() ? "accepts" : "refuses") + ", the tree " +
           (doc.ok() ? "accepts" : "refuses");
  }
  if (!doc.ok()) {
    if (plain.kind() != doc.kind()) return "refused otherwise: " + plain.error().detail;
    return {};
  }
  if (!same(*plain, doc->to_json())) return "plain " + plain->dump() + ", tree " + doc->to_json().dump();
  return {};
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

std::string dotted(const std::string& sep, int n) {
  std::string s = "a";
  for (int i = 1; i < n; ++i) s += sep + "a";
  return s;
}

// Every document of the suite, valid, invalid or of a later TOML version.
std::vector<std::string> suite_documents(const std::filesystem::path& suite) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(suite)) {
    if (e.path().extension() == ".toml") out.push_back(TempDir::read(e.path()));
  }
  return out;
}

TEST(TomlPlainRead, SuiteCasesReadAsTheTreeReadsThem) {
  TOML_SUITE_OR_SKIP(suite);
  int accepted = 0, refused = 0;
  for (const std::string& text : suite_documents(suite)) {
    EXPECT_EQ(disagreement(text), "") << text;
    ++(toml::read(text).ok() ? accepted : refused);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

TEST(TomlPlainRead, BenchmarkFileReadsAsTheTreeReadsIt) {
  const std::string text = toml_test::codex_text(2 * 1024 * 1024);
  EXPECT_EQ(disagreement(text), "");
  auto plain = toml::read(text);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)["model_providers"]["prov7"]["http_headers"]["Authorization"], "Bearer abcA");
  EXPECT_EQ((*plain)["profiles"]["p3"]["sandbox"]["mode"], "workspace-write");
}

TEST(TomlPlainRead, EdgesOfTheFormatAgree) {
  const int max = toml::kMaxDepth;
  const std::vector<std::string> texts = {
      "",
      "\xEF\xBB\xBF"
      "a = 1\r\nb = 'x'\r\n",
      "a = 1",
      "# only a comment",
      "a = -0.0\nb = -nan\nc = +inf\nd = 1e999\ne = 0x7FFFFFFFFFFFFFFF\nf = -9223372036854775808\n",
      "a = 9223372036854775808\n",
      "t = 1979-05-27 07:32:00.5-07:00\nu = 1979-05-27t07:32:00z\nv = 07:32:00\nw = 1979-05-27\n",
      "s = \"\"\"\\\n  one \\\n  two\"\"\"\nl = '''\nraw ''' \n",
      "[a.b]\nc = 1\n[a]\nd = 2\n",
      "[a.b]\nc = 1\n[a]\nb.d = 2\n",
      "[a]\nb.c = 1\n[a.b]\nd = 2\n",
      "a.b = 1\n[a]\nc = 2\n",
      "a = { b = 1 }\n[a]\nc = 2\n",
      "a = { b = { c = 1 } }\na.b.d = 2\n",
      "a = { b.c = 1, b.d = 2 }\n",
      "a = { b.c = 1, b = 2 }\n",
      "[[a]]\nb = 1\n[a.c]\nd = 2\n[[a]]\nb = 2\n",
      "[[a]]\n[a]\n",
      "a = []\n[[a]]\n",
      "[[a.b]]\n[a]\nc = 1\n",
      "a = [{ b = 1 }, [2, 'x'], ]\n",
      "k = 1\nk = 2\n",
      "\"a b\".'c' . d = 1\n\"\\u00e9\" = 2\n",
      "x = \"\\uD800\"\n",
      "# \x01 bad comment\n",
      "[" + dotted(".", max) + "]\n",
      "[" + dotted(".", max + 1) + "]\n",
      "[[" + dotted(".", max) + "]]\n",
      dotted(".", max) + " = 1\n",
      dotted(".", max + 1) + " = 1\n",
      "x = " + nested("[", "1", "]", max) + "\n",
      "x = " + nested("[", "1", "]", max + 1) + "\n",
      "x = " + nested("{a = ", "1", "}", max - 1) + "\n",
      "x = " + nested("{a = ", "1", "}", max) + "\n",
      "[" + dotted(".", max - 2) + "]\nb.c = [1]\n",
      "[" + dotted(".", max - 2) + "]\nb.c = [[1]]\n",
  };
  for (const std::string& t : texts) EXPECT_EQ(disagreement(t), "") << t.substr(0, 200);
}

// Every byte of small documents that use each construct dropped, and a piece
// of TOML's syntax put in front of it: both readings agree on each result.
TEST(TomlPlainRead, DocumentsWithOneFaultAgree) {
  const std::vector<std::string> docs = {
      "# c\na = 1 # x\nb.c = 'v'\n[t]\nd = [1, { e = 2 }]\n[[u]]\nf = 2024-01-02T03:04:05Z\n",
      "s = \"\"\"x\\ty\"\"\"\nl = '''z'''\n[a.b]\n[a]\nc = 1.5e3\n[a.b.d]\nx = true\n",
      "p = { q.r = 1, s = [] }\n[[a.b]]\n[a.b.c]\nd = 0x1F\n[[a.b]]\n\"k k\" = -3\n",
  };
  const char* bits[] = {"[", "]",  "=",  ".",  "\"",   "'",  ",", "\n", " ",      "#",   "{",    "}",
                        "1", "\\", "[[", "]]", "\r\n", "\t", ":", "e",  "\"\"\"", "'''", "\x7f", "\xc3"};
  int refused = 0, total = 0;
  for (const std::string& doc : docs) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
      std::vector<std::string> variants = {doc.substr(0, i) + doc.substr(i + 1)};
      for (const char* b : bits) variants.push_back(doc.substr(0, i) + b + doc.substr(i));
      for (const std::string& v : variants) {
        EXPECT_EQ(disagreement(v), "") << v;
        ++total;
        if (!toml::read(v).ok()) ++refused;
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(refused, total / 10);
  EXPECT_GT(total - refused, total / 10);
}

// Random changes of the suite's valid documents: the same verdict and value.
TEST(TomlPlainRead, MutatedSuiteDocumentsAgree) {
  TOML_SUITE_OR_SKIP(suite);
  const std::vector<std::string> docs = suite_documents(suite / "valid");
  ASSERT_FALSE(docs.empty());
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string d = docs[rng() % docs.size()];
    if (d.empty()) continue;
    // A span of the document copied over another place, or cut short.
    const std::size_t at = rng() % d.size();
    if (rng() % 2 == 0) {
      d.replace(at, rng() % 4, d.substr(rng() % d.size(), 1 + rng() % 16));
    } else {
      d.resize(at);
    }
    EXPECT_EQ(disagreement(d), "") << d;
  }
}

}  // namespace
