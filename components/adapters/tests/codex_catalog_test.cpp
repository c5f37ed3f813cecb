/*
 * Checks how a Codex model catalog is built from a base list, the chosen model and a whitelist
 * typed as text. whitelist() splits the text into names, unprefixed_model() and is_gpt() classify
 * a name, and prepare_with_whitelist() returns the finished catalog as JSON text. Whitelisted
 * names that are neither GPT models nor already in the list are appended as entries marked
 * ortavi_custom_model, and that mark lets a later run drop and rebuild them. A whitelist error is
 * reported before an error in the list.
 */
#include "ortavi_adapters/codex_catalog.hpp"

#include <gtest/gtest.h>

#include "ortavi_platform/digest.hpp"

namespace ortavi_adapters::codex_catalog {
namespace {

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

// Slugs run from gpt-5.0 to gpt-5.11 and fill indexes 0 to 11, so the first appended entry lands
// at index 12.
json::Value twelve_models() {
  json::Value list = {{"models", json::Value::array()}};
  for (int i = 0; i < 12; ++i) list["models"].push_back({{"slug", "gpt-5." + std::to_string(i)}});
  return list;
}

TEST(CodexCatalogWhitelist, LinesAndLimits) {
  EXPECT_TRUE(whitelist("").value().empty());
  // The bytes E3 80 80 are the ideographic space U+3000. It is trimmed like ASCII whitespace, so a
  // line holding only that counts as blank.
  EXPECT_TRUE(whitelist(" \n\t\r\n\xE3\x80\x80\n").value().empty());
  // Each line is trimmed, including the carriage return, blank lines are skipped, and a repeated
  // name keeps its first position: five lines give m1 and m2.
  EXPECT_EQ(whitelist("  m1 \r\nm2\nm1\n\nm1").value(), (std::vector<std::string>{"m1", "m2"}));

  // The length limit is inclusive: 200 bytes pass here and 201 fail below.
  EXPECT_TRUE(whitelist(std::string(200, 'a')).ok());
  struct Bad {
    std::string text;
    std::string message;
  };
  const std::string per_line = "白名单每行填写一个完整模型名称，不能包含空白，最多 200 字节。";
  // The literals are split after each hex escape because "\x011" would be read as one longer
  // escape. The cases cover an inner space, a control byte, U+0085 and the no-break space U+00A0;
  // the last puts the bad name on line two to show that one bad line refuses the whole text.
  for (const Bad& bad : {Bad{std::string(201, 'a'), per_line}, Bad{"m 1", per_line},
                         Bad{"m\x01"
                             "1",
                             per_line},
                         Bad{"m\xC2\x85"
                             "1",
                             per_line},
                         Bad{"ok\nm\xC2\xA0"
                             "1",
                             per_line}}) {
    auto r = whitelist(bad.text);
    ASSERT_FALSE(r.ok()) << bad.text;
    EXPECT_EQ(r.error().code, "INPUT_INVALID");
    EXPECT_EQ(r.error().message, bad.message);
  }

  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "m" + std::to_string(i) + "\n";
  hundred_one = hundred + "m100";
  // The limit counts distinct names, not lines. Here 102 lines hold m0 to m99 plus m0 and m1
  // again, which gives 100; adding m100 instead makes 101 and fails.
  EXPECT_EQ(whitelist(hundred + "m0\nm1").value().size(), 100u);
  auto over = whitelist(hundred_one);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "模型白名单最多 100 项。");
}

TEST(CodexCatalogNames, PrefixAndGpt) {
  struct Case {
    const char* name;
    const char* bare;
    bool gpt;
  };
  // A prefix is dropped only if the name has a single slash and the part before it is non-empty
  // and made of letters, digits, "_" or "-". So "a.b/m1", "/m1" and "x/y/z" stay whole, while
  // "acme/" becomes empty. is_gpt() judges what remains: "gpt-4/mini" loses "gpt-4" and is no GPT
  // model, "gpt-" lacks a version, and upper case does not match.
  for (const Case& c :
       {Case{"acme/m1", "m1", false}, Case{"a.b/m1", "a.b/m1", false}, Case{"/m1", "/m1", false},
        Case{"x/y/z", "x/y/z", false}, Case{"m1", "m1", false}, Case{"acme/", "", false}, Case{"gpt-5", "gpt-5", true},
        Case{"acme/gpt-5", "gpt-5", true}, Case{"A_c-1/gpt-5.1", "gpt-5.1", true}, Case{"gpt-", "gpt-", false},
        Case{"gpt-4/mini", "mini", false}, Case{"a.b/gpt-5", "a.b/gpt-5", false}, Case{"GPT-5", "GPT-5", false}}) {
    EXPECT_EQ(unprefixed_model(c.name), c.bare) << c.name;
    EXPECT_EQ(is_gpt(c.name), c.gpt) << c.name;
  }
}

TEST(CodexCatalog, MatchesHandWrittenCatalog) {
  // The flag is true on input and must come out false, also for an entry that came with the list.
  const json::Value list = parse(R"({"etag":"x","models":[{"slug":"gpt-5","use_responses_lite":true}]})");
  auto first = prepare_with_whitelist(list, "acme/m1", "acme/m1\n");
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Compared as text, so two-space indentation, alphabetical member order and the missing final
  // newline are all part of the contract. The custom entry is at index 1, hence priority 1001; the
  // listed entry gets no priority.
  const std::string expected = R"({
  "etag": "x",
  "models": [
    {
      "slug": "gpt-5",
      "use_responses_lite": false
    },
    {
      "additional_speed_tiers": [],
      "apply_patch_tool_type": null,
      "base_instructions": "You are Codex, a coding assistant. Help the user complete their task in the shared workspace. Use the available tools when needed, follow their schemas, and report results accurately.",
      "default_reasoning_level": "none",
      "default_reasoning_summary": "none",
      "description": "acme/m1",
      "display_name": "acme/m1",
      "experimental_supported_tools": [],
      "input_modalities": [
        "text"
      ],
      "ortavi_custom_model": true,
      "priority": 1001,
      "service_tiers": [],
      "shell_type": "unified_exec",
      "slug": "acme/m1",
      "support_verbosity": false,
      "supported_in_api": true,
      "supported_reasoning_levels": [
        {
          "description": "Provider default; no extended reasoning",
          "effort": "none"
        }
      ],
      "supports_search_tool": false,
      "truncation_policy": {
        "limit": 10000,
        "mode": "tokens"
      },
      "use_responses_lite": false,
      "visibility": "list"
    }
  ]
})";
  EXPECT_EQ(*first, expected);
  // The length is measured on the expected literal, so changing the instructions in both the code
  // and this literal still fails here.
  EXPECT_EQ(parse(expected)["models"][1]["base_instructions"].get<std::string>().size(), 183u);

  auto second = prepare_with_whitelist(list, "acme/m1", "acme/m1\n");
  ASSERT_TRUE(second.ok());
  // Equal input must give equal bytes, so that a digest of the catalog can show whether it
  // changed.
  EXPECT_EQ(ortavi_platform::digest::sha256_hex(*first), ortavi_platform::digest::sha256_hex(*second));
  // The input is only read.
  EXPECT_TRUE(list["models"][0]["use_responses_lite"].get<bool>());
}

TEST(CodexCatalog, PrioritiesFollowTheFinalIndex) {
  // The three GPT names in the whitelist add nothing, even gpt-5 and acme/gpt-5, which the list
  // does not contain. Only m1 and m2 are appended, at indexes 12 and 13, and priority is 1000 plus
  // the index.
  auto out = prepare_with_whitelist(twelve_models(), "gpt-5", "m1\nm2\ngpt-5\nacme/gpt-5\ngpt-5.3");
  ASSERT_TRUE(out.ok()) << out.error().display();
  auto models = parse(*out)["models"];
  ASSERT_EQ(models.size(), 14u);
  EXPECT_EQ(models[12]["slug"], "m1");
  EXPECT_EQ(models[12]["priority"], 1012);
  EXPECT_EQ(models[13]["slug"], "m2");
  EXPECT_EQ(models[13]["priority"], 1013);
}

TEST(CodexCatalog, EntriesAgainstTheList) {
  json::Value list = parse(R"({"models":[{"slug":"acme-m1"},{"slug":"m2"}]})");
  // gpt- and gpt-4/mini are not GPT models; a.b/gpt-5 keeps its prefix; a
  // name equal to a slug is not added again, a prefixed form of it is.
  auto out = prepare_with_whitelist(list, "acme-m1-fast", "gpt-\ngpt-4/mini\na.b/gpt-5\nm2\nx/m2");
  ASSERT_TRUE(out.ok()) << out.error().display();
  std::vector<std::string> slugs;
  // The parsed catalog needs a name of its own: looping over a member of the temporary could leave
  // the loop holding a reference into a destroyed value.
  const json::Value catalog = parse(*out);
  for (const auto& m : catalog["models"]) slugs.push_back(m["slug"].get<std::string>());
  // The chosen model acme-m1-fast is accepted because it begins with the slug acme-m1, but it gets
  // no entry, since only whitelist names are appended.
  EXPECT_EQ(slugs, (std::vector<std::string>{"acme-m1", "m2", "gpt-", "gpt-4/mini", "a.b/gpt-5", "x/m2"}));
}

TEST(CodexCatalog, RebuildReplacesOwnEntriesOnly) {
  auto built = prepare_with_whitelist(twelve_models(), "old", "old");
  ASSERT_TRUE(built.ok());
  json::Value again = parse(*built);
  // The mark here is the string "true", not the boolean, so the entry does not count as generated
  // and must survive the rebuild.
  again["models"].push_back({{"slug", "kept"}, {"ortavi_custom_model", "true"}});
  auto rebuilt = prepare_with_whitelist(again, "new", "new");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  auto models = parse(*rebuilt)["models"];
  // The generated "old" is dropped first, leaving twelve listed models and "kept"; "new" then
  // takes index 13 and priority 1013.
  ASSERT_EQ(models.size(), 14u);
  EXPECT_EQ(models[12]["slug"], "kept");
  EXPECT_EQ(models[13]["slug"], "new");
  EXPECT_EQ(models[13]["priority"], 1013);
  // Feeding a catalog back in with the same whitelist must reproduce it exactly, otherwise entries
  // would pile up or shift on repeated runs.
  EXPECT_EQ(prepare_with_whitelist(parse(*rebuilt), "new", "new").value(), *rebuilt);
}

TEST(CodexCatalog, ModelAcceptance) {
  json::Value list = parse(R"({"models":[{"slug":"acme-m1"}]})");
  // With an empty whitelist, a model passes if it is a GPT name or if its unprefixed name begins
  // with a listed slug. "corp/acme-m1x" becomes "acme-m1x", which begins with "acme-m1".
  for (const char* model : {"gpt-5", "vendor/gpt-5", "acme-m1", "acme-m1-fast", "corp/acme-m1x"}) {
    EXPECT_TRUE(prepare_with_whitelist(list, model, "").ok()) << model;
  }
  EXPECT_TRUE(prepare_with_whitelist(list, "deepseek-v4", "deepseek-v4").ok());
  // "acme" is shorter than the slug, so the match works in one direction only. "a.b/acme-m1" keeps
  // its dotted prefix and so does not begin with the slug; "deepseek-v4" passed above only through
  // the whitelist.
  for (const char* model : {"deepseek-v4", "acme", "a.b/acme-m1"}) {
    auto r = prepare_with_whitelist(list, model, "");
    ASSERT_FALSE(r.ok()) << model;
    EXPECT_EQ(r.error().code, "CODEX_MODEL_UNKNOWN");
    EXPECT_TRUE(r.error().retryable);
  }
}

TEST(CodexCatalog, BadListsAndTheOrderOfErrors) {
  // The list must be an object with a non-empty models array of objects, each with a non-empty
  // string slug. The case with only a generated entry fails like the empty array, because such
  // entries do not count as a base.
  for (const char* text : {R"({})", R"({"models":{}})", R"({"models":[]})", R"({"models":[{"slug":""}]})",
                           R"({"models":[{"slug":1}]})", R"({"models":[{"name":"x"}]})", R"({"models":["gpt-5"]})",
                           R"({"models":[{"slug":"m","ortavi_custom_model":true}]})", R"([])"}) {
    auto r = prepare_with_whitelist(parse(text), "gpt-5", "m1");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, "CODEX_CATALOG_INVALID") << text;
    EXPECT_EQ(r.error().message, "Codex 模型定义无效，原配置未修改。");
  }
  // Both inputs are bad here: the list has no models and "a b" contains a space. The whitelist
  // error must win.
  auto whitelist_first = prepare_with_whitelist(parse("{}"), "gpt-5", "a b");
  ASSERT_FALSE(whitelist_first.ok());
  EXPECT_EQ(whitelist_first.error().code, "INPUT_INVALID");
}

}  // namespace
}  // namespace ortavi_adapters::codex_catalog
