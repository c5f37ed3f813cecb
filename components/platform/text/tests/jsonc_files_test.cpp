// Edits of realistic agent files: only the touched entries differ.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/jsonc.hpp"

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;
using Status = ortavi_platform::Outcome<void, ortavi_platform::jsonc::Refusal>;

namespace {

// The origin is set by the build, so the expected texts below are put together from this constant
// instead of spelling it out.
const std::string kOrigin = ORTAVI_RELAY_ORIGIN;

// Each line keeps its line end, so a change from CRLF to LF counts as a difference. A last part
// without a line end is kept as it is: "a\nb" gives "a\n" and "b", and an empty text gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t s = 0;
  for (std::size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
    out.push_back(text.substr(s, e + 1 - s));
  }
  if (s < text.size()) out.push_back(text.substr(s));
  return out;
}

// A line diff: "-" lines of `a` and "+" lines of `b` outside their longest
// common subsequence, in order.
std::vector<std::string> diff(const std::string& a_text, const std::string& b_text) {
  const auto a = lines(a_text);
  const auto b = lines(b_text);
  // `l[i][j]` is the length of the longest common subsequence of `a` from line i on and `b` from
  // line j on. The extra row and column stay 0, the answer when one side has run out.
  std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Both loops run backwards because a cell needs its neighbours at i + 1 and j + 1. The test
  // comes before the decrement, so the unsigned index ends at 0 without wrapping inside the body.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    }
  }
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  // On a tie the "-" line goes first, so a replaced line reads as old, then new: for "x" against
  // "y" the cells are 0, which gives "-x" and then "+y". The `j == b.size()` test also keeps
  // `l[i][j + 1]` inside the table.
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (i < a.size() && (j == b.size() || l[i + 1][j] >= l[i][j + 1])) {
      out.push_back("-" + a[i++]);
    } else {
      out.push_back("+" + b[j++]);
    }
  }
  return out;
}

// Sets (or, with none, removes) the member at `path`, creating objects on the
// way and dropping objects a removal empties, as the agent patches do.
Status set_path(jsonc::Object& obj, const std::vector<std::string>& path, const std::optional<json::Value>& value) {
  if (path.size() == 1) {
    jsonc::Member* m = obj.find(path[0]);
    if (!value) {
      // Removing a name that is not there succeeds and changes nothing.
      if (m != nullptr) m->remove();
      return Status();
    }
    // An existing member is changed in place, which keeps its name, its position and the comments
    // around it.
    if (m != nullptr) return m->set_value(*value);
    auto added = obj.append(path[0], *value);
    if (!added.ok()) return added.failure();
    return Status();
  }
  // This has to come before `object_member`, which creates a missing object: a removal under an
  // absent name would otherwise touch the text.
  if (!value && obj.find(path[0]) == nullptr) return Status();
  auto inner = obj.object_member(path[0]);
  if (!inner.ok()) return inner.failure();
  // A null pointer in a successful outcome means the member exists but holds something other than
  // an object.
  if (*inner == nullptr) return ortavi_platform::Failure<jsonc::Refusal>{jsonc::Refusal::invalid, "not an object"};
  ORTAVI_TRY(set_path(**inner, {path.begin() + 1, path.end()}, value));
  // This runs on the way back from the recursion, so emptied objects collapse upwards one level at
  // a time. An object that was already empty before a removal goes as well; after a set, the
  // object has at least one member.
  if ((*inner)->empty()) obj.find(path[0])->remove();
  return Status();
}

// Makes the same change on the plain value as `set_path` makes on the tree. The two have to agree
// on when an object is created, left alone or dropped, or `apply` reports a difference that the
// edit did not cause.
void set_value_path(json::Value& v, const std::vector<std::string>& path, const std::optional<json::Value>& value) {
  if (path.size() == 1) {
    if (value) {
      v[path[0]] = *value;
    } else {
      v.erase(path[0]);
    }
    return;
  }
  // Ends a removal under an absent name before `v[path[0]]` can add that name.
  if (!value && !v.contains(path[0])) return;
  json::Value& inner = v[path[0]];
  // A name just added by the line above holds null, and has to become an object before the
  // recursion puts members into it.
  if (inner.is_null()) inner = json::Value::object();
  set_value_path(inner, {path.begin() + 1, path.end()}, value);
  // `inner` refers into `v`, so it must not be used after this erase.
  if (inner.empty()) v.erase(path[0]);
}

// One edit: `path` lists the names from the root inwards and needs at least one, since both
// setters read `path[0]`. No `value` means removal; a JSON null is a value like others and is
// written as null.
struct Change {
  std::vector<std::string> path;
  std::optional<json::Value> value;
};

// Applies the changes to the text and to its value; the edited text must
// read back to the edited value.
std::string apply(const std::string& text, const std::vector<Change>& changes) {
  auto doc = jsonc::Document::parse(text);
  EXPECT_TRUE(doc.ok());
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // string. The check is repeated by hand to stop before a failed outcome is opened.
  if (!doc.ok()) return {};
  // The starting value comes from the plain reader, not from the tree under test. The text must
  // hold a root object, as the value here and `root_object()` below are opened unchecked.
  json::Value expected = *jsonc::read(text).value();
  // Changes apply in order, each seeing the results of those before it, on the tree and on the
  // value alike.
  for (const auto& c : changes) {
    Status st = set_path(*doc->root_object(), c.path, c.value);
    EXPECT_TRUE(st.ok());
    set_value_path(expected, c.path, c.value);
  }
  std::string out = doc->print();
  auto again = jsonc::read(out);
  EXPECT_TRUE(again.ok()) << out;
  if (again.ok()) {
    EXPECT_TRUE(json::equal(**again, expected)) << out;
  }
  return out;
}

// Expects lines that end in a bare '\n'; a text that already has CRLF would get a second '\r'.
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "env" ends without a trailing comma, so an append there has to add one to the line before, and
// two of its neighbours carry comments that test what stays and what goes with a line.
const std::string kClaudeSettings = crlf(R"json({
  // Claude Code user settings
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus", /* picked in /model */
  "permissions": {
    "allow": [
      "Bash(npm run lint)",
      "Bash(npm run test:*)"
    ],
    "deny": ["Read(./.env)"]
  },
  "env": {
    "ANTHROPIC_API_KEY": "sk-old", // direct key
    "DISABLE_TELEMETRY": "1"
  },
  "apiKeyHelper": null,
  "statusLine": {"type": "command", "command": "~/.claude/statusline.sh"}
}
)json");

TEST(JsoncFiles, ClaudeCodeSettingsWithCrlf) {
  const json::Value model = "claude-x";
  // "ANTHROPIC_API_KEY" goes after three members were appended beside it, and the last change
  // removes a name the file lacks, which must leave no trace in the output.
  const std::string out = apply(kClaudeSettings, {
                                                     {{"model"}, model},
                                                     {{"apiKeyHelper"}, std::nullopt},
                                                     {{"env", "ANTHROPIC_MODEL"}, model},
                                                     {{"env", "ANTHROPIC_BASE_URL"}, json::Value(kOrigin)},
                                                     {{"env", "ANTHROPIC_AUTH_TOKEN"}, json::Value("sk-relay")},
                                                     {{"env", "ANTHROPIC_API_KEY"}, std::nullopt},
                                                     {{"env", "CLAUDE_CODE_USE_BEDROCK"}, std::nullopt},
                                                 });
  // The comment beside "model" stays because just the value is replaced, while "// direct key"
  // goes with its removed line. "DISABLE_TELEMETRY" is listed because it was the last member and
  // now needs a comma. Appended members stand in the order of the changes.
  EXPECT_EQ(diff(kClaudeSettings, out), (std::vector<std::string>{
                                            "-  \"model\": \"opus\", /* picked in /model */\r\n",
                                            "+  \"model\": \"claude-x\", /* picked in /model */\r\n",
                                            "-    \"ANTHROPIC_API_KEY\": \"sk-old\", // direct key\r\n",
                                            "-    \"DISABLE_TELEMETRY\": \"1\"\r\n",
                                            "+    \"DISABLE_TELEMETRY\": \"1\",\r\n",
                                            "+    \"ANTHROPIC_MODEL\": \"claude-x\",\r\n",
                                            "+    \"ANTHROPIC_BASE_URL\": \"" + kOrigin + "\",\r\n",
                                            "+    \"ANTHROPIC_AUTH_TOKEN\": \"sk-relay\"\r\n",
                                            "-  \"apiKeyHelper\": null,\r\n",
                                        }));
  // Added lines must take the file's line end too; the comparison above covers the changed lines,
  // this one the whole output.
  for (const auto& line : lines(out)) EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;

  // A missing "env" is appended as the last member, in the file's layout.
  const std::string bare = crlf("{\n  \"model\": \"opus\" // mine\n}\n");
  // The new comma has to go before "// mine": placed at the end of the line it would be part of
  // the comment, and the text would no longer parse.
  EXPECT_EQ(apply(bare, {{{"env", "ANTHROPIC_MODEL"}, model}}),
            crlf("{\n  \"model\": \"opus\", // mine\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"claude-x\"\n  }\n}\n"));
  // Removing its one member again drops "env" and the comma it leaves.
  EXPECT_EQ(apply(apply(bare, {{{"env", "ANTHROPIC_MODEL"}, model}}), {{{"env", "ANTHROPIC_MODEL"}, std::nullopt}}),
            bare);
}

// Here objects and arrays end in trailing commas, in one-line and multi-line form, and the root
// has a comment in front of it.
const std::string kOpenCode = R"(// OpenCode configuration
{
  "$schema": "https://opencode.ai/config.json",
  // the default model
  "model": "anthropic/claude-sonnet-4",
  "provider": {
    "anthropic": {
      "options": {
        "apiKey": "{env:ANTHROPIC_API_KEY}", // from the shell
      },
    },
  },
  "enabled_providers": ["anthropic", "openai",],
  "disabled_providers": [
    "corvana",
    "ollama",
  ],
  "theme": "opencode", /* dark */
}
)";

TEST(JsoncFiles, OpenCodeWithCommentsAndTrailingCommas) {
  // The members are listed out of order here but are printed sorted by name, so "models" comes
  // first in the expected text and "apiKey" stands before "baseURL".
  const json::Value entry = {
      {"name", "Corvana"},
      {"npm", "@ai-sdk/openai"},
      {"options", {{"baseURL", kOrigin + "/v1"}, {"apiKey", "sk-relay"}}},
      {"models", {{"m1", {{"name", "m1"}}}}},
  };
  const std::string out =
      apply(kOpenCode, {
                           {{"model"}, json::Value("corvana/m1")},
                           {{"provider", "corvana"}, entry},
                           {{"enabled_providers"}, json::Value::parse(R"(["anthropic", "openai", "corvana"])")},
                           {{"disabled_providers"}, json::Value::parse(R"(["ollama"])")},
                       });
  // The new entry ends with a comma because the "provider" object around it uses trailing commas;
  // inside the entry there are none. Replaced arrays keep their one-line or multi-line form but
  // lose the trailing comma, so "ollama" is listed although its value is the same.
  EXPECT_EQ(diff(kOpenCode, out), (std::vector<std::string>{
                                      "-  \"model\": \"anthropic/claude-sonnet-4\",\n",
                                      "+  \"model\": \"corvana/m1\",\n",
                                      "+    \"corvana\": {\n",
                                      "+      \"models\": {\n",
                                      "+        \"m1\": {\n",
                                      "+          \"name\": \"m1\"\n",
                                      "+        }\n",
                                      "+      },\n",
                                      "+      \"name\": \"Corvana\",\n",
                                      "+      \"npm\": \"@ai-sdk/openai\",\n",
                                      "+      \"options\": {\n",
                                      "+        \"apiKey\": \"sk-relay\",\n",
                                      "+        \"baseURL\": \"" + kOrigin + "/v1\"\n",
                                      "+      }\n",
                                      "+    },\n",
                                      "-  \"enabled_providers\": [\"anthropic\", \"openai\",],\n",
                                      "+  \"enabled_providers\": [\"anthropic\", \"openai\", \"corvana\"],\n",
                                      "-    \"corvana\",\n",
                                      "-    \"ollama\",\n",
                                      "+    \"ollama\"\n",
                                  }));

  // Taking the relay entry out again restores the provider block exactly.
  const std::string back = apply(out, {
                                          {{"model"}, json::Value("anthropic/claude-sonnet-4")},
                                          {{"provider", "corvana"}, std::nullopt},
                                      });
  // The lines of "model" and "provider" are missing from this diff, so they are back to their
  // first bytes. The two arrays were not changed back and still differ.
  EXPECT_EQ(diff(kOpenCode, back), (std::vector<std::string>{
                                       "-  \"enabled_providers\": [\"anthropic\", \"openai\",],\n",
                                       "+  \"enabled_providers\": [\"anthropic\", \"openai\", \"corvana\"],\n",
                                       "-    \"corvana\",\n",
                                       "-    \"ollama\",\n",
                                       "+    \"ollama\"\n",
                                   }));
}

}  // namespace
