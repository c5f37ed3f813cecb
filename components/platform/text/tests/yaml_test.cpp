#include "ortavi_platform/yaml.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_platform_testing/mutated_texts.hpp"
#include "ortavi_platform_testing/tree_reading.hpp"
#include "yaml_impl.hpp"

namespace yaml = ortavi_platform::yaml;
namespace json = ortavi_platform::json;

namespace {

// A refusal of the reader, not of an edit.
bool read_refusal(yaml::Refusal r) { return r != yaml::Refusal::edit_refused && r != yaml::Refusal::anchored; }

// Every edit here is also checked against a parse of the whole text.
[[maybe_unused]] const bool cross_checked = (ortavi_platform::yaml::detail::g_cross_check = true);

json::Value J(const char* text) { return json::parse_strict(text).value(); }

// ---- reader ------------------------------------------------------------------

TEST(YamlRead, CoreSchemaScalars) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a: NULL", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: true", R"({"a":true})"},
      {"a: False", R"({"a":false})"},
      {"a: yes", R"({"a":"yes"})"},  // YAML 1.1 booleans are strings in 1.2
      {"a: on", R"({"a":"on"})"},
      {"a: 12", R"({"a":12})"},
      {"a: -12", R"({"a":-12})"},
      {"a: +12", R"({"a":12})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 012", R"({"a":12})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 1.", R"({"a":1.0})"},
      {"a: .5", R"({"a":0.5})"},
      {"a: 1e3", R"({"a":1000.0})"},
      {"a: -1.5E-2", R"({"a":-0.015})"},
      {"a: 1_000", R"({"a":"1_000"})"},
      {"a: 0b11", R"({"a":"0b11"})"},
      {"a: 1.2.3", R"({"a":"1.2.3"})"},
      {"a: '12'", R"({"a":"12"})"},
      {"a: \"true\"", R"({"a":"true"})"},
      {"a: |\n  x\n  y\n", R"({"a":"x\ny\n"})"},
      {"a: >-\n  x\n  y\n", R"({"a":"x y"})"},
      {"a: |-\n  x\n\n  y\n\n", R"({"a":"x\n\ny"})"},
      {"a: |+\n  x\n\n", R"({"a":"x\n\n"})"},
      {"a: | # c\n\n  x\n   y\n", R"({"a":"\nx\n y\n"})"},
      {"a: |2\n   x\n", R"({"a":" x\n"})"},
      {"a: 'it''s'", R"({"a":"it's"})"},
      {"a: \"t\\tb\"", R"({"a":"t\tb"})"},
      {"a: two\n  lines", R"({"a":"two lines"})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: -9223372036854775808", R"({"a":-9223372036854775808})"},
      {"a: 2001-12-14", R"({"a":"2001-12-14"})"},
  };
  for (const auto& c : cases) {
    auto v = yaml::read(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml;
    EXPECT_TRUE(json::equal(*v, J(c.json))) << c.yaml << " -> " << v->dump();
  }
  auto inf = yaml::read("[.inf, -.Inf, .nan]");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf((*inf)[0].get<double>()));
  EXPECT_LT((*inf)[1].get<double>(), 0);
  EXPECT_TRUE(std::isnan((*inf)[2].get<double>()));
}

TEST(YamlRead, Tags) {
  struct Case {
    const char* yaml;
    const char* json;  // nullptr: refused
  };
  const Case cases[] = {
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: !!int '12'", R"({"a":12})"},
      {"a: !!float 1", R"({"a":1.0})"},
      {"a: !!bool 'true'", R"({"a":true})"},
      {"a: !!null ''", R"({"a":null})"},
      {"a: ! 12", R"({"a":"12"})"},
      {"a: !!map {b: 1}", R"({"a":{"b":1}})"},
      {"a: !!seq [1]", R"({"a":[1]})"},
      {"a: !secret 12", R"({"a":{"$yamlTag":"!secret","value":12}})"},
      {"a: !secret '12'", R"({"a":{"$yamlTag":"!secret","value":"12"}})"},
      {"a: !env {b: 1}", R"({"a":{"$yamlTag":"!env","value":{"b":1}}})"},
      {"a: !!binary aGk=", R"({"a":{"$yamlTag":"!!binary","value":"aGk="}})"},
      {"a: !<tag:example.com,2024:x> 1", R"({"a":{"$yamlTag":"tag:example.com,2024:x","value":1}})"},
      {"!key b: 1", R"({"b":1})"},  // a tagged key counts by its value
      {"a: !!int x", nullptr},
      {"a: !!bool 1", nullptr},
      {"a: !!map [1]", nullptr},
  };
  for (const auto& c : cases) {
    auto v = yaml::read(c.yaml);
    if (c.json == nullptr) {
      EXPECT_FALSE(v.ok()) << c.yaml;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.yaml;
    EXPECT_TRUE(json::equal(*v, J(c.json))) << c.yaml << " -> " << v->dump();
  }
}

TEST(YamlRead, KeysMustBeStrings) {
  const char* refused[] = {
      "1: a",
      "~: a",
      "true: a",
      "[a]: b",
      "{a: 1}: b",
      "? [a]\n: b",
      "!key 1: b",
      "a: 1\na: 2",                       // repeated
      "<<: {a: 1}",                       // merge key
      "base: &b {a: 1}\nx:\n  <<: *b\n",  // merge key deep down
      "list:\n  - ok: 1\n  - <<: {a: 1}\n",
      "!!merge x: 1",
  };
  for (const char* y : refused) {
    auto v = yaml::read(y);
    EXPECT_FALSE(v.ok()) << y;
    if (!v.ok()) {
      EXPECT_TRUE(read_refusal(v.kind())) << y;
    }
  }
  const char* fine[] = {"'<<': 1", "\"1\": a", "!!str 1: a", "'true': x"};
  for (const char* y : fine) EXPECT_TRUE(yaml::read(y).ok()) << y;
}

std::string nested_seq(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += "x";
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

std::string nested_map(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(2 * i, ' ') + "k:\n";
  s += std::string(2 * levels, ' ') + "x\n";
  return s;
}

TEST(YamlRead, DepthLimit) {
  // "x" sits `levels` below the root.
  EXPECT_TRUE(yaml::read(nested_seq(100)).ok());
  EXPECT_FALSE(yaml::read(nested_seq(101)).ok());
  EXPECT_TRUE(yaml::read(nested_map(100)).ok());
  EXPECT_FALSE(yaml::read(nested_map(101)).ok());
  // Deep nesting is refused early, not after a quadratic scan.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(yaml::read(nested_seq(1 << 20)).ok());
  EXPECT_FALSE(yaml::Tree::parse(nested_seq(1 << 20)).ok());
  EXPECT_FALSE(yaml::read(std::string(1 << 20, '[')).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A tag wraps one more level.
  EXPECT_TRUE(yaml::read(nested_seq(99) + "").ok());
  EXPECT_FALSE(yaml::read("!t " + nested_seq(100)).ok());
  // An alias counts at the depth it is used.
  EXPECT_FALSE(yaml::read("a: &x " + nested_seq(60) + "\nb: " + nested_seq(50).replace(50, 1, "*x")).ok());
}

// The tree takes flow nesting up to 1000 levels; brackets in quoted
// scalars, comments and plain words are no nesting.
TEST(YamlTree, FlowNestingLimit) {
  const auto flow = [](int levels) { return std::string(levels, '[') + std::string(levels, ']') + "\n"; };
  EXPECT_TRUE(yaml::Tree::parse(flow(1000)).ok());
  EXPECT_FALSE(yaml::Tree::parse(flow(1001)).ok());
  EXPECT_FALSE(yaml::Tree::parse("a: " + flow(1001)).ok());
  const std::string many(3000, '[');
  const std::string fine[] = {
      "a: \"" + many + "\"\n",     "a: '" + many + "'\n",
      "a: \"\\\"" + many + "\"\n",  // an escaped quote does not end the scalar
      "a: 1 # " + many + "\n",     "a: x" + many + "\n",  "- [\"" + many + "\", '" + many + "']\n",
  };
  for (const auto& t : fine) {
    auto tree = yaml::Tree::parse(t);
    ASSERT_TRUE(tree.ok()) << t.substr(0, 12);
    EXPECT_EQ(tree->print(), t);
  }
}

// Texts on which libfyaml crashes (a tab before an indicator after a key
// inside an explicit key) or reads a block scalar's lines that stand at the
// column of its collection are refused; their near misses read as YAML says,
// the same at every read.
TEST(YamlRead, LibfyamlFaultsRefusedOrReadExactly) {
  struct Case {
    const char* yaml;
    const char* json;  // nullptr: refused
  };
  const Case cases[] = {
      {"\n? ke:\t:\n", nullptr},
      {"? ke:\t|\n  x\n", nullptr},
      {"? a: \t- b\n", nullptr},
      {"- ? a:\t>\n    x\n", nullptr},
      {"a:\t|\n  x\n", R"({"a":"x\n"})"},
      {"? a\n: b\nc: \tx\n", R"({"a":"b","c":"x"})"},
      {"q: why? yes\nc:\t|\n  x\n", R"({"q":"why? yes","c":"x\n"})"},
      {"- n: |-\n  n: |-\n    x\n", nullptr},
      {"- n: |-\n  n: |-\n    nn: |-\n    n: |-\n", nullptr},
      {"- a: |-\n  b: 1\n", nullptr},
      {"x:\n  a: |\n  b: 1\n", nullptr},
      {"x:\n - |\n - a\n", nullptr},
      {"x:\n  a: >\n\n  b\n", nullptr},
      {"x:\r\n  a: |\r\n  b\r\n", nullptr},
      {"- a: |\n   x\n  b: 1\n", R"([{"a":"x\n","b":1}])"},
      {"x:\n  a: >-\n   b\n   c\n  d: 1\n", R"({"x":{"a":"b c","d":1}})"},
      {"- |\n x\n", R"(["x\n"])"},
      {"? a\n: |\n  x\n", R"({"a":"x\n"})"},
      {"- ? a\n  : >\n   x\n", R"([{"a":"x\n"}])"},
      {"? a: |\n  x\n", nullptr},
      {"a: |\nb: 1\n", R"({"a":"","b":1})"},
      {"x:\n  a:\n    |\n    b\n", R"({"x":{"a":"b\n"}})"},
      {"a:\n  |-\n  b\n   c\n", R"({"a":"b\n c"})"},
      {"a:\n  |\n  b\n\n   c\n", R"({"a":"b\n\n c\n"})"},
      {" |\n a\n  b\n", R"("a\n b\n")"},
      {"--- |\nb\n c\n", nullptr},  // left to libfyaml, which cuts it
      {"--- |\nb\nc\n", R"("b\nc\n")"},
      {"a:\n  >\n  b\n   c\n", nullptr},
      {"a:\n  >\n   b\n    c\n", R"({"a":"b\n c\n"})"},
      {"a: >\n  b\n   c\n", R"({"a":"b\n c\n"})"},
      // An empty key's entry stands at its ":", wherever the text before it ended.
      {" \n :  |\n\n 1\n |-\n  x  \n", nullptr},
      {"\n : |\n x\n", nullptr},
      // ... and before the "-" of the sequence entry holding its mapping; an
      // empty explicit key's entry stands at its "?".
      {" \n \n-\n # #\n :  |\n\n 0\n |-\n  x \n", nullptr},
      {"-\n ?\n :  |\n\n 0\n  x \n", nullptr},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      auto v = yaml::read(c.yaml);
      auto t = yaml::Tree::parse(c.yaml);
      if (c.json == nullptr) {
        ASSERT_FALSE(v.ok()) << c.yaml;
        EXPECT_TRUE(read_refusal(v.kind())) << c.yaml;
        EXPECT_FALSE(t.ok()) << c.yaml;
      } else {
        ASSERT_TRUE(v.ok()) << c.yaml;
        EXPECT_TRUE(json::equal(*v, J(c.json))) << c.yaml << " read as " << v->dump();
        ASSERT_TRUE(t.ok()) << c.yaml;
        EXPECT_EQ(t->print(), c.yaml);
      }
    }
  }
}

// The near misses of the empty-key rows above: the tree takes them (reading
// refuses them only for their key, which no JSON text can hold).
TEST(YamlTree, AnEmptyKeysBlockScalarStandsPastItsColon) {
  for (const char* y : {"\n : |\n  x\n", ": |\n x\n", " \n :  |\n\n  1\n"}) {
    auto t = yaml::Tree::parse(y);
    ASSERT_TRUE(t.ok()) << y;
    EXPECT_EQ(t->print(), y);
    EXPECT_EQ(t->scalar(t->key(*t->root(), 0)), "") << y;
    EXPECT_EQ(t->scalar(t->value(*t->root(), 0)).back(), '\n') << y;
  }
  struct Case {
    const char* yaml;
    std::size_t entry;  // of the mapping that is the root or its first item
    const char* value;
  };
  const Case inside[] = {
      {"-\n # #\n :  |\n\n  0\n", 0, "\n0\n"},
      {"-\n ?\n :  |\n\n  0\n   x \n", 0, "\n0\n x \n"},
      {"a: 1\n?\n: |\n x\n", 1, "x\n"},
  };
  for (const auto& c : inside) {
    auto t = yaml::Tree::parse(c.yaml);
    ASSERT_TRUE(t.ok()) << c.yaml;
    EXPECT_EQ(t->print(), c.yaml);
    yaml::Node m = *t->root();
    if (t->kind(m) == yaml::Kind::sequence) m = t->item(m, 0);
    EXPECT_EQ(t->scalar(t->key(m, c.entry)), "") << c.yaml;
    EXPECT_EQ(t->scalar(t->value(m, c.entry)), c.value) << c.yaml;
  }
}

TEST(YamlRead, AliasExpansionIsBounded) {
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? "," : "") + "*" + prev;
    laughs += "]\n";
    prev = c;
  }
  ASSERT_LT(laughs.size(), 1000u);
  const auto start = std::chrono::steady_clock::now();
  auto v = yaml::read(laughs);
  EXPECT_FALSE(v.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // One big scalar repeated many times is bounded as well.
  std::string big = "a: &a '" + std::string(100000, 'x') + "'\nb: [";
  for (int i = 0; i < 100; ++i) big += std::string(i ? "," : "") + "*a";
  big += "]\n";
  EXPECT_FALSE(yaml::read(big).ok());
  // Ordinary reuse reads.
  auto ok = yaml::read("base: &b {model: m, url: u}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(json::equal((*ok)["two"], J(R"({"model":"m","url":"u"})")));
}

// The plain reader against the tree's reading, over texts one byte away from
// seeds that reach every refusal of a read: the same value or the same
// refusal, for the first document and for the whole stream.
TEST(YamlRead, ReadsAsTheTreeDoesOverMutatedTexts) {
  const std::string seeds[] = {
      std::string(
          "# c\nbase: &b {url: 'https://x', n: 1, f: 1.5, t: true, z: ~}\nuse: *b\nlist:\n  - &s plain\n  - *s\n") +
          "  - \"q\\u00e9\"\nblock: |\n  one\n   two\nfolded: >-\n  a\n  b\n",
      "k: !!str 5\ni: !!int 0x1F\nl: !local {a: 1}\nm: !!map {}\ns: !!seq [1]\nbad: !!int x\n",
      "a: 1\nb: [c]\na: 2\n",
      "? [x]\n: y\n1: z\n",
      "<<: {m: 1}\nn: o\n",
      "--- &k key\n*k : v\n--- \n- !!merge x\n- [a, {b: c}]\n...\n--- !!null\n",
      "a: " + std::string(99, '[') + "1, [2, 3], 4" + std::string(99, ']') + "\n",
      "a: &x [&y [*y0, 2], !t 3]\nb: [*x, *x, *y]\nc: {? d : e}\n",
  };
  const std::string marks[] = {":", "-", " ", "\n", "&",  "*", "!", "[",  "]",  "{",
                               "}", ",", "#", "'",  "\"", "|", "?", "<<", "\t", "x"};
  const std::vector<std::string> texts = ortavi_platform_testing::mutated_texts(seeds, marks);
  // NaN is not equal to itself; its text is.
  const auto same = [](const json::Value& a, const json::Value& b) { return json::write(a) == json::write(b); };
  std::map<yaml::Refusal, int> refused;
  int read = 0;
  for (const std::string& text : texts) {
    const auto want = ortavi_platform_testing::yaml_tree_read(text);
    const auto got = yaml::read(text);
    ASSERT_EQ(got.ok(), want.ok()) << text;
    if (want.ok()) {
      ++read;
      ASSERT_TRUE(same(*got, *want)) << text;
    } else {
      ++refused[want.kind()];
      ASSERT_EQ(got.kind(), want.kind()) << text;
    }
    const auto want_all = ortavi_platform_testing::yaml_tree_read_all(text);
    const auto got_all = yaml::read_all(text);
    ASSERT_EQ(got_all.ok(), want_all.ok()) << text;
    if (!want_all.ok()) {
      ASSERT_EQ(got_all.kind(), want_all.kind()) << text;
      continue;
    }
    ASSERT_EQ(got_all->size(), want_all->size()) << text;
    for (std::size_t d = 0; d < want_all->size(); ++d) ASSERT_TRUE(same((*got_all)[d], (*want_all)[d])) << text;
  }
  using R = yaml::Refusal;
  EXPECT_GT(read, 500);
  for (R r : {R::invalid, R::too_deep, R::non_string_key, R::merge_key, R::repeated_key, R::tag_mismatch}) {
    EXPECT_GT(refused[r], 5) << static_cast<int>(r);
  }
  // Aliases past the budget, and past the depth limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [" + std::string(9, ' ');
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(yaml::read(bomb).kind(), R::too_large);
  EXPECT_EQ(ortavi_platform_testing::yaml_tree_read(bomb).kind(), R::too_large);
  const std::string deep = "a: &a " + std::string(60, '[') + std::string(60, ']') + "\nb: " + std::string(60, '[') +
                           "*a" + std::string(60, ']') + "\n";
  EXPECT_EQ(yaml::read(deep).kind(), R::too_deep);
}

TEST(YamlRead, Streams) {
  auto all = yaml::read_all("a: 1\n---\n- 2\n...\n--- x\n");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE(json::equal((*all)[1], J("[2]")));
  auto first = yaml::read("a: 1\n---\n- 2\n");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(json::equal(*first, J(R"({"a":1})")));
  EXPECT_TRUE(yaml::read("").value().is_null());
  EXPECT_TRUE(yaml::read("# only a comment\n").value().is_null());
  EXPECT_TRUE(json::equal(yaml::read("\xEF\xBB\xBFk: v\r\n").value(), J(R"({"k":"v"})")));
  // A later document that is not YAML spoils the whole text.
  EXPECT_FALSE(yaml::read("a: 1\n---\n[\n").ok());
}

// Texts of many thousands of events, which the parser hands over in
// batches: every value reads, and so does a refusal near the end.
TEST(YamlRead, LongTextsReadWhole) {
  std::string text = "# records\n";
  json::Value want = json::Value::array();
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    text += "- id: r" + n + "  # " + n + "\n  on: " + (i % 2 ? "true" : "false") + "\n  at: [" + n + ", 'q" + n +
            "', {k: \"v\"}]\n  notes: |\n    line " + n + "\n\n";
    json::Value r = json::Value::object();
    r["id"] = "r" + n;
    r["on"] = i % 2 == 1;
    r["at"] = json::Value::array({static_cast<std::uint64_t>(i), "q" + n, J(R"({"k":"v"})")});
    r["notes"] = "line " + n + "\n";
    want.push_back(std::move(r));
  }
  const auto v = yaml::read(text);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(json::equal(*v, want));
  const auto t = yaml::Tree::parse(text);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->print(), text);
  EXPECT_EQ(t->size(*t->root()), 1500u);
  struct Case {
    std::string tail;
    yaml::Refusal refusal;
  };
  const Case cases[] = {
      {"- id: x\n  id: y\n", yaml::Refusal::repeated_key},
      {"- {[a]: 1}\n", yaml::Refusal::non_string_key},
      {"- [1, 2\n", yaml::Refusal::invalid},
  };
  for (const auto& c : cases) {
    const auto r = yaml::read(text + c.tail);
    ASSERT_FALSE(r.ok()) << c.tail;
    EXPECT_EQ(r.kind(), c.refusal) << c.tail;
    const auto tree = ortavi_platform_testing::yaml_tree_read(text + c.tail);
    ASSERT_FALSE(tree.ok()) << c.tail;
    EXPECT_EQ(tree.kind(), c.refusal) << c.tail;
  }
}

TEST(YamlRead, RefusesBadText) {
  const std::string bad[] = {
      "a: [1, 2",
      "a: *missing",
      "a: &x [*x]",   // an alias inside its own anchor
      "a: \"\xff\"",  // not UTF-8
      std::string("a: b\0c", 6),
      "key: \"v\"# no space",
      "\t- a",
  };
  for (const auto& y : bad) {
    auto v = yaml::read(y);
    EXPECT_FALSE(v.ok()) << y;
    EXPECT_FALSE(yaml::Tree::parse(y).ok()) << y;
  }
}

TEST(YamlRead, ErrorsQuoteNothing) {
  const std::string secret = "sk-SECRET-0123456789";
  const std::string texts[] = {
      "key: [" + secret, secret + ": 1\n" + secret + ": 2\n", "1: " + secret, "a: !!int " + secret, "a: *" + secret,
  };
  for (const auto& t : texts) {
    auto v = yaml::read(t);
    ASSERT_FALSE(v.ok()) << t;
    EXPECT_EQ(v.error().detail.find("SECRET"), std::string::npos);
    auto tree = yaml::Tree::parse(t);
    if (!tree.ok()) {
      EXPECT_EQ(tree.error().detail.find("SECRET"), std::string::npos);
    }
  }
}

// ---- tree --------------------------------------------------------------------

TEST(YamlTree, PrintsBackExactly) {
  const std::string texts[] = {
      "",
      "\xEF\xBB\xBF# bom\r\nk: v\r\n",
      "%YAML 1.2\n---\na: 1 # c\n...\n---\n- x\n",
      "a:   'single'  # trailing\nb: \"dq\\n\"\nc: |+\n  keep\n\nd: >\n  fold\n",
      "{a: [1, 2], b: {c: d}}",
      "no final newline: x",
  };
  for (const auto& t : texts) {
    auto tree = yaml::Tree::parse(t);
    ASSERT_TRUE(tree.ok()) << t;
    EXPECT_EQ(tree->print(), t);
  }
}

TEST(YamlTree, Accessors) {
  auto t = yaml::Tree::parse("a: &x 1\nb: *x\nc: !t [p, 'q']\n---\n- 2\n").value();
  ASSERT_EQ(t.documents(), 2u);
  yaml::Node r = *t.root();
  EXPECT_EQ(t.kind(r), yaml::Kind::mapping);
  EXPECT_EQ(t.style(r), yaml::Style::block);
  ASSERT_EQ(t.size(r), 3u);
  EXPECT_EQ(t.scalar(t.key(r, 1)), "b");
  EXPECT_EQ(t.anchor(t.value(r, 0)), "x");
  EXPECT_EQ(t.kind(t.value(r, 1)), yaml::Kind::alias);
  EXPECT_EQ(t.scalar(t.value(r, 1)), "x");
  yaml::Node c = *t.find(r, "c");
  EXPECT_EQ(t.tag(c), "!t");
  EXPECT_EQ(t.style(c), yaml::Style::flow);
  EXPECT_EQ(t.style(t.item(c, 1)), yaml::Style::single_quoted);
  EXPECT_FALSE(t.find(r, "z"));
  EXPECT_EQ(t.kind(*t.root(1)), yaml::Kind::sequence);
  EXPECT_FALSE(t.root(2));
}

TEST(YamlTree, FindIdMatchesStringIdsOnly) {
  auto t = yaml::Tree::parse("- id: 5\n- x: 1\n- id: '5'\n- id: llm\n- id: llm\n").value();
  yaml::Node r = *t.root();
  EXPECT_EQ(t.find_id(r, "5"), std::optional<std::size_t>(2));
  EXPECT_EQ(t.find_id(r, "llm"), std::optional<std::size_t>(3));
  EXPECT_FALSE(t.find_id(r, "none"));
}

// ---- edits -------------------------------------------------------------------

enum class Op { set, remove, append, remove_item, replace_item };

struct EditCase {
  const char* name;
  std::string in;
  std::vector<std::string> path;  // mapping keys from the root
  Op op;
  std::string key;    // set/remove
  std::string value;  // JSON
  std::size_t index = 0;
  std::string out;  // expected text
};

yaml::Node walk(const yaml::Tree& t, const std::vector<std::string>& path) {
  yaml::Node n = *t.root();
  for (const auto& k : path) n = *t.find(n, k);
  return n;
}

TEST(YamlEdit, Layout) {
  const EditCase cases[] = {
      {"replace keeps the line's comment",
       "a: 1 # one\nb: 2\n",
       {},
       Op::set,
       "a",
       R"("x")",
       0,
       "a: \"x\" # one\nb: 2\n"},
      {"replace a null value", "a:\nb: 1\n", {}, Op::set, "a", "1", 0, "a: 1\nb: 1\n"},
      {"replace a block value pulls it up",
       "config:\n  a: 1\n  b: 2\nnext: 3\n",
       {},
       Op::set,
       "config",
       R"({"z":1})",
       0,
       "config: {\"z\":1}\nnext: 3\n"},
      {"replace a block scalar", "a: |\n  text\n\nb: 1\n", {}, Op::set, "a", R"("t")", 0, "a: \"t\"\n\nb: 1\n"},
      {"replace in a flow mapping", "m: {a: 1, b: 2}\n", {"m"}, Op::set, "b", "[1]", 0, "m: {a: 1, b: [1]}\n"},
      {"insert last at the entries' indentation",
       "x:\n    a: 1\n    # about a\ny: 2\n",
       {"x"},
       Op::set,
       "b",
       R"("v")",
       0,
       "x:\n    a: 1\n    # about a\n    b: \"v\"\ny: 2\n"},
      {"insert at the end without a final newline", "a: 1", {}, Op::set, "b", "2", 0, "a: 1\nb: 2"},
      {"insert after a kept block scalar",
       "a: |+\n  x\n\nb: 1\n",
       {},
       Op::set,
       "c",
       "2",
       0,
       "a: |+\n  x\n\nb: 1\nc: 2\n"},
      {"insert quotes keys that read otherwise", "a: 1\n", {}, Op::set, "true", "2", 0, "a: 1\n\"true\": 2\n"},
      {"insert quotes keys with spaces", "a: 1\n", {}, Op::set, "a b", "2", 0, "a: 1\n\"a b\": 2\n"},
      {"insert into a flow mapping", "m: {a: 1}\n", {"m"}, Op::set, "b", "2", 0, "m: {a: 1, b: 2}\n"},
      {"insert into an empty root mapping", "{}\n", {}, Op::set, "version", "1", 0, "version: 1\n"},
      {"insert into an empty root mapping without newline", "{}", {}, Op::set, "version", "1", 0, "version: 1"},
      {"insert into an empty mapping value",
       "refs: {}\nx: 1\n",
       {"refs"},
       Op::set,
       "K",
       R"("v")",
       0,
       "refs:\n  K: \"v\"\nx: 1\n"},
      {"insert keeps CRLF", "a: 1\r\nb: 2\r\n", {}, Op::set, "c", "3", 0, "a: 1\r\nb: 2\r\nc: 3\r\n"},
      {"remove the last line without a final newline", "a: 1\nb: 2", {}, Op::remove, "b", "", 0, "a: 1"},
      {"remove the last CRLF line without a final newline", "a: 1\r\nb: 2", {}, Op::remove, "b", "", 0, "a: 1"},
      {"remove takes its comment lines",
       "a: 1\n# about b\n# more\nb: 2 # two\n  # deeper\nc: 3\n",
       {},
       Op::remove,
       "b",
       "",
       0,
       "a: 1\nc: 3\n"},
      {"remove stops at a blank line",
       "a: 1\n# section\n\nb: 2\nc: 3\n",
       {},
       Op::remove,
       "b",
       "",
       0,
       "a: 1\n# section\n\nc: 3\n"},
      {"remove a block value", "a:\n  x: 1\n  y:\n    - 1\nb: 2\n", {}, Op::remove, "a", "", 0, "b: 2\n"},
      {"remove the first key of the file keeps its header",
       "# header\na: 1\nb: 2\n",
       {},
       Op::remove,
       "a",
       "",
       0,
       "# header\nb: 2\n"},
      {"remove the first nested key with its comment",
       "c:\n  # base\n  u: 1\n  v: 2\n",
       {"c"},
       Op::remove,
       "u",
       "",
       0,
       "c:\n  v: 2\n"},
      {"remove the last key empties to {}",
       "refs:\n  # the key\n  K: v\nrecords: []\n",
       {"refs"},
       Op::remove,
       "K",
       "",
       0,
       "refs: {}\nrecords: []\n"},
      {"remove the only root key", "a: 1\n", {}, Op::remove, "a", "", 0, "{}\n"},
      {"remove a missing key changes nothing", "a: 1\n", {}, Op::remove, "z", "", 0, "a: 1\n"},
      {"remove from a flow mapping", "m: {a: 1, b: 2, c: 3}\n", {"m"}, Op::remove, "b", "", 0, "m: {a: 1, c: 3}\n"},
      {"remove the last of a flow mapping", "m: {a: 1, b: 2}\n", {"m"}, Op::remove, "b", "", 0, "m: {a: 1}\n"},
      {"remove the only flow member", "m: {a: 1}\n", {"m"}, Op::remove, "a", "", 0, "m: {}\n"},
      {"append to a block sequence",
       "l:\n- a\n- b # bee\nz: 1\n",
       {"l"},
       Op::append,
       "",
       R"({"id":"x"})",
       0,
       "l:\n- a\n- b # bee\n- {\"id\":\"x\"}\nz: 1\n"},
      {"append to an empty root sequence", "[]\n", {}, Op::append, "", R"({"id":"x"})", 0, "- {\"id\":\"x\"}\n"},
      {"append to a flow sequence", "l: [a]\n", {"l"}, Op::append, "", "1", 0, "l: [a, 1]\n"},
      {"remove an item with its comments",
       "# records\n- id: a\n# about b\n- id: b\n  c: 1\n- id: c\n",
       {},
       Op::remove_item,
       "",
       "",
       1,
       "# records\n- id: a\n- id: c\n"},
      {"a deeper comment stays with the item above",
       "- id: a\n  # end of a\n- id: b\n",
       {},
       Op::remove_item,
       "",
       "",
       1,
       "- id: a\n  # end of a\n"},
      {"the only entry goes with its comments",
       "x:\n  # c1\n  k: v\n    # c2\ny: 1\n",
       {"x"},
       Op::remove,
       "k",
       "",
       0,
       "x: {}\ny: 1\n"},
      {"a block value after a comment empties in place",
       "x: # note\n  k: v\n",
       {"x"},
       Op::remove,
       "k",
       "",
       0,
       "x: # note\n  {}\n"},
      {"remove the only item empties to []",
       "models:\n  - id: m\nx: 1\n",
       {"models"},
       Op::remove_item,
       "",
       "",
       0,
       "models: []\nx: 1\n"},
      {"remove the first key of an item", "- id: a\n  config: {}\n", {}, Op::remove_item, "", "", 0, "[]\n"},
      {"replace an item",
       "- id: a\n  x: 1\n- id: b\n",
       {},
       Op::replace_item,
       "",
       R"({"id":"a"})",
       0,
       "- {\"id\":\"a\"}\n- id: b\n"},
      {"strings are escaped",
       "a: 1\n",
       {},
       Op::set,
       "a",
       R"("l\u2028s\u0085\n\"\\")",
       0,
       "a: \"l\\u2028s\\u0085\\n\\\"\\\\\"\n"},
  };
  for (const auto& c : cases) {
    auto t = yaml::Tree::parse(c.in).value();
    yaml::Node n = walk(t, c.path);
    const json::Value v = c.value.empty() ? json::Value() : J(c.value.c_str());
    yaml::Done st;
    switch (c.op) {
      case Op::set:
        st = t.set(n, c.key, v);
        break;
      case Op::remove:
        st = t.remove(n, c.key);
        break;
      case Op::append:
        st = t.append(n, v);
        break;
      case Op::remove_item:
        st = t.remove_item(n, c.index);
        break;
      case Op::replace_item:
        st = t.replace(t.item(n, c.index), v);
        break;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().detail;
    EXPECT_EQ(t.print(), c.out) << c.name;
    EXPECT_TRUE(yaml::read(t.print()).ok()) << c.name;
  }
}

// An entry appended after the user's trailing comment lines (commented-out
// alternatives are common at the end of real files) and then removed again
// as an undo does, from a fresh parse: the comments stay, and the text is
// the input byte for byte.
TEST(YamlEdit, ExactRemovalUndoesAnInsertion) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> path;  // mapping keys from the root
  };
  const std::string alternatives =
      "# Harness credentials\n"
      "version: 1\n"
      "refs:\n"
      "  OTHER: 'v'   # mine\n"
      "  # OLD_KEY: 'sk-old'\n"
      "  # SPARE: 'x'\n";
  const Case cases[] = {
      {"trailing comments of the root", "a: 1\n# b: 2\n# c: 3\n", {}},
      {"trailing comments of a nested block", alternatives, {"refs"}},
      {"nested block before a root comment", "refs:\n  A: 1\n  # B: 2\n# footer\nz: 0\n", {"refs"}},
      {"CRLF", "a: 1\r\n# b: 2\r\n", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a: 1\n# b: 2\n",
       {}},
      {"sequence of records", "- id: a\n# - id: b\n#   disabled: true\n", {}},
  };
  for (const auto& c : cases) {
    auto t = yaml::Tree::parse(c.in).value();
    const yaml::Node n = walk(t, c.path);
    const bool seq = t.kind(n) == yaml::Kind::sequence;
    ASSERT_TRUE((seq ? t.append(n, J(R"({"id":"new"})")) : t.set(n, "NEW", J(R"({"k":"v"})"))).ok()) << c.name;
    const std::string inserted = t.print();
    ASSERT_NE(inserted, c.in) << c.name;

    auto u = yaml::Tree::parse(inserted).value();
    const yaml::Node m = walk(u, c.path);
    const auto how = yaml::Tree::Removal::exact;
    ASSERT_TRUE((seq ? u.remove_item(m, u.size(m) - 1, how) : u.remove(m, "NEW", how)).ok()) << c.name;
    EXPECT_EQ(u.print(), c.in) << c.name;

    // With its comments, the removal would take the user's lines too.
    auto w = yaml::Tree::parse(inserted).value();
    const yaml::Node k = walk(w, c.path);
    ASSERT_TRUE((seq ? w.remove_item(k, w.size(k) - 1) : w.remove(k, "NEW")).ok()) << c.name;
    if (c.in.find('#') != std::string::npos) {
      EXPECT_NE(w.print(), c.in) << c.name;
    }
  }
}

// Several entries appended and then removed in the order they came.
TEST(YamlEdit, ExactRemovalUndoesInsertionsInTheirOrder) {
  const std::string in = "a: 1\n# trailing\n# alternatives\n";
  auto t = yaml::Tree::parse(in).value();
  ASSERT_TRUE(t.set(*t.root(), "b", 2).ok());
  ASSERT_TRUE(t.set(*t.root(), "c", 3).ok());
  EXPECT_EQ(t.print(), in + "b: 2\nc: 3\n");
  auto u = yaml::Tree::parse(t.print()).value();
  ASSERT_TRUE(u.remove(*u.root(), "b", yaml::Tree::Removal::exact).ok());
  ASSERT_TRUE(u.remove(*u.root(), "c", yaml::Tree::Removal::exact).ok());
  EXPECT_EQ(u.print(), in);
}

TEST(YamlEdit, CompactItemKeepsTheRest) {
  auto t = yaml::Tree::parse("- id: a\n  config:\n    x: 1\n").value();
  yaml::Node item = t.item(*t.root(), 0);
  ASSERT_TRUE(t.remove(item, "id").ok());
  EXPECT_EQ(t.print(), "- config:\n    x: 1\n");
}

TEST(YamlEdit, HandlesSurviveEdits) {
  auto t = yaml::Tree::parse("a: 1\nb:\n  c: 2\nd: [3]\n").value();
  yaml::Node r = *t.root();
  yaml::Node a = *t.find(r, "a");
  yaml::Node b = *t.find(r, "b");
  yaml::Node d = *t.find(r, "d");
  ASSERT_TRUE(t.remove(r, "a").ok());
  EXPECT_FALSE(t.valid(a));
  ASSERT_TRUE(t.set(b, "e", 4).ok());
  ASSERT_TRUE(t.append(d, 5).ok());
  ASSERT_TRUE(t.set(r, "b", J(R"({"f":6})")).ok());
  EXPECT_TRUE(t.valid(b));  // replaced: names the new value
  EXPECT_EQ(t.style(b), yaml::Style::flow);
  EXPECT_EQ(t.size(d), 2u);
  EXPECT_EQ(t.print(), "b: {\"f\":6}\nd: [3, 5]\n");
}

TEST(YamlEdit, OtherDocumentsStay) {
  const std::string second = "---\n# two\nk: [v]   # kept\n...\n";
  auto t = yaml::Tree::parse("a: 1\n" + second).value();
  ASSERT_TRUE(t.set(*t.root(), "b", 2).ok());
  ASSERT_TRUE(t.remove(*t.root(), "a").ok());
  EXPECT_EQ(t.print(), "b: 2\n" + second);
}

TEST(YamlEdit, RefusesAnchorsAndAliases) {
  const std::string text = "base: &b\n  url: x\nuse: *b\nlist: &l [1]\nplain: 1\nnested:\n  in: &i 2\n";
  struct Case {
    const char* name;
    std::function<yaml::Done(yaml::Tree&)> edit;
  };
  const Case cases[] = {
      {"inside an anchored mapping", [](yaml::Tree& t) { return t.set(*t.find(*t.root(), "base"), "url", "y"); }},
      {"insert into an anchored mapping", [](yaml::Tree& t) { return t.set(*t.find(*t.root(), "base"), "new", "y"); }},
      {"replace an anchored node", [](yaml::Tree& t) { return t.set(*t.root(), "base", 1); }},
      {"replace an alias", [](yaml::Tree& t) { return t.set(*t.root(), "use", 1); }},
      {"remove an alias", [](yaml::Tree& t) { return t.remove(*t.root(), "use"); }},
      {"append to an anchored sequence", [](yaml::Tree& t) { return t.append(*t.find(*t.root(), "list"), 2); }},
      {"replace a node holding an anchor", [](yaml::Tree& t) { return t.set(*t.root(), "nested", 1); }},
  };
  for (const auto& c : cases) {
    auto t = yaml::Tree::parse(text).value();
    auto st = c.edit(t);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_FALSE(read_refusal(st.kind())) << c.name;
    EXPECT_EQ(t.print(), text) << c.name;
  }
  auto t = yaml::Tree::parse(text).value();
  ASSERT_TRUE(t.set(*t.root(), "plain", 2).ok());
  ASSERT_TRUE(t.set(*t.root(), "more", 3).ok());
  EXPECT_EQ(t.print(), "base: &b\n  url: x\nuse: *b\nlist: &l [1]\nplain: 2\nnested:\n  in: &i 2\nmore: 3\n");
}

// A value nested past the reader's depth limit parses but does not read
// back, so the edit is refused after its text was put in: the tree must be
// as before, whether the edit took the piecewise or the whole parse.
TEST(YamlEdit, RefusedEditLeavesTheTreeAsItWas) {
  json::Value deep = 1;
  for (int i = 0; i <= yaml::kMaxDepth; ++i) deep = json::Value::array({deep});
  const std::string texts[] = {"a: 1\nb: 'two'\nc: x\n", "{a: 1, b: 'two', c: x}\n"};
  for (const auto& text : texts) {
    auto t = yaml::Tree::parse(text).value();
    const yaml::Node r = *t.root();
    const yaml::Node b = *t.find(r, "b");
    EXPECT_FALSE(t.set(r, "a", deep).ok()) << text;
    EXPECT_FALSE(t.set(r, "new", deep).ok()) << text;
    EXPECT_EQ(t.print(), text);
    ASSERT_TRUE(t.valid(b));
    EXPECT_EQ(t.scalar(b), "two");
    ASSERT_TRUE(t.set(r, "a", "one").ok()) << text;
    EXPECT_EQ(t.scalar(b), "two");
    EXPECT_EQ(t.scalar(*t.find(r, "c")), "x");
    EXPECT_TRUE(json::equal(yaml::read(t.print()).value(), J(R"({"a":"one","b":"two","c":"x"})")));
  }
}

TEST(YamlEdit, ReplacesABlockRoot) {
  auto t = yaml::Tree::parse("# head\na: 1\nb:\n  c: 2\n").value();
  const yaml::Node r = *t.root();
  ASSERT_TRUE(t.replace(r, J(R"({"x":[1]})")).ok());
  EXPECT_EQ(t.print(), "# head\n{\"x\":[1]}\n");
  ASSERT_TRUE(t.valid(r));
  EXPECT_EQ(t.style(r), yaml::Style::flow);
  EXPECT_EQ(t.size(r), 1u);
}

TEST(YamlEdit, RefusesWhatItCannotWrite) {
  auto t = yaml::Tree::parse("a: 1\n? complex\n: 2\n").value();
  EXPECT_FALSE(t.set(*t.root(), "b", 1).ok());  // explicit keys
  auto u = yaml::Tree::parse("a: 1\n").value();
  EXPECT_FALSE(u.set(*u.root(), "a", json::Value(std::string("\xff"))).ok());
  EXPECT_FALSE(u.set(*u.root(), "a", json::Value(std::nan(""))).ok());
  EXPECT_FALSE(u.append(*u.root(), 1).ok());  // not a sequence
  EXPECT_FALSE(u.set(u.key(*u.root(), 0), "x", 1).ok());
  EXPECT_EQ(u.print(), "a: 1\n");
}

}  // namespace

namespace {

// An entry added to an empty flow collection and removed again exactly
// leaves the blanks that stood inside it.
TEST(YamlEdit, ExactUndoInEmptyFlowCollectionsGivesTheBytesBack) {
  // The collection is the root, or the root's "a".
  const auto target = [](const yaml::Tree& t) {
    const yaml::Node r = *t.root();
    return t.kind(r) == yaml::Kind::mapping && t.find(r, "a") ? *t.find(r, "a") : r;
  };
  for (const std::string text : {"[ ]\n", "[\n\n \n]", "a: { }\n", "{ \n \n \n}", "[ ]\n\n---"}) {
    auto t = yaml::Tree::parse(text).value();
    const yaml::Node c = target(t);
    const bool map = t.kind(c) == yaml::Kind::mapping;
    ASSERT_TRUE((map ? t.set(c, "k", 1) : t.append(c, 1)).ok()) << text;
    auto u = yaml::Tree::parse(t.print()).value();
    const yaml::Node uc = target(u);
    const auto how = yaml::Tree::Removal::exact;
    ASSERT_TRUE((map ? u.remove(uc, "k", how) : u.remove_item(uc, 0, how)).ok()) << text;
    EXPECT_EQ(u.print(), text);
  }
}

// Lines are found by their line feeds, so a text that breaks lines with a
// carriage return alone is not edited: an entry added and removed again
// would not give its bytes back. CR LF texts are edited as before.
TEST(YamlEdit, RefusesTextsWithCarriageReturnsAlone) {
  for (const std::string text : {"- a\r- b\r", "- \r", "-\r", "a: 1\rb: 2\n", "a: 1\r\nb: 2\r"}) {
    auto t = yaml::Tree::parse(text).value();
    const yaml::Node r = *t.root();
    const auto st = t.kind(r) == yaml::Kind::sequence ? t.append(r, "x") : t.set(r, "c", 3);
    EXPECT_FALSE(st.ok()) << text;
    EXPECT_EQ(t.print(), text);
  }
  const std::string crlf = "- a\r\n- b\r\n";
  auto t = yaml::Tree::parse(crlf).value();
  ASSERT_TRUE(t.append(*t.root(), "x").ok());
  EXPECT_EQ(t.print(), "- a\r\n- b\r\n- \"x\"\r\n");
  auto u = yaml::Tree::parse(t.print()).value();
  ASSERT_TRUE(u.remove_item(*u.root(), 2, yaml::Tree::Removal::exact).ok());
  EXPECT_EQ(u.print(), crlf);
}

// Edits inside top-level entries parse only those entries again; the
// cross-check (on in these tests) aborts when that differs from a full parse.
TEST(YamlEdit, PiecewiseParseMatchesFullParse) {
  const std::string texts[] = {
      "a: &x 1\nb: [1]\nc: *x\nd: &y 2\ne: *y\n",
      std::string("\xEF\xBB\xBF") + "é: ü\nb:\n  k: 'ä'\nc: |\n  ö\n",
      "- id: a\n  x: 1\n\n# between\n- id: b\n  x: 2\n# tail\n",
      "a: 1\n---\nb:\n  c: 2\n...\n---\n- 3\n",
      "a: 1\r\nb:\r\n  c: 2\r\n",
      "a: 1\rb: 2\n",
      "%TAG !e! tag:example.com,2024:\n---\na: !e!x 1\nb: 2\n",
      // Empty items of sequences begun on the next line, which libfyaml
      // places short of where they stand.
      "- \n -",
      "- \n -\n\n-\n\n:A:A\n",
      "- \n- \n - \n \n- ~\n\n- ~\n-",
      "-\n  - - \n- z\n",
      "-\n  - -\n- |",
      // A sequence at its key's column after comment lines.
      "a:\n- x\nb: 1\n",
      "a:\n#\n- x\nb: 1\n",
      "a:\n  # c\n- x\nb: 1\n",
      // A reserved directive before the document.
      "% |\n\n- |\n x\n",
      std::string("\xEF\xBB\xBF") + "- - |\n\n  \n",
      "\n..\" :\n#\n-  k 1\ne: QQ",
      "\na :\n#\n-  k 1\ne: QQ",
      "\na :\n-  k 1\ne: QQ",
      "a :\n#\n- k 1\ne: QQ\n",
  };
  for (const auto& text : texts) {
    const auto before = yaml::read_all(text);
    ASSERT_TRUE(before.ok()) << text;
    for (std::size_t d = 0; d < before->size(); ++d) {
      auto t = yaml::Tree::parse(text).value();
      const yaml::Node r = *t.root(d);
      for (std::size_t i = 0; i < t.size(r); ++i) {
        auto u = yaml::Tree::parse(text).value();
        const yaml::Node ur = *u.root(d);
        if (u.kind(ur) == yaml::Kind::mapping) {
          const std::string k(u.scalar(u.key(ur, i)));
          (void)u.set(ur, k, J(R"({"n":[1]})"));
          (void)u.set(ur, "new", 1);
          (void)u.remove(ur, k);
        } else {
          (void)u.replace(u.item(ur, i), J("[2]"));
          (void)u.append(ur, 3);
          (void)u.remove_item(ur, 0);
        }
        EXPECT_TRUE(yaml::Tree::parse(u.print()).ok()) << u.print();
      }
    }
  }
}

}  // namespace
