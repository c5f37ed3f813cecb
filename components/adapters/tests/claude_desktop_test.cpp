/*
 * Runs patch() on the three kinds of JSON file it accepts, told apart by path: a profile, the
 * library index beside it and the app config. at() fixes the path and model, and the resulting
 * patcher goes through patched_and_checked() when it should succeed, or is called directly when a
 * refusal is expected. A successful patch gives the new text together with a list of changes, and
 * the tests check both. model() is the reading side: it takes parsed profile data and returns the
 * first model name.
 */
#include "ortavi_adapters/claude_desktop.hpp"

#include <gtest/gtest.h>

#include "site_patch_test_support.hpp"

namespace ortavi_adapters::claude_desktop {
namespace {

using patches::Path;
using testing::origin;
using testing::patched_and_checked;

const std::filesystem::path kLibrary = "/Users/me/Library/Application Support/Claude-3p/configLibrary";
// The file name comes from kProfileId because the path decides what patch() does:
// FilesItDoesNotOwn shows that a sibling with another id is refused.
const std::filesystem::path kProfile = kLibrary / (std::string(kProfileId) + ".json");
const std::filesystem::path kMeta = kLibrary / "_meta.json";
const std::filesystem::path kConfig = "/Users/me/Library/Application Support/Claude/claude_desktop_config.json";

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

// The lambda copies path and model, so the patcher can outlive this call and the temporaries
// passed to it.
testing::Patcher at(std::filesystem::path path, std::string model = "claude-opus-5") {
  return [=](const std::string& text) { return patch(text, path, "sk-relay", model); };
}

TEST(ClaudeDesktopPatch, MissingProfileFileGetsNineMembers) {
  auto out = patched_and_checked(at(kProfile), "{}", "json", true);
  ASSERT_EQ(out.changes.size(), 9u);
  // Starting from an empty object, each of the nine members is new, so none may carry an old
  // value; undoing an addition means removing it.
  for (const auto& c : out.changes) EXPECT_FALSE(c.before);
  // inferenceModels holds the requested model first and claude-sonnet-5 second as the fallback.
  // The order matters, since model() reads only the first entry.
  const json::Value want = {
      {"inferenceProvider", "gateway"},
      {"inferenceCredentialKind", "static"},
      {"inferenceGatewayBaseUrl", origin()},
      {"inferenceGatewayApiKey", "sk-relay"},
      {"inferenceGatewayAuthScheme", "bearer"},
      {"inferenceModels", json::Value::array({{{"name", "claude-opus-5"}}, {{"name", "claude-sonnet-5"}}})},
      {"modelDiscoveryEnabled", false},
      {"isClaudeCodeForDesktopEnabled", true},
      {"desktopHome", "standard"}};
  EXPECT_TRUE(json::equal(parse(out.text), want)) << out.text;
  EXPECT_EQ(model(parse(out.text)), "claude-opus-5");
}

TEST(ClaudeDesktopPatch, FallbackModel) {
  struct Case {
    const char* model;
    std::size_t models;
  };
  // The fallback is left out only when the requested name equals it exactly. "claude-sonnet-5"
  // gives one entry, while the longer "claude-sonnet-5-1" and the capitalised spelling are
  // different strings and give two.
  for (const Case& c : {Case{"claude-sonnet-5", 1}, Case{"claude-sonnet-5-1", 2}, Case{"Claude-Sonnet-5", 2}}) {
    auto out = at(kProfile, c.model)("{}");
    ASSERT_TRUE(out.ok());
    auto models = parse(out->text)["inferenceModels"];
    EXPECT_EQ(models.size(), c.models) << c.model;
    EXPECT_EQ(models[0]["name"], c.model);
  }
}

TEST(ClaudeDesktopPatch, ConfigFileKeepsEverythingElse) {
  const std::string text = "{\n    \"mcpServers\": {},\n    \"deploymentMode\": \"3p\"\n}\n";
  auto out = patched_and_checked(at(kConfig), text, "json", true);
  // A deploymentMode that is already "3p" is still recorded as a change, with equal before and
  // after, while the text stays the same byte for byte.
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(*out.changes[0].before, "3p");
  EXPECT_EQ(*out.changes[0].after, "3p");
  EXPECT_EQ(out.text, text);

  auto fresh = patched_and_checked(at(kConfig), "{\n  \"a\": 1 \n}", "json", true);
  EXPECT_EQ(parse(fresh.text), (json::Value{{"a", 1}, {"deploymentMode", "3p"}}));
  // rfind with position 0 can match only at the start, so this is a prefix test: the existing
  // member keeps its line break and two-space indent.
  EXPECT_EQ(fresh.text.rfind("{\n  \"a\": 1", 0), 0u);
}

TEST(ClaudeDesktopPatch, LibraryIndex) {
  auto empty = patched_and_checked(at(kMeta), "{}", "json", true);
  auto d = parse(empty.text);
  EXPECT_EQ(d["appliedId"], kProfileId);
  EXPECT_EQ(d["entries"], (json::Value::array({{{"id", kProfileId}, {"name", "Corvana"}}})));
  // The index is recorded as two root paths, so the entries array is one change as a whole, not
  // one per element.
  EXPECT_EQ(testing::paths(empty.changes), (std::vector<Path>{{"appliedId"}, {"entries"}}));

  // An entry with our id already exists, second in the array. It must be renamed where it stands:
  // still two entries, the other one unchanged and the unknown member "extra" kept.
  const std::string renamed = std::string(R"({"appliedId":"other","entries":[{"id":"other","name":"Mine"},{"id":")") +
                              std::string(kProfileId) + R"(","name":"Old","extra":1}]})";
  auto out = patched_and_checked(at(kMeta), renamed, "json", true);
  auto entries = parse(out.text)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (json::Value{{"id", "other"}, {"name", "Mine"}}));
  EXPECT_EQ(entries[1]["name"], "Corvana");
  EXPECT_EQ(entries[1]["extra"], 1);

  const std::string ours = std::string(R"({"id":")") + std::string(kProfileId) + R"("})";
  // An index is refused when our id occurs twice, an entry has no id or a numeric one, entries is
  // an object, or an element is a plain string. Guessing at any of these could damage the user's
  // list.
  for (const std::string& bad : {R"({"entries":[)" + ours + "," + ours + "]}",
                                 std::string(R"({"entries":[{"name":"x"}]})"), std::string(R"({"entries":[{"id":1}]})"),
                                 std::string(R"({"entries":{}})"), std::string(R"({"entries":["x"]})")}) {
    auto r = at(kMeta)(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
    EXPECT_EQ(r.error().message, "Claude Desktop 配置库格式无效，请先检查配置原文。");
  }
}

TEST(ClaudeDesktopPatch, FilesItDoesNotOwn) {
  // Besides a foreign profile id, these cover paths without a usable name: kLibrary / "" ends in a
  // separator, "/" has no file name, and the byte FF is not valid UTF-8.
  for (const std::filesystem::path& path : {kLibrary / "0d6f5c7e-1111-4222-8333-944445555666.json", kLibrary / "",
                                            std::filesystem::path("/"), kLibrary / "\xFF.json"}) {
    auto r = at(path)("{}");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
  }
  // Valid JSON of the wrong shape and text that does not parse are reported with different codes.
  EXPECT_EQ(at(kConfig)("[]").error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_EQ(at(kConfig)("{").error().code, "CONFIG_PARSE_ERROR");
}

TEST(ClaudeDesktopModel, FirstModel) {
  struct Case {
    const char* json;
    std::optional<std::string> model;
  };
  // Only the first element counts, and it may be a string or an object with a string name. A
  // numeric name, an empty array, a non-array or a missing member gives nullopt, not an error.
  for (const Case& c :
       {Case{R"({"inferenceModels":["a",{"name":"b"}]})", "a"}, Case{R"({"inferenceModels":[{"name":"b"}]})", "b"},
        Case{R"({"inferenceModels":[{"name":1}]})", std::nullopt}, Case{R"({"inferenceModels":[]})", std::nullopt},
        Case{R"({"inferenceModels":"a"})", std::nullopt}, Case{R"({})", std::nullopt}}) {
    EXPECT_EQ(model(parse(c.json)), c.model) << c.json;
  }
}

}  // namespace
}  // namespace ortavi_adapters::claude_desktop
