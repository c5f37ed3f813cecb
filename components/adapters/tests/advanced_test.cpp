/*
 * Tests how advanced settings are read from a document, validated and applied to a configuration
 * text. Settings travel as one flat object whose keys are top-level names or dotted paths such as
 * "env.DISABLE_AUTOUPDATER"; null means absent when read and remove when applied. The apply tests
 * look at the change list as well as the text, since the changes are what an undo works from.
 */
#include "ortavi_adapters/advanced.hpp"

#include <gtest/gtest.h>

#include "site_patch_test_support.hpp"

namespace ortavi_adapters::advanced {
namespace {

using ortavi_domain::AgentId;
using patches::Path;

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

TEST(AdvancedRead, ValuesFromTheDocument) {
  const json::Value codex =
      patches::data("model_context_window = 200000\nuse_official_account = true\ncustom_model_whitelist = \"x\"\n",
                    "toml")
          .value();
  // Two keys come back with fixed values whatever the document holds: true is read as false and
  // "x" as an empty string. The limit missing from the text is null.
  EXPECT_EQ(read(AgentId::codex, codex), parse(R"({"model_context_window":200000,"model_auto_compact_token_limit":null,
                      "use_official_account":false,"custom_model_whitelist":""})"));

  // An "env" that is not an object must read as null settings, not as a failure.
  const json::Value claude = parse(R"({"attribution":{"commit":"","pr":"x"},"env":"not an object"})");
  const json::Value got = read(AgentId::claude_code, claude);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got["attribution.commit"], "");
  EXPECT_EQ(got["attribution.pr"], "x");
  EXPECT_TRUE(got["attribution.sessionUrl"].is_null());
  EXPECT_TRUE(got["env.ENABLE_TOOL_SEARCH"].is_null());

  // These agents have no settings to read, so even a document with known Claude Code keys gives an
  // empty object.
  for (AgentId agent : {AgentId::opencode, AgentId::workbuddy, AgentId::deepseek_harness, AgentId::claude_desktop}) {
    EXPECT_EQ(read(agent, claude), json::Value::object());
  }
}

TEST(AdvancedValidate, Rules) {
  struct Case {
    AgentId agent;
    // Not owned: the strings built below must outlive the table that points into them.
    const char* map;
    bool valid;
  };
  std::string long_list;
  // The 101 names are distinct and take only 30 + 360 + 5 = 395 bytes once decoded, far below the
  // length accepted further down, so it is their number that gets this list refused.
  for (int i = 0; i < 101; ++i) long_list += "m" + std::to_string(i) + "\\n";
  const std::string too_many = R"({"custom_model_whitelist":")" + long_list + R"("})";
  // One name repeated: the reader takes it, only the byte limit refuses.
  std::string at_limit, over_limit;
  for (int i = 0; i < 7000; ++i) at_limit += "m1\\n";  // 3 bytes each once decoded
  // 7000 times 3 bytes is 21000, which must pass; the extra "m" makes 21001, which must not.
  over_limit = at_limit + "m";
  const std::string full = R"({"custom_model_whitelist":")" + at_limit + R"("})";
  const std::string too_long = R"({"custom_model_whitelist":")" + over_limit + R"("})";
  // The window is tried at both edges: 1 and 10000000 pass, 0 and 10000001 do not. 5.0 and 1e3 are
  // whole numbers but are refused, so the value must be written as an integer. A key of another
  // agent is refused too, as with attribution.commit for Codex.
  const std::vector<Case> cases = {
      {AgentId::workbuddy, "{}", true},
      {AgentId::opencode, "{}", true},
      {AgentId::workbuddy, R"({"model_context_window":null})", false},
      {AgentId::codex, R"({"model_context_window":1})", true},
      {AgentId::codex, R"({"model_context_window":10000000})", true},
      {AgentId::codex, R"({"model_context_window":0})", false},
      {AgentId::codex, R"({"model_context_window":10000001})", false},
      {AgentId::codex, R"({"model_context_window":-5})", false},
      {AgentId::codex, R"({"model_context_window":5.0})", false},
      {AgentId::codex, R"({"model_context_window":1e3})", false},
      {AgentId::codex, R"({"model_context_window":"5"})", false},
      {AgentId::codex, R"({"model_auto_compact_token_limit":null,"use_official_account":true})", true},
      {AgentId::codex, R"({"use_official_account":"yes"})", false},
      {AgentId::codex, R"({"custom_model_whitelist":"m1\nacme/m2"})", true},
      {AgentId::codex, R"({"custom_model_whitelist":"m 1"})", false},
      {AgentId::codex, too_many.c_str(), false},
      {AgentId::codex, full.c_str(), true},
      {AgentId::codex, too_long.c_str(), false},
      {AgentId::codex, R"({"attribution.commit":""})", false},
      {AgentId::claude_code, R"({"attribution.commit":"","attribution.pr":"","attribution.sessionUrl":false})", true},
      {AgentId::claude_code, R"({"attribution.commit":"x"})", false},
      {AgentId::claude_code, R"({"attribution.sessionUrl":true})", false},
      {AgentId::claude_code, R"({"env.CLAUDE_CODE_EFFORT_LEVEL":"xhigh"})", true},
      {AgentId::claude_code, R"({"env.CLAUDE_CODE_EFFORT_LEVEL":"High"})", false},
      {AgentId::claude_code, R"({"env.ENABLE_TOOL_SEARCH":"auto","env.DISABLE_AUTOUPDATER":"1"})", true},
      {AgentId::claude_code, R"({"env.CLAUDE_CODE_DISABLE_ARTIFACT":1})", false},
      {AgentId::claude_code, R"({"env.OTHER":"1"})", false},
  };
  for (const Case& c : cases) {
    auto status = validate(c.agent, parse(c.map));
    // The map is cut to 80 characters because the length cases would otherwise print over 20000.
    EXPECT_EQ(status.ok(), c.valid) << ortavi_domain::to_string(c.agent) << " " << std::string(c.map).substr(0, 80);
    if (!status.ok()) {
      EXPECT_EQ(status.error().code, "INPUT_INVALID");
      EXPECT_EQ(status.error().message, "高级设置的字段或值无效。");
    }
  }
}

TEST(AdvancedApply, ClaudeCodeSettings) {
  const std::string text = "{\n  \"env\": {\n    \"ENABLE_TOOL_SEARCH\": \"true\"\n  }\n}\n";
  // Four settings, three changes: the empty string creates "attribution", one null removes a value
  // that is there, "1" adds a member, and the null effort level finds nothing to remove.
  const json::Value settings =
      parse(R"({"attribution.commit":"","env.ENABLE_TOOL_SEARCH":null,"env.DISABLE_AUTOUPDATER":"1",
                "env.CLAUDE_CODE_EFFORT_LEVEL":null})");
  auto out = apply(AgentId::claude_code, text, "json", settings);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // The list does not follow the order of the literal above: DISABLE_AUTOUPDATER comes before
  // ENABLE_TOOL_SEARCH.
  EXPECT_EQ(
      testing::paths(out->changes),
      (std::vector<Path>{{"attribution", "commit"}, {"env", "DISABLE_AUTOUPDATER"}, {"env", "ENABLE_TOOL_SEARCH"}}));
  EXPECT_TRUE(testing::independent_paths(out->changes));
  EXPECT_EQ(parse(out->text), parse(R"({"attribution":{"commit":""},"env":{"DISABLE_AUTOUPDATER":"1"}})"));

  // Applying the same settings to the result must change nothing, down to the bytes of the text.
  auto again = apply(AgentId::claude_code, out->text, "json", settings);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(again->text, out->text);

  // The undo must also drop the "attribution" object that the first apply created, or the parsed
  // documents would differ. Layout is not compared here.
  auto undone = patches::edit(out->text, "json", out->changes, true);
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(parse(*undone), parse(text));
}

TEST(AdvancedApply, EmptyMapAndSkippedKeys) {
  // The text is not valid JSON, so success shows that an empty map returns it before any parsing.
  auto empty = apply(AgentId::workbuddy, "not even parsed", "json", json::Value::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "not even parsed");
  EXPECT_TRUE(empty->changes.empty());

  const std::string text = "# keep\nmodel = \"m\"\n";
  // Both settings are valid but have no place in the file, so no change is listed and the comment
  // line survives.
  auto skipped =
      apply(AgentId::codex, text, "toml", parse(R"({"use_official_account":true,"custom_model_whitelist":"m1"})"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->changes.empty());
  EXPECT_EQ(skipped->text, text);
}

TEST(AdvancedApply, CodexCompactionLimit) {
  const std::string text = "model_auto_compact_token_limit = 900000  # mine\n[features]\nx = true\n";
  // The limit stands only in the text and the window only in the settings, so the check has to
  // combine the two. Equal values are refused; one more, 900001, is enough below.
  auto refused = apply(AgentId::codex, text, "toml", parse(R"({"model_context_window":900000})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "INPUT_INVALID");
  EXPECT_EQ(refused.error().message, "压缩阈值必须小于上下文窗口。");

  auto accepted = apply(AgentId::codex, text, "toml", parse(R"({"model_context_window":900001})"));
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  const json::Value d = patches::data(accepted->text, "toml").value();
  EXPECT_EQ(d["model_context_window"], 900001);
  EXPECT_EQ(d["features"]["x"], true);
  // rfind from position 0 can match only at the start, so 0 means the line still opens the file
  // with its comment intact.
  EXPECT_EQ(accepted->text.rfind("model_auto_compact_token_limit = 900000  # mine\n", 0), 0u);
  // In TOML a key written after [features] would belong to that table, so the new one must stand
  // before the header.
  EXPECT_LT(accepted->text.find("model_context_window"), accepted->text.find("[features]")) << accepted->text;

  auto removed = apply(AgentId::codex, text, "toml", parse(R"({"model_auto_compact_token_limit":null})"));
  ASSERT_TRUE(removed.ok());
  ASSERT_EQ(removed->changes.size(), 1u);
  EXPECT_FALSE(patches::data(removed->text, "toml").value().contains("model_auto_compact_token_limit"));
}

}  // namespace
}  // namespace ortavi_adapters::advanced
