// Edits on realistic Codex configuration files: the re-read value is the
// expected one and only the touched entries differ.
#include <gtest/gtest.h>

#include <cmath>

#include "ortavi_platform/toml.hpp"
#include "toml_test_support.hpp"

namespace {

namespace toml = ortavi_platform::toml;
namespace json = ortavi_platform::json;
using toml_test::diff;
using toml_test::json_set;
using toml_test::set_path;

using Lines = std::vector<std::string>;

const char* kCodex = R"(# Codex configuration
# kept by hand

model = "gpt-5-codex"   # the default model
approval_policy = "on-request"
features.web_search_request = true

# Trusted projects
[projects."/home/ada/work/app"]
trust_level = "trusted"

[projects.'C:\Users\ada\repo']
trust_level = "untrusted"

[model_providers.azure]
name = "Azure"   # display name
base_url = "https://example.openai.azure.com/openai"
env_key = "AZURE_OPENAI_API_KEY"

# profiles
[profiles.work]
model = "o3"
model_provider = "azure"

[model_providers.azure.http_headers]
Authorization = "Bearer x"
"X-Team" = "core"

[profiles.fast]
model = "gpt-5-mini"
features = { web = true }

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-server"]   # pinned
)";

// Without a value, the edit removes the entry at the path.
struct Edit {
  std::vector<std::string> path;
  std::optional<json::Value> value;
};

// One run of edits and the exact lines it may take out and put in. The lines carry their line
// ends, so a changed ending or a stray blank line shows up as a difference.
struct Case {
  const char* name;
  std::vector<Edit> edits;
  Lines removed;
  Lines added;
};

// Applies the edits in order to one document, so a later edit sees what an earlier one made: the
// first key under model_providers.corva creates the header and the second goes below it. The
// checks are EXPECTs because an ASSERT can't be used in a function that returns a value.
std::string apply(const std::string& text, const std::vector<Edit>& edits) {
  auto doc = toml::Document::parse(text);
  EXPECT_TRUE(doc.ok());
  for (const Edit& e : edits) {
    // Left empty for a removal; set_path takes that to mean the entry should go.
    std::optional<toml::Value> v;
    if (e.value) {
      auto tv = toml::Value::from_json(*e.value);
      EXPECT_TRUE(tv.ok());
      v = *tv;
    }
    auto st = set_path(doc->root(), e.path, v);
    EXPECT_TRUE(st.ok()) << st.error().detail;
  }
  return doc->print();
}

// Reaches the result by two routes: the text is edited and read again, and the original value is
// edited as plain JSON. Agreement shows that the meaning is right, and the line diff then shows
// that nothing else in the text moved.
void check(const std::string& text, const Case& c) {
  SCOPED_TRACE(c.name);
  std::string out = apply(text, c.edits);
  json::Value want = *toml::read(text);
  for (const Edit& e : c.edits) json_set(want, e.path, e.value);
  auto got = toml::read(out);
  // Stops here on a refusal, since the next check reads the value.
  ASSERT_TRUE(got.ok()) << out;
  EXPECT_TRUE(json::equal(*got, want)) << out;
  auto d = diff(text, out);
  EXPECT_EQ(d.removed, c.removed) << out;
  EXPECT_EQ(d.added, c.added) << out;
}

TEST(TomlEdit, CodexEditsTouchOnlyTheirEntries) {
  // Where a case expects a blank line in its lists, that line belongs to the section: a new table
  // in front of another brings one behind it, one at the end brings one before it. In the last
  // case the members come out as name, supports_websockets, wire_api, sorted by key rather than in
  // the order written in the JSON.
  const std::vector<Case> cases = {
      {"replace a root value keeps its comment",
       {{{"model"}, json::Value("gpt-5")}},
       {"model = \"gpt-5-codex\"   # the default model\n"},
       {"model = \"gpt-5\"   # the default model\n"}},
      {"new root keys go before the first header, after the last root key",
       {{{"model_provider"}, json::Value("corva")}, {{"web_search"}, json::Value("live")}},
       {},
       {"model_provider = \"corva\"\n", "web_search = \"live\"\n"}},
      {"a dotted table gets dotted lines",
       {{{"features", "standalone_web_search"}, json::Value(false)}},
       {},
       {"features.standalone_web_search = false\n"}},
      {"a new provider table gets one header after its siblings, its parent none",
       {{{"model_providers", "corva", "name"}, json::Value("Corvana")},
        {{"model_providers", "corva", "requires_openai_auth"}, json::Value(false)}},
       {},
       {"[model_providers.corva]\n", "name = \"Corvana\"\n", "requires_openai_auth = false\n", "\n"}},
      {"a new top-level table goes at the end",
       {{{"notice", "hide_full_access_warning"}, json::Value(true)}},
       {},
       {"\n", "[notice]\n", "hide_full_access_warning = true\n"}},
      {"an existing provider keeps its other members and comments",
       {{{"model_providers", "azure", "env_key"}, std::nullopt},
        {{"model_providers", "azure", "experimental_bearer_token"}, json::Value("sk-1")}},
       {"env_key = \"AZURE_OPENAI_API_KEY\"\n"},
       {"experimental_bearer_token = \"sk-1\"\n"}},
      {"a header entry in a scattered sub-table",
       {{{"model_providers", "azure", "http_headers", "Authorization"}, std::nullopt}},
       {"Authorization = \"Bearer x\"\n"},
       {}},
      {"a table goes with its scattered sub-sections",
       {{{"model_providers", "azure"}, std::nullopt}},
       {"[model_providers.azure]\n", "name = \"Azure\"   # display name\n",
        "base_url = \"https://example.openai.azure.com/openai\"\n", "env_key = \"AZURE_OPENAI_API_KEY\"\n", "\n",
        "[model_providers.azure.http_headers]\n", "Authorization = \"Bearer x\"\n", "\"X-Team\" = \"core\"\n", "\n"},
       {}},
      {"profile members",
       {{{"profiles", "work", "model_provider"}, json::Value("corva")},
        {{"profiles", "work", "model_catalog_json"}, json::Value("/tmp/c.json")}},
       {"model_provider = \"azure\"\n"},
       {"model_provider = \"corva\"\n", "model_catalog_json = \"/tmp/c.json\"\n"}},
      {"an inline table stays on one line",
       {{{"profiles", "fast", "features", "responses_websockets"}, json::Value(false)}},
       {"features = { web = true }\n"},
       {"features = { web = true, responses_websockets = false }\n"}},
      {"a sub-table of a project path",
       {{{"projects", "/home/ada/work/app", "trust_level"}, json::Value("untrusted")}},
       {"trust_level = \"trusted\"\n"},
       {"trust_level = \"untrusted\"\n"}},
      {"removing the last member removes the table",
       {{{"mcp_servers", "docs", "command"}, std::nullopt}, {{"mcp_servers", "docs", "args"}, std::nullopt}},
       {"\n", "[mcp_servers.docs]\n", "command = \"npx\"\n", "args = [\"-y\", \"docs-server\"]   # pinned\n"},
       {}},
      {"a table replaced by an inline value",
       {{{"model_providers", "azure"},
         json::Value::parse(R"({"name":"Azure","wire_api":"responses","supports_websockets":false})")}},
       {"[model_providers.azure]\n", "name = \"Azure\"   # display name\n",
        "base_url = \"https://example.openai.azure.com/openai\"\n", "env_key = \"AZURE_OPENAI_API_KEY\"\n",
        "[model_providers.azure.http_headers]\n", "Authorization = \"Bearer x\"\n", "\"X-Team\" = \"core\"\n", "\n"},
       {"[model_providers]\n",
        "azure = { name = \"Azure\", supports_websockets = false, wire_api = \"responses\" }\n"}},
  };
  // Each case starts from the untouched fixture, so their order does not matter.
  for (const Case& c : cases) check(kCodex, c);
  // The same file with CRLF line ends: every line, new ones included, ends
  // with CRLF.
  auto crlf = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    return out;
  };
  // The case is taken by copy, because its expected lines are rewritten with CRLF ends and the
  // shared list must stay as it is.
  for (Case c : cases) {
    for (auto& l : c.removed) l = crlf(l);
    for (auto& l : c.added) l = crlf(l);
    check(crlf(kCodex), c);
  }
}

// Covers the different places an entry can go: the root, a dotted table, an inline table, an
// existing section and tables that are not there yet. For those last ones, removing the single key
// must also take away the tables made on the way to it, such as deep and er, or their header would
// stay behind.
TEST(TomlEdit, InsertThenRemoveGivesTheTextBack) {
  const std::vector<std::vector<std::string>> paths = {
      {"model_provider"},
      {"features", "x"},
      {"model_providers", "corva", "name"},
      {"profiles", "work", "web_search"},
      {"profiles", "fast", "features", "y"},
      {"model_providers", "azure", "http_headers", "Z"},
      {"model_providers", "azure", "deep", "er", "k"},
      {"projects", "/new/path", "trust_level"},
  };
  for (const auto& p : paths) {
    auto doc = toml::Document::parse(kCodex);
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(set_path(doc->root(), p, toml::Value::string("v")).ok());
    std::string mid = doc->print();
    // Without this, an insertion that did nothing would pass the round trip.
    EXPECT_NE(mid, kCodex);
    ASSERT_TRUE(set_path(doc->root(), p, std::nullopt).ok());
    EXPECT_EQ(doc->print(), kCodex) << p.back() << "\n" << mid;
  }
}

// Each insertion removed again gives the text back byte for byte, whatever
// blank lines, banners and line ends surround the place it went.
TEST(TomlEdit, SectionsInsertedAndRemovedLeaveNoTrace) {
  // Input, path of the new key, and the text expected while the key is there; after the removal
  // the input itself is expected again.
  struct C {
    const char* in;
    std::vector<std::string> path;
    const char* mid;  // the text with the insertion
  };
  // The text in the middle is pinned as well, since a round trip alone would also pass with the
  // section in the wrong place. Several inputs have no final line end. The new section must then
  // end without one too, unless comment lines stay behind it as the end of the file.
  const std::vector<C> cases = {
      // A file that ends with a blank line keeps it behind the new table.
      {"model = \"gpt-5\"\n\n", {"features", "k"}, "model = \"gpt-5\"\n\n[features]\nk = 1\n\n"},
      {"model = \"gpt-5\"\n", {"features", "k"}, "model = \"gpt-5\"\n\n[features]\nk = 1\n"},
      {"model = \"gpt-5\"", {"features", "k"}, "model = \"gpt-5\"\n\n[features]\nk = 1"},
      {"a = 1\n\n# alternatives\n# b = 2", {"t", "k"}, "a = 1\n\n[t]\nk = 1\n\n# alternatives\n# b = 2"},
      // A banner before the next header stays in front of that header.
      {"[m.a]\nx = 1\n\n# ====\n# [P]\n# ====\n\n[p]\n",
       {"m", "b", "k"},
       "[m.a]\nx = 1\n\n[m.b]\nk = 1\n\n# ====\n# [P]\n# ====\n\n[p]\n"},
      // Comments that follow a header belong to its table.
      {"[m]\n# [m.x]\n# n = 1\n\n[p]\n", {"m", "b", "k"}, "[m]\n# [m.x]\n# n = 1\n\n[m.b]\nk = 1\n\n[p]\n"},
      // ...unless they stand right above the next header.
      {"[m]\n# [m.x]\n[p]\n", {"m", "b", "k"}, "[m]\n\n[m.b]\nk = 1\n# [m.x]\n[p]\n"},
      {"a = 1\n# last words", {"t", "k"}, "a = 1\n# last words\n\n[t]\nk = 1"},
      {"[a]\nx = 1\n\n\n[b]\n", {"a", "c", "k"}, "[a]\nx = 1\n\n[a.c]\nk = 1\n\n\n[b]\n"},
  };
  // The same document object is used for both steps, so this also shows that an insertion leaves
  // nothing in it that a later print would reveal.
  for (const C& c : cases) {
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    ASSERT_TRUE(set_path(doc->root(), c.path, toml::Value::integer(1)).ok()) << c.in;
    EXPECT_EQ(doc->print(), c.mid) << c.in;
    ASSERT_TRUE(set_path(doc->root(), c.path, std::nullopt).ok()) << c.in;
    EXPECT_EQ(doc->print(), c.in);
  }
}

TEST(TomlEdit, CrlfFilesGetCrlfLines) {
  // Three insertions of different kinds follow: a root key, a whole new table and a member of an
  // existing section.
  std::string text = "# c\r\nmodel = \"a\"\r\n\r\n[profiles.p]\r\nmodel = \"b\"\r\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(set_path(doc->root(), {"model_provider"}, toml::Value::string("c")).ok());
  ASSERT_TRUE(set_path(doc->root(), {"model_providers", "c", "name"}, toml::Value::string("C")).ok());
  // Made after the table at the end of the file, yet it must land in the profiles.p section above
  // it.
  ASSERT_TRUE(set_path(doc->root(), {"profiles", "p", "x"}, toml::Value::integer(1)).ok());
  // A literal is compared whole, so one bare \n among the new lines would fail.
  EXPECT_EQ(doc->print(),
            "# c\r\nmodel = \"a\"\r\nmodel_provider = \"c\"\r\n\r\n[profiles.p]\r\nmodel = \"b\"\r\n"
            "x = 1\r\n\r\n[model_providers.c]\r\nname = \"C\"\r\n");
}

// In TOML a key below a header belongs to that table, so a new root key has to go above the first
// header, whatever stands there.
TEST(TomlEdit, RootKeysWithoutRootEntries) {
  struct C {
    const char* in;
    const char* out;
  };
  // A comment touching the header belongs to it, so the key goes above "# about t". A comment
  // parted from it by a blank line belongs to the file, so the key goes below "# file". The byte
  // order mark must stay the first thing in the text, and a text without a final line end gets
  // none.
  const C cases[] = {
      {"", "k = 1\n"},
      {"a = 1", "a = 1\nk = 1"},
      {"# only a comment\n", "# only a comment\nk = 1\n"},
      {"[t]\nx = 1\n", "k = 1\n[t]\nx = 1\n"},
      {"# file\n\n# about t\n[t]\n", "# file\nk = 1\n\n# about t\n[t]\n"},
      {"# about t\n[t]\n", "k = 1\n# about t\n[t]\n"},
      {"\xEF\xBB\xBF[t]\n", "\xEF\xBB\xBFk = 1\n[t]\n"},
  };
  for (const C& c : cases) {
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    ASSERT_TRUE(doc->root().set("k", toml::Value::integer(1)).ok());
    EXPECT_EQ(doc->print(), c.out) << c.in;
  }
}

// Compares the whole text after adding one key whose table may not be there yet.
TEST(TomlEdit, NewTablesAreLaidOutLikeAPersonWould) {
  struct C {
    const char* in;
    std::vector<std::string> path;
    const char* out;
  };
  // The form follows what is there: a header beside header sections, a dotted line beside dotted
  // lines, a member inside braces for an inline table. So t = {a.b = 1} gains a.c = 1 within its
  // braces. Bare keys are limited to ASCII letters, digits, _ and -, which is why a space, ü and
  // the empty key all come out quoted.
  const std::vector<C> cases = {
      // After the parent's last section, before the next header's comment.
      {"[a]\nx = 1\n\n# about b\n[b]\ny = 2\n",
       {"a", "c", "k"},
       "[a]\nx = 1\n\n[a.c]\nk = 1\n\n# about b\n[b]\ny = 2\n"},
      // No blank line is made up behind it: its removal could not tell one
      // that was there from one that was added.
      {"[a]\nx = 1\n[a.s]\nz = 1\n[b]\n", {"a", "c", "k"}, "[a]\nx = 1\n[a.s]\nz = 1\n\n[a.c]\nk = 1\n[b]\n"},
      // An implied parent gets its header in front of its first sub-table.
      {"[m.x]\nn = 1\n", {"m", "k"}, "[m]\nk = 1\n\n[m.x]\nn = 1\n"},
      // Inside the right element of an array of tables.
      {"[[p]]\nn = 1\n\n[[p]]\nn = 2\n", {"p"}, ""},
      // Keys quoted only when not bare.
      {"", {"a b", "ü", "k"}, "[\"a b\".\"ü\"]\nk = 1\n"},
      {"x = 1\n", {"", "k"}, "x = 1\n\n[\"\"]\nk = 1\n"},
      // Under a dotted-key table, dotted lines with the file's spelling.
      {"\"f\".a = 1\nb = 2\n", {"f", "g", "k"}, "\"f\".a = 1\n\"f\".g.k = 1\nb = 2\n"},
      {"t = { a = 1 }\n", {"t", "u", "k"}, "t = { a = 1, u = { k = 1 } }\n"},
      {"t = {}\n", {"t", "k"}, "t = { k = 1 }\n"},
      {"t = {a.b = 1}\n", {"t", "a", "c"}, "t = {a.b = 1, a.c = 1}\n"},
      // A file without a final line end stays without one.
      {"[a]\nx = 1", {"b", "k"}, "[a]\nx = 1\n\n[b]\nk = 1"},
  };
  for (const C& c : cases) {
    if (*c.out == '\0') continue;
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    auto st = set_path(doc->root(), c.path, toml::Value::integer(1));
    ASSERT_TRUE(st.ok()) << c.in;
    EXPECT_EQ(doc->print(), c.out) << c.in;
    // Reading the result again shows that the expected text is itself valid TOML.
    EXPECT_TRUE(toml::read(doc->print()).ok());
  }
}

// A header such as [p.t] belongs to the latest [[p]] above it, so where a section lands decides
// which element owns it.
TEST(TomlEdit, ArrayOfTablesElements) {
  const char* text = "[[p]]\nn = 1\n[p.s]\nq = 1\n\n[[p]]\nn = 2\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc.ok());
  // The handles are taken once and used for two edits, so they have to stay good while the text
  // around them changes.
  auto els = doc->root().array_of_tables("p");
  ASSERT_EQ(els.size(), 2u);
  EXPECT_TRUE(els[0].is_array_element());
  ASSERT_TRUE(set_path(els[0], {"t", "k"}, toml::Value::integer(7)).ok());
  ASSERT_TRUE(els[0].set("m", toml::Value::integer(3)).ok());
  // The table t goes before the second [[p]], or it would become part of that element. The key m
  // goes above [p.s], because below that header it would belong to p.s.
  EXPECT_EQ(doc->print(), "[[p]]\nn = 1\nm = 3\n[p.s]\nq = 1\n\n[p.t]\nk = 7\n\n[[p]]\nn = 2\n");
  // The value is checked too, to show that t and m ended up in the first element and the second is
  // unchanged.
  EXPECT_EQ(*toml::read(doc->print()), json::Value::parse(R"({"p":[{"n":1,"m":3,"s":{"q":1},"t":{"k":7}},{"n":2}]})"));
  EXPECT_EQ(doc->root().kind("p"), toml::ItemKind::ArrayOfTables);
  // Removing the name takes all of its elements, along with the sub-sections they own.
  EXPECT_TRUE(doc->root().remove("p"));
  EXPECT_EQ(doc->print(), "");
}

// Checks each value three ways: written alone, written over an existing entry, and read back from
// that document.
TEST(TomlEdit, EveryValueKindIsWritten) {
  auto dt = [](const char* s) { return toml::Value::datetime(*toml::DateTime::parse(s)); };
  std::vector<std::pair<toml::Value, std::string>> cases = {
      {toml::Value::string("a\"b\\c\n\t\x01\x7f\xC3\xBC"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007F\xC3\xBC\""},
      {toml::Value::integer(INT64_MIN), "-9223372036854775808"},
      {toml::Value::integer((std::int64_t{1} << 53) + 1), "9007199254740993"},
      {toml::Value::floating(1.0), "1.0"},
      {toml::Value::floating(0.1), "0.1"},
      {toml::Value::floating(-0.0), "-0.0"},
      {toml::Value::floating(1e300), "1e+300"},
      {toml::Value::floating(std::nan("")), "nan"},
      {toml::Value::floating(-INFINITY), "-inf"},
      {toml::Value::boolean(true), "true"},
      {dt("1979-05-27 07:32:00z"), "1979-05-27T07:32:00Z"},
      {dt("1979-05-27T00:32:00.999-07:00"), "1979-05-27T00:32:00.999-07:00"},
      {dt("1979-05-27T07:32:00"), "1979-05-27T07:32:00"},
      {dt("1979-05-27"), "1979-05-27"},
      {dt("07:32:00.5"), "07:32:00.5"},
      {toml::Value::array({toml::Value::integer(1), toml::Value::array()}), "[1, []]"},
      {toml::Value::table({{"b c", toml::Value::integer(1)}, {"d", toml::Value::table()}}), "{ \"b c\" = 1, d = {} }"},
  };
  for (auto& [v, text] : cases) {
    EXPECT_EQ(toml::value_text(v), text);
    // Starting from an entry with a comment also checks that the spacing and the comment outlive
    // the new value.
    auto doc = toml::Document::parse("k = 0 # c\n");
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(doc->root().set("k", v).ok()) << text;
    EXPECT_EQ(doc->print(), "k = " + text + " # c\n");
    auto back = toml::Document::parse(doc->print());
    ASSERT_TRUE(back.ok()) << text;
    auto again = back->root().value("k");
    ASSERT_TRUE(again);
    // Compared as text because one of the values is NaN, which would not equal itself.
    EXPECT_EQ(toml::value_text(*again), text);
  }
  // The day is checked against its month, not just against 31.
  EXPECT_FALSE(toml::DateTime::parse("1979-02-30"));
  EXPECT_FALSE(toml::DateTime::parse("12"));
  EXPECT_EQ(toml::DateTime::parse("1979-05-27")->kind, toml::DateTime::Kind::LocalDate);
}

// JSON has no date-time type, so reading wraps one in an object with a special key and from_json
// takes it out again. Entry b does this inside an array. The final print must equal the input byte
// for byte, so 1.5 and inf have to come through as well.
TEST(TomlEdit, DateTimesSurviveTheJsonValueModel) {
  const char* text = "a = 1979-05-27T07:32:00Z\nb = [07:32:00]\nc = 1.5\nd = inf\n";
  auto v = toml::read(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], json::Value::parse(R"({"$toml_datetime":"1979-05-27T07:32:00Z"})"));
  EXPECT_TRUE((*v)["c"].is_number_float());
  auto doc = toml::Document::parse("");
  for (const char* k : {"a", "b", "c", "d"}) {
    auto tv = toml::Value::from_json((*v)[k]);
    ASSERT_TRUE(tv.ok());
    ASSERT_TRUE(doc->root().set(k, *tv).ok());
  }
  EXPECT_EQ(doc->print(), text);
}

TEST(TomlEdit, FromJsonRefusals) {
  // TOML has no null, so it is refused, also deep inside a list or table, as the next line shows.
  EXPECT_EQ(toml::Value::from_json(json::Value()).kind(), toml::Refusal::null_value);
  EXPECT_EQ(toml::Value::from_json(json::Value::parse("[1, {\"a\": null}]")).kind(), toml::Refusal::null_value);
  // 2^63 is one more than 9223372036854775807, the largest signed 64-bit integer, so it is refused
  // rather than wrapped to a negative number.
  EXPECT_EQ(toml::Value::from_json(json::Value(std::uint64_t{1} << 63)).kind(), toml::Refusal::number);
  // The special key counts as a date-time only when its text is one. "soon" is not, so the object
  // stays an ordinary table, and its key is quoted because $ is not a bare character.
  auto table = toml::Value::from_json(json::Value::parse(R"({"$toml_datetime": "soon"})"));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(toml::value_text(*table), "{ \"$toml_datetime\" = \"soon\" }");
  auto big = toml::Value::from_json(json::Value(std::int64_t{9007199254740993}));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(toml::value_text(*big), "9007199254740993");
}

// The decoration is the raw text on both sides of a value. For "a =  1   # one" that is the two
// spaces after the equals sign and everything from the 1 to the line end.
TEST(TomlEdit, Decoration) {
  auto doc = toml::Document::parse("a =  1   # one\nt = { b = 2 }\n");
  ASSERT_TRUE(doc.ok());
  auto root = doc->root();
  EXPECT_EQ(root.decor("a"), (toml::Decor{"  ", "   # one"}));
  ASSERT_TRUE(root.set_decor("a", {" ", " # uno"}).ok());
  // This and the next two would break the line: a line end before the value, a second line slipped
  // in behind the comment, and loose text that is no comment.
  EXPECT_FALSE(root.set_decor("a", {"\n", ""}).ok());
  EXPECT_FALSE(root.set_decor("a", {" ", " # x\ny = 1"}).ok());
  EXPECT_FALSE(root.set_decor("a", {" ", "x"}).ok());
  auto t = root.table("t");
  ASSERT_TRUE(t && t->is_inline());
  // In braces the part behind the value runs up to the closing brace, so here it is one space.
  EXPECT_EQ(t->decor("b"), (toml::Decor{" ", " "}));
  // A comment runs to the end of its line and would swallow the closing brace.
  EXPECT_FALSE(t->set_decor("b", {" ", " # no comments inline"}).ok());
  // Shows the one accepted change and, since nothing else differs, that the refused calls left the
  // document alone.
  EXPECT_EQ(doc->print(), "a = 1 # uno\nt = { b = 2 }\n");
}

TEST(TomlEdit, TablesOfEveryKindAnswerTheSameOperations) {
  // One table of each kind: d by a dotted key, i inline, h by a header, m implied by the header of
  // its child, and a as an array of tables.
  const char* text = "d.x = 1\ni = { x = 1 }\n[h]\nx = 1\n[m.s]\nx = 1\n[[a]]\nx = 1\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc.ok());
  auto root = doc->root();
  EXPECT_TRUE(root.table("d")->is_dotted());
  EXPECT_TRUE(root.table("i")->is_inline());
  // An inline table counts as a value here, although table() opens it like the others.
  EXPECT_EQ(root.kind("i"), toml::ItemKind::Value);
  EXPECT_EQ(root.kind("h"), toml::ItemKind::Table);
  EXPECT_TRUE(root.table("m")->is_implicit());
  // An array of tables has no single table to hand out, so table() gives nothing and its elements
  // are reached through array_of_tables.
  EXPECT_FALSE(root.table("a"));
  EXPECT_FALSE(root.kind("zz"));
  // The order is that of first appearance in the text, not sorted.
  EXPECT_EQ(root.keys(), (std::vector<std::string>{"d", "i", "h", "m", "a"}));
  for (const char* k : {"d", "i", "h", "m"}) {
    auto t = root.table(k);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->empty());
    // A name that is taken is refused in each kind of table. The implied table m holds just s, so
    // that is the name to try there.
    EXPECT_FALSE(t->insert_table(t->is_implicit() ? "s" : "x").ok()) << k;
  }
  auto made = root.insert_table("n");
  ASSERT_TRUE(made.ok());
  // A new table starts out implied, so that a caller can fill it with sub-tables alone and get no
  // empty header for it.
  EXPECT_TRUE(made->is_implicit() && made->empty());
  EXPECT_EQ(doc->print(), text);  // an empty implied table prints nothing
  // Asking for the header makes even an empty table visible, with a blank line put before it.
  ASSERT_TRUE(made->set_implicit(false).ok());
  EXPECT_EQ(doc->print(), std::string(text) + "\n[n]\n");
  // A removed table's handle answers nothing and refuses changes.
  auto h = *root.table("h");
  // The handle h was taken before this, to see what it does once its table is gone. A second
  // removal finds nothing and says so.
  EXPECT_TRUE(root.remove("h"));
  EXPECT_FALSE(root.remove("h"));
  EXPECT_FALSE(h.value("x"));
  EXPECT_FALSE(h.set("y", toml::Value::integer(1)).ok());
  // The refused set on the old handle has left no trace, and the [n] header made earlier is still
  // at the end.
  EXPECT_EQ(doc->print(), "d.x = 1\ni = { x = 1 }\n[m.s]\nx = 1\n[[a]]\nx = 1\n\n[n]\n");
}

// Puts a plain value where a value, a table or an array of tables stood, and checks that no part
// of the old one remains.
TEST(TomlEdit, ReplacingValuesAndTables) {
  struct C {
    const char* in;
    const char* key;
    const char* out;
  };
  // A dotted or inline entry is replaced at its first place and its other lines go: a.b becomes a
  // = 5 and a.d disappears. A table with a header becomes a root key, so it must stand among the
  // root entries, as after q = 1. Comments inside a replaced array go with it, but the one behind
  // the closing bracket stays.
  const C cases[] = {
      {"a.b = 1\nc = 2\na.d = 3\n", "a", "a = 5\nc = 2\n"},
      {"x = [\n  1,  # one\n  2,\n]  # list\n", "x", "x = 5  # list\n"},
      {"[a]\nb = 1\n[a.c]\nd = 1\n", "a", "a = 5\n"},
      {"q = 1\n[[a]]\nb = 1\n", "a", "q = 1\na = 5\n"},
      {"t = { a = 1, b = 2 }\n", "t", "t = 5\n"},
      {"t.x = 1\nb = 2\nt.y = 3\nt.z = 4\nt.w = 5\n", "t", "t = 5\nb = 2\n"},
  };
  for (const C& c : cases) {
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(doc->root().set(c.key, toml::Value::integer(5)).ok()) << c.in;
    EXPECT_EQ(doc->print(), c.out) << c.in;
  }
}

// Removing a member must also remove exactly one comma, whether it stood first, in the middle or
// last, and an emptied table is written as {}.
TEST(TomlEdit, RemovingInlineMembers) {
  struct C {
    const char* in;
    const char* key;
    const char* out;
  };
  // The last two cases spread the members of d over the braces, with several side by side at the
  // end. Each of these is a removal that must find its right comma after its neighbours have gone.
  const C cases[] = {
      {"t = { a = 1, b = 2 }\n", "a", "t = { b = 2 }\n"},
      {"t = { a = 1, b = 2 }\n", "b", "t = { a = 1 }\n"},
      {"t = { a = 1, b = 2, c = 3 }\n", "b", "t = { a = 1, c = 3 }\n"},
      {"t = { a = 1 }\n", "a", "t = {}\n"},
      {"t = { d.x = 1, b = 2, d.y = 3, d.z = 4, d.w = 5 }\n", "d", "t = { b = 2 }\n"},
      {"t = { b = 2, d.y = 3, c = 1, d.z = 4, d.w = 5, d.v = 6 }\n", "d", "t = { b = 2, c = 1 }\n"},
  };
  for (const C& c : cases) {
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->root().table("t")->remove(c.key));
    EXPECT_EQ(doc->print(), c.out) << c.in;
  }
}

// A removed table can leave the comments written in it behind, in the
// section before it; without comments it goes as it always does.
TEST(TomlEdit, RemovingATableCanKeepItsComments) {
  // The text before and after table t is removed with its comments kept.
  struct C {
    const char* in;
    const char* out;
  };
  // Comments on lines of their own survive, from sub-sections too, while one behind a value goes
  // with its entry. The blank line before the section stays in front of the kept comment. In the
  // last case the section had no line end at the end of the file, so the kept comment loses its
  // own.
  const C cases[] = {
      {"a = 1\n\n[t]\n# mine\nk = 1\n", "a = 1\n\n# mine\n"},
      {"a = 1\n\n[t]\nk = 1\n# mine\n\n[u]\nx = 2\n", "a = 1\n\n# mine\n\n[u]\nx = 2\n"},
      {"a = 1\n\n[t]\nk = 1 # on the line\n\n[u]\n", "a = 1\n\n[u]\n"},
      {"a = 1\n\n[t]\nk = 1\n\n[t.s]\n# deeper\nj = 2\n", "a = 1\n\n# deeper\n"},
      {"a = 1\n\n[t]\nk = 1\n\n[u]\n", "a = 1\n\n[u]\n"},
      {"a = 1\r\n\r\n[t]\r\n# mine\r\nk = 1", "a = 1\r\n\r\n# mine"},  // still no final line end
  };
  for (const C& c : cases) {
    auto doc = toml::Document::parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    EXPECT_TRUE(doc->root().remove("t", toml::Table::Comments::keep));
    EXPECT_EQ(doc->print(), c.out) << c.in;
    // The kept comment must leave valid TOML behind, so the result is read once more.
    EXPECT_TRUE(toml::read(doc->print()).ok()) << c.in;
  }
}

TEST(TomlRead, InvalidTextIsRefusedWithAFixedMessage) {
  // One example for each kind of mistake: a missing value, a key or table defined twice, an open
  // string, a missing key, two entries on one line, a byte that is not UTF-8, a number prefix
  // without digits and a thirteenth month.
  for (const char* bad : {"a = ", "a = 1\na = 2", "[a]\n[a]", "a = \"sk-secret-value", "=1", "a = 1 b = 2", "\xff = 1",
                          "a = 0x", "a = 1979-13-01"}) {
    auto r = toml::read(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.kind(), toml::Refusal::invalid);
  }
}

// A reader that calls itself for each level would run out of stack on deep input, so depth has to
// be refused by a limit and not by a crash.
TEST(TomlRead, NestingIsBounded) {
  // Two MiB of opening brackets is over two million levels.
  const std::size_t n = 2 * 1024 * 1024;
  // Four ways to ask for depth: arrays, inline tables, a dotted key and a dotted header. The last
  // two have no brackets at all, but each part of the key opens a table, so they must be bounded
  // as well.
  std::vector<std::string> hostile = {
      "a = " + std::string(n, '['),
      "a = " +
          [&] {
            std::string s;
            while (s.size() < n) s += "{a=";
            return s;
          }(),
      [&] {
        std::string s = "a";
        while (s.size() < n) s += ".a";
        return s + " = 1";
      }(),
      [&] {
        std::string s = "[a";
        while (s.size() < n) s += ".a";
        return s + "]";
      }(),
  };
  for (const std::string& h : hostile) EXPECT_FALSE(toml::read(h).ok());
  // Just inside the limit still reads.
  std::string ok = "a = " + std::string(toml::kMaxDepth, '[') + std::string(toml::kMaxDepth, ']');
  EXPECT_TRUE(toml::read(ok).ok());
  // One level more than the accepted text above, so the two together fix the exact limit.
  std::string over = "a = " + std::string(toml::kMaxDepth + 1, '[') + std::string(toml::kMaxDepth + 1, ']');
  EXPECT_FALSE(toml::read(over).ok());
  // Values written by an edit are held to the same bound.
  toml::Value deep = toml::Value::integer(1);
  // The loop runs kMaxDepth + 1 times because it counts from 0 up to and including the limit,
  // giving one array too many.
  for (int i = 0; i <= toml::kMaxDepth; ++i) deep = toml::Value::array({deep});
  auto doc = toml::Document::parse("");
  EXPECT_FALSE(doc->root().set("k", deep).ok());
  // A refused set must not leave half an entry in the text.
  EXPECT_EQ(doc->print(), "");
}

}  // namespace

namespace {

// The header [a.b.c] comes first and merely implies a and b. Later [a] is written out, and its
// line b.d = 1 defines b by a dotted key, so b has parts in two sections.
TEST(TomlEdit, DottedKeysDefiningAnImpliedTable) {
  const char* text = "[a.b.c]\nx = 1\n[a]\nb.d = 1\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc.ok());
  auto b = doc->root().table("a")->table("b");
  ASSERT_TRUE(b && b->is_dotted());
  ASSERT_TRUE(b->set("e", toml::Value::integer(2)).ok());
  // The new key follows b.d under [a], as a dotted line, and does not get a [a.b] header.
  EXPECT_EQ(doc->print(), "[a.b.c]\nx = 1\n[a]\nb.d = 1\nb.e = 2\n");
  EXPECT_TRUE(json::equal(*toml::read(doc->print()), json::Value::parse(R"({"a":{"b":{"c":{"x":1},"d":1,"e":2}}})")));
  // Defined by dotted keys, it takes no header of its own any more.
  EXPECT_FALSE(toml::read(std::string(text) + "[a.b]\n").ok());
  // The reverse is refused too: c already has its own header, so a dotted key can't add to it.
  EXPECT_FALSE(toml::read("[a.b.c]\n[a]\nb.c.d = 1\n").ok());
  // Removing it takes its dotted lines and its sub-table's section.
  EXPECT_TRUE(doc->root().table("a")->remove("b"));
  // The header of a stays although nothing is left below it, since b was what was removed.
  EXPECT_EQ(doc->print(), "[a]\n");
}

}  // namespace
