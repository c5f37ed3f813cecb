/*
 * Runs the relay patch over small inline documents, for Claude Code and OpenCode above all, and
 * checks the new text, the parsed data and the list of field changes. The `claude` and `opencode`
 * helpers bind everything except the text, because patched_and_checked has to run the same patch
 * twice: on the input and then on its own output. A test that goes through that helper therefore
 * also proves that a second run lists no changes and that undoing the list restores the original
 * data. Tests of refusals, or of a single run, call the patch directly and look at the error code
 * and message.
 */
#include "ortavi_adapters/site_patch.hpp"

#include <gtest/gtest.h>

#include "site_patch_test_support.hpp"

namespace ortavi_adapters::patches {
namespace {

using ortavi_domain::AgentId;
using testing::find_change;
using testing::origin;
using testing::patched_and_checked;

// Takes the value without checking for an error, so pass only text that should be strict JSON.
// Output that keeps comments or trailing commas has to be searched as text, as
// CommentsAndLayoutStay does.
json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

// Captures by copy, because the returned callable outlives the parameters. Major version 0 is fine
// for this agent, whereas the OpenCode patch refuses it (see VersionGate).
testing::Patcher claude(std::string model = "claude-opus-5", std::string key = "sk-relay") {
  return [=](const std::string& text) {
    return site_patch_with_provider(AgentId::claude_code, text, "json", key, model, 0, "");
  };
}

// `format` must agree with the format handed to patched_and_checked: the patch uses this one,
// while the undo and the final comparison use the other.
testing::Patcher opencode(std::uint64_t major, std::string format = "jsonc", std::string model = "deepseek-v4") {
  return [=](const std::string& text) {
    return site_patch_with_provider(AgentId::opencode, text, format, "sk-relay", model, major, "");
  };
}

TEST(ClaudeCodePatch, EmptySettingsGetTenMembers) {
  auto out = patched_and_checked(claude(), "{}", "json");
  // One top-level `model` plus nine members under `env`. Each member is a change of its own even
  // though `env` did not exist, and the indexes below fix the order: `model` first, base URL and
  // token last.
  ASSERT_EQ(out.changes.size(), 10u);
  for (const auto& c : out.changes) EXPECT_FALSE(c.before.has_value());
  EXPECT_EQ(out.changes[0].path, (Path{"model"}));
  EXPECT_EQ(out.changes[8].path, (Path{"env", "ANTHROPIC_BASE_URL"}));
  EXPECT_EQ(out.changes[9].path, (Path{"env", "ANTHROPIC_AUTH_TOKEN"}));
  auto data = parse(out.text);
  EXPECT_EQ(data["model"], "claude-opus-5");
  EXPECT_EQ(data["env"]["ANTHROPIC_BASE_URL"], origin());
  EXPECT_EQ(data["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-relay");
  EXPECT_EQ(data["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"], "claude-opus-5");
  EXPECT_EQ(data["env"].size(), 9u);
}

TEST(ClaudeCodePatch, RemovesOtherAuthenticationAndKeepsTheRest) {
  // The uneven spacing is deliberate: it would be lost if the patch wrote the document anew
  // instead of editing the text in place.
  const std::string text =
      "{\n"
      "    \"theme\":   \"dark\",\n"
      "    \"apiKeyHelper\": null,\n"
      "    \"env\": {\n"
      "        \"FOO\": \"1\",\n"
      "        \"ANTHROPIC_API_KEY\": \"sk-old\",\n"
      "        \"CLAUDE_CODE_USE_BEDROCK\": \"1\"\n"
      "    },\n"
      "    \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n"
      "}\n";
  auto out = patched_and_checked(claude(), text, "json");
  const FieldChange* helper = find_change(out.changes, {"apiKeyHelper"});
  ASSERT_NE(helper, nullptr);
  // A member that holds null is not the same as an absent one. `before` must hold a null value
  // here; an empty `before` would mean the member was added, and the undo could not bring it back.
  EXPECT_TRUE(helper->before && helper->before->is_null());
  EXPECT_FALSE(helper->after);
  const FieldChange* key = find_change(out.changes, {"env", "ANTHROPIC_API_KEY"});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(*key->before, "sk-old");
  EXPECT_NE(find_change(out.changes, {"env", "CLAUDE_CODE_USE_BEDROCK"}), nullptr);
  // The input has no such variable, so nothing is listed for it: removals are recorded only for
  // members that were there.
  EXPECT_EQ(find_change(out.changes, {"env", "CLAUDE_CODE_USE_VERTEX"}), nullptr);
  for (const char* kept : {"    \"theme\":   \"dark\",\n", "        \"FOO\": \"1\",\n",
                           "    \"permissions\": {\"allow\": [\"Bash(ls)\"]}"}) {
    EXPECT_NE(out.text.find(kept), std::string::npos) << kept << out.text;
  }
  EXPECT_FALSE(parse(out.text).contains("apiKeyHelper"));
}

TEST(ClaudeCodePatch, ByteOrderMarkAndCrlfStay) {
  auto out = patched_and_checked(claude(), "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}\r\n", "json");
  // rfind with position 0 tests for a prefix. The comma right after `1` shows that new members
  // follow the last existing one, leaving the mark and the first lines as they were.
  EXPECT_EQ(out.text.rfind("\xEF\xBB\xBF{\r\n  \"a\": 1,", 0), 0u) << out.text;
  // Looks at every line end, including those of the inserted lines: a single bare LF would leave
  // the file with mixed line ends.
  for (std::size_t at = out.text.find('\n'); at != std::string::npos; at = out.text.find('\n', at + 1)) {
    EXPECT_EQ(out.text[at - 1], '\r');
  }
}

TEST(ClaudeCodePatch, EnvThatIsNotAnObject) {
  // A string under `env` cannot take members. The patch refuses instead of replacing the user's
  // value with an object.
  auto r = site_patch_with_provider(AgentId::claude_code, R"({"env":"x"})", "json", "k", "m", 0, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_EQ(r.error().message, "待修改字段的结构不是对象，请先检查配置原文。");
}

TEST(SitePatch, AgentsWithTheirOwnPatchers) {
  struct Case {
    AgentId agent;
    const char* message;
  };
  for (const Case& c : {Case{AgentId::deepseek_harness, "Harness 使用 YAML 配置适配器。"},
                        Case{AgentId::claude_desktop, "Claude Desktop 使用独立的多文件配置适配器。"}}) {
    // The same arguments are used for both calls in this loop, so only the text decides which
    // error comes back.
    auto refused = site_patch_with_provider(c.agent, "{}", "json", "k", "m", 1, "corva");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "CONFIG_WRITE_UNSUPPORTED");
    EXPECT_EQ(refused.error().message, c.message);
    // The unclosed brace gives a parse error even for an agent that is refused anyway, so the text
    // is read before the agent is turned down.
    auto unreadable = site_patch_with_provider(c.agent, "{", "json", "k", "m", 1, "corva");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().code, "CONFIG_PARSE_ERROR");
  }
  // Unlike the two agents above, this one is served through the common entry point, and it accepts
  // an array at the top level.
  auto workbuddy = site_patch_with_provider(AgentId::workbuddy, "[]", "json", "k", "m", 0, "");
  ASSERT_TRUE(workbuddy.ok()) << workbuddy.error().display();
  EXPECT_EQ(parse(workbuddy->text)[0]["id"], "m");
}

TEST(OpenCodePatch, VersionGate) {
  struct Case {
    std::uint64_t major;
    const char* text;
    const char* refusal;  // null: written, under `layout`
    const char* layout;
  };
  const char* upgrade = "检测到 OpenCode V2 配置，请先升级 OpenCode。";
  const char* unknown = "当前 OpenCode 版本尚不支持写入，请检测版本后重试。";
  // Under major 1 the mere presence of `providers` is enough for the refusal, even when it is null
  // or stands beside `provider`. Major 2 accepts both members together and writes under
  // `providers`. Majors 0 and 3 lie on either side of the supported range.
  for (const Case& c : {Case{0, "{}", unknown, nullptr}, Case{3, "{}", unknown, nullptr},
                        Case{1, R"({"providers":null})", upgrade, nullptr},
                        Case{1, R"({"provider":{},"providers":{}})", upgrade, nullptr},
                        Case{2, R"({"provider":{},"providers":{}})", nullptr, "providers"},
                        Case{1, "{}", nullptr, "provider"}, Case{2, "{}", nullptr, "providers"}}) {
    auto r = opencode(c.major)(c.text);
    if (c.refusal) {
      ASSERT_FALSE(r.ok()) << c.major << c.text;
      EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
      EXPECT_EQ(r.error().message, c.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_TRUE(parse(r->text)[c.layout].contains("corvana")) << r->text;
    }
  }
}

TEST(OpenCodePatch, ProviderEntriesOfBothLayouts) {
  // The slash in the model id must not split it: `org/model-x` stays one key under `models`, and
  // the selected model is the provider name plus the whole id, `corvana/org/model-x`.
  auto v1 = patched_and_checked(opencode(1, "json", "org/model-x"), "{}", "json");
  const json::Value want1 = {{"name", "Corvana"},
                             {"npm", "@ai-sdk/openai"},
                             {"options", {{"baseURL", origin() + "/v1"}, {"apiKey", "sk-relay"}}},
                             {"models", {{"org/model-x", {{"name", "org/model-x"}}}}}};
  auto data1 = parse(v1.text);
  EXPECT_EQ(data1["model"], "corvana/org/model-x");
  EXPECT_TRUE(json::equal(data1["provider"]["corvana"], want1)) << v1.text;

  // The second layout names the same things differently: `package` in place of `npm`, and
  // `settings` in place of `options`. A leftover `npm` would mean the layouts were mixed.
  auto v2 = patched_and_checked(opencode(2, "json"), "{}", "json");
  auto entry = parse(v2.text)["providers"]["corvana"];
  EXPECT_EQ(entry["package"], "@opencode/ai/providers/openai/responses");
  EXPECT_EQ(entry["settings"]["baseURL"], origin() + "/v1");
  EXPECT_FALSE(entry.contains("npm"));
}

TEST(OpenCodePatch, ProviderLists) {
  // From `a, corvana, b, corvana` both copies are taken out and one is put at the end, giving `a,
  // b, corvana`. The disabled list loses the name but keeps the number 1, an element that is not a
  // string.
  auto out = patched_and_checked(
      opencode(1, "json"),
      R"({"enabled_providers":["a","corvana","b","corvana"],"disabled_providers":["corvana","x",1]})", "json");
  auto data = parse(out.text);
  EXPECT_EQ(data["enabled_providers"], parse(R"(["a","b","corvana"])"));
  EXPECT_EQ(data["disabled_providers"], parse(R"(["x",1])"));

  // A list without the name gets it appended. A `disabled_providers` that is not a list is left as
  // it is and does not make the patch fail.
  auto appended = opencode(1, "json")(R"({"enabled_providers":["a"],"disabled_providers":"x"})");
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(parse(appended->text)["enabled_providers"], parse(R"(["a","corvana"])"));
  EXPECT_EQ(parse(appended->text)["disabled_providers"], "x");

  // Absent lists stay absent; the patch only adjusts the ones the user already has.
  auto none = opencode(1, "json")("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(parse(none->text).contains("enabled_providers"));
  EXPECT_FALSE(parse(none->text).contains("disabled_providers"));
}

TEST(OpenCodePatch, ExistingEntryReplacedWholeOrLeft) {
  auto first = opencode(1, "json")("{}");
  ASSERT_TRUE(first.ok());
  auto same = opencode(1, "json")(first->text);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->changes.empty());

  // One foreign member makes the entry differ from the wanted one. The entry is then replaced as a
  // whole and listed as a single change at `provider.corvana`, not at `mine`; `model` already has
  // its value and is not listed.
  json::Value extra = parse(first->text);
  extra["provider"]["corvana"]["mine"] = true;
  auto replaced = opencode(1, "json")(json::write(extra));
  ASSERT_TRUE(replaced.ok());
  ASSERT_EQ(replaced->changes.size(), 1u);
  EXPECT_EQ(replaced->changes[0].path, (Path{"provider", "corvana"}));
  EXPECT_FALSE(parse(replaced->text)["provider"]["corvana"].contains("mine"));
}

TEST(OpenCodePatch, CommentsAndLayoutStay) {
  const std::string text =
      "// OpenCode settings\n"
      "{\n"
      "  \"$schema\": \"https://opencode.ai/config.json\", // schema\n"
      "  /* providers of my own */\n"
      "  \"provider\": {\n"
      "    \"mine\": { \"npm\": \"x\" }, // keep me\n"
      "  },\n"
      "  \"model\": \"mine/m\",\n"
      "  \"share\": \"manual\",\n"
      "}\n";
  auto out = patched_and_checked(opencode(1), text, "jsonc");
  // The second piece covers three lines, so it also shows that nothing was inserted between the
  // schema line, the comment and the opening of `provider`.
  for (const char* kept : {"// OpenCode settings\n{\n",
                           "  \"$schema\": \"https://opencode.ai/config.json\", // schema\n"
                           "  /* providers of my own */\n  \"provider\": {\n",
                           "    \"mine\": { \"npm\": \"x\" }, // keep me\n", "  \"share\": \"manual\",\n"}) {
    EXPECT_NE(out.text.find(kept), std::string::npos) << kept << "\n" << out.text;
  }
  // The old value `mine/m` is replaced where it stands, with the comma after it kept.
  EXPECT_NE(out.text.find("\"model\": \"corvana/deepseek-v4\","), std::string::npos) << out.text;
}

}  // namespace
}  // namespace ortavi_adapters::patches
