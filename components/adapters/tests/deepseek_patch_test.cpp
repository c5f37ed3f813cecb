/*
 * Tests the patch for two Harness YAML files, chosen by a boolean: the credentials store, which is
 * a mapping, and the patch file, a sequence of records. Paths in the patch file begin with a
 * record's id, not its index, so they still resolve when records move. Each patch returns new text
 * plus field changes, and edit() applies such changes forwards or, with its last argument true,
 * backwards. Layouts that cannot be edited with certainty are refused with one shared error code,
 * and comments and untouched lines must survive.
 */
#include "ortavi_adapters/deepseek_patch.hpp"

#include <gtest/gtest.h>

#include "site_patch_test_support.hpp"

namespace ortavi_adapters::deepseek {
namespace {

using patches::Path;
using testing::origin;
using testing::patched_and_checked;

testing::Patcher credentials(std::string key = "sk-relay") {
  return [=](const std::string& text) { return patch(text, true, key, "deepseek-v4"); };
}
testing::Patcher patch_file(std::string model = "deepseek-v4") {
  return [=](const std::string& text) { return patch(text, false, "sk-relay", model); };
}

json::Value yaml_data(const std::string& text) { return deepseek::data(text).value(); }

// ASSERT_FALSE ends only this helper, not the calling test, so a loop goes on to its next case; it
// also keeps error() from being read on a success. The text in "what" tells the cases apart in the
// output.
void expect_refused(const ortavi_platform::Result<patches::Patched>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().code, "HARNESS_CONFIG_UNSUPPORTED") << what;
  EXPECT_EQ(r.error().message, "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。");
}

TEST(HarnessCredentialsPatch, FromAnEmptyStore) {
  auto out = patched_and_checked(credentials(), "{}", "yaml");
  // The missing version is added along with the key, and the key's path goes through refs, so
  // undoing it leaves other references in place.
  EXPECT_EQ(testing::paths(out.changes), (std::vector<Path>{{"version"}, {"refs", "ORTAVI_DEEPSEEK_API_KEY"}}));
  EXPECT_EQ(yaml_data(out.text), (json::Value{{"version", 1}, {"refs", {{"ORTAVI_DEEPSEEK_API_KEY", "sk-relay"}}}}));
}

TEST(HarnessCredentialsPatch, CommentedStore) {
  // The tagged secret lies outside the path being changed, so it does not block the patch. The
  // version is already 1, which leaves a single change.
  const std::string text =
      "# Harness credentials\n"
      "version: 1\n"
      "records:   # never touched\n"
      "  - id: a\n"
      "    secret: !vault x\n"
      "refs:\n"
      "  OTHER: 'v'   # other ref\n";
  auto out = patched_and_checked(credentials(), text, "yaml");
  ASSERT_EQ(out.changes.size(), 1u);
  // rfind at position 0 tests for a prefix: the whole input, comments included, must open the
  // output.
  EXPECT_EQ(out.text.rfind(text, 0), 0u) << out.text;  // only an entry appended to refs
  EXPECT_EQ(yaml_data(out.text)["refs"]["ORTAVI_DEEPSEEK_API_KEY"], "sk-relay");

  // Patching the result again finds nothing to do: no changes and the same bytes.
  auto same = credentials()(out.text);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->changes.empty());
  EXPECT_EQ(same->text, out.text);
}

TEST(HarnessCredentialsPatch, RefusedStores) {
  // The version must be the integer 1, so both 2 and 1.0 are refused. An unknown root key, a
  // sequence at the root, and refs that are a scalar or carry a tag are refused too.
  for (const char* text :
       {"version: 2\n", "version: 1\nextra: 1\n", "- a\n", "refs: x\n", "version: 1.0\n", "refs: !secret {}\n"}) {
    expect_refused(credentials()(text), text);
  }
}

TEST(HarnessPatchFile, FromAnEmptyList) {
  auto out = patched_and_checked(patch_file(), "[]", "yaml");
  // A missing record is added as a whole, so its path is the id alone; fields inside an existing
  // record get longer paths, as in the next test.
  ASSERT_EQ(out.changes.size(), 2u);
  EXPECT_EQ(out.changes[0].path, (Path{"llm-deepseek"}));
  EXPECT_EQ(out.changes[1].path, (Path{"agent-default-model"}));
  const json::Value want =
      json::parse_strict(R"([{"id":"llm-deepseek","config":{"baseURL":")" + origin() +
                         R"(","apiKeyEnv":"ORTAVI_DEEPSEEK_API_KEY","models":[{"id":"deepseek-v4"}]}},
          {"id":"agent-default-model","config":{"provider":"deepseek-official","model":"deepseek-v4"}}])")
          .value();
  EXPECT_TRUE(json::equal(yaml_data(out.text), want)) << out.text;
  ASSERT_TRUE(row(yaml_data(out.text), "agent-default-model"));
  EXPECT_FALSE(row(yaml_data(out.text), "missing"));
}

TEST(HarnessPatchFile, CommentedRecordsKeepTheirText) {
  // apiKeyEnv and models already hold the wanted values and must give no change. The last record
  // has no config at all, so its two members are added by separate changes.
  const std::string text =
      "# my Harness profile\n"
      "- id: llm-deepseek   # the model record\n"
      "  disabled: true\n"
      "  config:\n"
      "    baseURL: https://old.example\n"
      "    apiKeyEnv: ORTAVI_DEEPSEEK_API_KEY\n"
      "    models:\n"
      "      - id: deepseek-v4\n"
      "    timeout: 30   # mine\n"
      "- id: tools\n"
      "  config: {shell: true}\n"
      "- id: agent-default-model\n";
  auto out = patched_and_checked(patch_file(), text, "yaml");
  EXPECT_EQ(testing::paths(out.changes), (std::vector<Path>{{"llm-deepseek", "config", "baseURL"},
                                                            {"llm-deepseek", "disabled"},
                                                            {"agent-default-model", "config", "model"},
                                                            {"agent-default-model", "config", "provider"}}));
  for (const char* kept : {"# my Harness profile\n- id: llm-deepseek   # the model record\n",
                           "    apiKeyEnv: ORTAVI_DEEPSEEK_API_KEY\n    models:\n      - id: deepseek-v4\n"
                           "    timeout: 30   # mine\n- id: tools\n  config: {shell: true}\n"}) {
    EXPECT_NE(out.text.find(kept), std::string::npos) << kept << "\n" << out.text;
  }
  const json::Value d = yaml_data(out.text);
  // A disabled record would have no effect, so the flag is turned to false where it exists; the
  // third record lacks it and must not gain one.
  EXPECT_EQ(d[0]["disabled"], false);
  EXPECT_EQ(d[0]["config"]["baseURL"], origin());
  EXPECT_EQ(d[0]["config"]["timeout"], 30);
  EXPECT_FALSE(d[2].contains("disabled"));
}

// Real files often end with commented-out alternatives; the records and
// references the patch appends come after them, and the switch back takes
// out exactly those, leaving the user's lines and every byte as they were.
TEST(HarnessPatchFile, UndoKeepsTrailingComments) {
  const std::string patch_text =
      "# my Harness profile\n"
      "- id: tools\n"
      "  config: {shell: true}\n"
      "# - id: llm-deepseek\n"
      "#   config:\n"
      "#     baseURL: https://old.example\n";
  const std::string store =
      "version: 1\n"
      "refs:\n"
      "  OTHER: 'v'   # mine\n"
      "  # OLD: 'sk-old'\n";
  const std::pair<testing::Patcher, std::string> cases[] = {{patch_file(), patch_text}, {credentials(), store}};
  for (const auto& [patcher, text] : cases) {
    // The second variant starts with the UTF-8 byte order mark, which has to survive both the
    // patch and the undo.
    for (const std::string& variant : {text, std::string("\xEF\xBB\xBF") + text}) {
      auto out = patcher(variant);
      ASSERT_TRUE(out.ok()) << variant;
      ASSERT_FALSE(out->changes.empty());
      auto undone = patches::edit(out->text, "yaml", out->changes, true);
      ASSERT_TRUE(undone.ok()) << undone.error().display();
      // Compared byte for byte, not as data, since comments and line breaks would not show up in
      // parsed values.
      EXPECT_EQ(*undone, variant);
    }
  }
}

TEST(HarnessPatchFile, RefusedLayouts) {
  // A repeated id makes a path ambiguous, and a scalar config cannot take members. Tags are
  // refused on the path being changed, but the merge key is refused even in a record the patch
  // would not touch.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a sequence", "{}\n"},
      {"repeated record", "- id: agent-default-model\n- id: agent-default-model\n"},
      {"scalar config", "- id: llm-deepseek\n  config: x\n"},
      {"tagged config", "- id: llm-deepseek\n  config: !custom {baseURL: x}\n"},
      {"tagged value on a changed path", "- id: llm-deepseek\n  config:\n    baseURL: !env BASE\n"},
      {"merge key elsewhere", "- id: other\n  config:\n    <<: {a: 1}\n"},
      {"not YAML", "- [\n"},
  };
  for (const auto& [what, text] : cases) expect_refused(patch_file()(text), what);
}

TEST(HarnessPatchFile, AnchorOnAChangedNodeIsRefused) {
  // Replacing the value would take the anchor with it and leave *base in the other record without
  // a target, so the patch refuses although the alias lies elsewhere.
  const std::string text =
      "- id: llm-deepseek\n"
      "  config:\n"
      "    baseURL: &base https://old.example\n"
      "- id: other\n"
      "  config:\n"
      "    url: *base\n";
  expect_refused(patch_file()(text), "anchored value");
}

TEST(HarnessEdit, ChangesThatDoNotResolve) {
  // A FieldChange holds path, old value and new value. These three cannot be placed: the list has
  // no record with that id, the path is empty, or it leads through the number 1 as if it were a
  // mapping.
  patches::FieldChange into_missing{{"nobody", "config", "x"}, std::nullopt, json::Value(1)};
  EXPECT_EQ(edit("[]\n", {into_missing}, false).error().code, "HARNESS_CONFIG_UNSUPPORTED");
  patches::FieldChange empty{{}, std::nullopt, json::Value(1)};
  EXPECT_EQ(edit("{}\n", {empty}, false).error().code, "HARNESS_CONFIG_UNSUPPORTED");
  patches::FieldChange through_scalar{{"a", "b"}, std::nullopt, json::Value(1)};
  EXPECT_EQ(edit("a: 1\n", {through_scalar}, false).error().code, "HARNESS_CONFIG_UNSUPPORTED");
  // Removing what is not there changes nothing.
  patches::FieldChange absent{{"a", "b"}, json::Value(1), std::nullopt};
  // The trailing comment in the expected text shows that the input comes back unaltered, not
  // written out anew.
  EXPECT_EQ(edit("x: 1 # c\n", {absent}, false).value(), "x: 1 # c\n");
}

TEST(HarnessChange, TaggedValuesAreNeverReplaced) {
  const json::Value document = yaml_data("a: !t {b: 1}\nc: 2\n");
  std::vector<patches::FieldChange> changes;
  EXPECT_FALSE(change(changes, document, {"a"}, json::Value(1)).ok());
  // Reaching below the tagged node is refused as well, so its content cannot be altered by using a
  // longer path.
  EXPECT_FALSE(change(changes, document, {"a", "value", "b"}, json::Value(2)).ok());
  // c already equals 2, so the call succeeds without recording anything; the two refused calls
  // must also leave the list empty.
  EXPECT_TRUE(change(changes, document, {"c"}, json::Value(2)).ok());
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(change(changes, document, {"d"}, json::Value(3)).ok());
  ASSERT_EQ(changes.size(), 1u);
  // d did not exist, so its change has no old value and undoing it removes the key.
  EXPECT_FALSE(changes[0].before);
}

}  // namespace
}  // namespace ortavi_adapters::deepseek
