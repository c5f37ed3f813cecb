/*
 * Checks edits made to the text of JSON, JSON with comments, TOML and YAML, where the user's
 * comments, order and line ends must survive. The main pattern reads a text into data, edits the
 * text, reads the output again and compares it with the same changes applied by apply_to_value;
 * undoing must then give the original data back. Undo first compares the current text with the
 * values the forward edit wrote and reports a conflict if they differ, while a forward edit does
 * not look at the earlier values. Further tests cover which editor handles array roots, the
 * refusals of each format, the final check of the output, and the tree-level setters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_list_check.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform/toml.hpp"

namespace ortavi_adapters::patches {
namespace {

json::Value j(const char* text) { return json::Value::parse(text); }

std::string edited(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                   bool revert = false) {
  // A failure is recorded without stopping the test, and the empty string returned then lets later
  // checks run. The error is read only on the failing branch, since a good result has none.
  auto r = edit(text, format, changes, revert);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : std::string();
}

// Reads through the patch reader rather than parse_data, so comparisons use the same data form as
// the edits, including the wrapped TOML date-times. On failure it records the error and gives
// null.
json::Value read(std::string_view text, std::string_view format) {
  auto r = data(text, format);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : json::Value();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The js delimiter is needed because the text contains a closing parenthesis followed by a quote,
// as in "Bash(git status)", which would end a plain raw string early.
const char* kClaudeSettings = R"js({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "env": {
    "DISABLE_TELEMETRY": "1"
  },
  "permissions": {
    "allow": ["Bash(git status)", "Read(~/src/**)"]
  }
}
)js";

// Has line and block comments, a comment after a value, and trailing commas, so it can be read
// only as jsonc; the strict json reader would refuse it.
const char* kOpenCode = R"({
  // OpenCode configuration
  "$schema": "https://opencode.ai/config.json",
  "model": "anthropic/claude-sonnet-4-5", // default model
  "provider": {
    /* providers the user added */
    "local": {
      "npm": "@ai-sdk/openai-compatible",
      "options": {"baseURL": "http://127.0.0.1:11434/v1",},
    },
  },
  "autoupdate": false,
}
)";

// Mixes root keys, comments after values, a table name with a quoted path and a fractional number.
// Each is something that a rewrite of the whole text could reorder, drop or reformat.
const char* kCodex = R"(# Codex configuration
model = "gpt-5" # the default model
approval_policy = "on-request"
profile = "deep"

[features]
web_search = true # experimental
streaming = false

[profiles.deep]
model = "gpt-5-codex"
model_reasoning_effort = "high"

[projects."/home/me/src/app"]
trust_level = "trusted"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-server"]
startup_timeout_sec = 2.5
)";

struct RoundTrip {
  const char* name;
  const char* format;
  std::string text;
  // Each before must match what the text really holds, because undo writes it back. A wrong one
  // would still pass the forward edit and fail only when the original data is compared.
  std::vector<FieldChange> changes;
  std::vector<std::string> kept;  // text that must survive the forward edit
};

// The entry with the TOML kinds has to stay last, since another test takes it with back(). Within
// one entry no path may repeat or contain another, or the undo check could not match every change
// against a single state of the text.
std::vector<RoundTrip> round_trips() {
  return {
      {"claude settings",
       "json",
       kClaudeSettings,
       {{{"env", "ANTHROPIC_BASE_URL"}, std::nullopt, json::Value("https://relay.example.com")},
        {{"env", "ANTHROPIC_AUTH_TOKEN"}, std::nullopt, json::Value("sk-relay-key")},
        {{"model"}, json::Value("opus"), json::Value("claude-sonnet-4-5")},
        {{"env", "DISABLE_TELEMETRY"}, json::Value("1"), std::nullopt},
        {{"hooks"}, std::nullopt, j(R"({"b": [1, 2.5], "a": null})")}},
       {"\"$schema\": \"https://json.schemastore.org/claude-code-settings.json\",",
        "\"allow\": [\"Bash(git status)\", \"Read(~/src/**)\"]"}},
      {"opencode jsonc",
       "jsonc",
       kOpenCode,
       {{{"model"}, json::Value("anthropic/claude-sonnet-4-5"), json::Value("corvana/gpt-5")},
        {{"provider", "corvana"},
         std::nullopt,
         j(R"({"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "https://relay.example.com/v1", "apiKey": "k"}})")},
        {{"provider", "local", "options", "baseURL"}, json::Value("http://127.0.0.1:11434/v1"), std::nullopt}},
       {"// OpenCode configuration", "// default model", "/* providers the user added */", "\"autoupdate\": false,"}},
      {"codex toml",
       "toml",
       kCodex,
       {{{"model_provider"}, std::nullopt, json::Value("corva")},
        {{"model"}, json::Value("gpt-5"), json::Value("gpt-5.1")},
        {{"model_providers", "corva", "name"}, std::nullopt, json::Value("Corva")},
        {{"model_providers", "corva", "base_url"}, std::nullopt, json::Value("https://relay.example.com/v1")},
        {{"model_providers", "corva", "http_headers"}, std::nullopt, j(R"({"X-Z": "1", "X-A": "2"})")},
        {{"profiles", "deep", "model"}, json::Value("gpt-5-codex"), json::Value("gpt-5.1-codex")},
        {{"features", "streaming"}, json::Value(false), std::nullopt},
        {{"mcp_servers", "docs"},
         j(R"({"command": "npx", "args": ["-y", "docs-server"], "startup_timeout_sec": 2.5})"),
         std::nullopt}},
       {"# Codex configuration", "# the default model", "web_search = true # experimental",
        "[projects.\"/home/me/src/app\"]\ntrust_level = \"trusted\"\n"}},
      {"toml kinds come back as themselves",
       "toml",
       "[limits]\nratio = 0.75\nwhole = 1.0\nsince = 2024-05-01T08:30:00Z\nday = 2024-05-01\n"
       "at = 07:15:00\nlocal = 2024-05-01T08:30:00\nbig = 9007199254740993\nlist = [1.5, 2024-01-02]\n",
       {{{"limits"},
         j(R"({"ratio": 0.75, "whole": 1.0, "since": {"$toml_datetime": "2024-05-01T08:30:00Z"},
               "day": {"$toml_datetime": "2024-05-01"}, "at": {"$toml_datetime": "07:15:00"},
               "local": {"$toml_datetime": "2024-05-01T08:30:00"}, "big": 9007199254740993,
               "list": [1.5, {"$toml_datetime": "2024-01-02"}]})"),
         std::nullopt}},
       {}},
  };
}

TEST(Edit, ApplyThenUndoGivesTheOriginalDataBack) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.name);
    // Checks the fixture itself first, so that overlapping paths are reported as such and not as a
    // puzzling conflict during undo.
    EXPECT_TRUE(ortavi_adapters::testing::independent_paths(c.changes));
    const json::Value original = read(c.text, c.format);
    const std::string forward = edited(c.text, c.format, c.changes);
    // The expected data comes from the value-level model, independent of the text editor. If the
    // two disagree about creating or pruning parents, this comparison shows it.
    auto expected = apply_to_value(original, c.changes, false);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(read(forward, c.format), *expected);
    for (const auto& kept : c.kept) EXPECT_TRUE(contains(forward, kept)) << kept << "\n" << forward;
    const std::string back = edited(forward, c.format, c.changes, true);
    // Data is compared here, not text: undo may leave the layout different as long as it reads the
    // same.
    EXPECT_TRUE(json::equal(read(back, c.format), original)) << back;
  }
}

TEST(Edit, TomlKindsSurviveUndoAsThemselves) {
  // Takes the last table entry, whose one change removes the whole [limits] table. Undo must then
  // rebuild each value from JSON alone, with none of the original TOML text to copy from.
  const RoundTrip c = round_trips().back();
  const std::string forward = edited(c.text, c.format, c.changes);
  EXPECT_FALSE(contains(forward, "limits"));
  const std::string back = edited(forward, "toml", c.changes, true);
  const json::Value limits = read(back, "toml")["limits"];
  EXPECT_TRUE(limits["ratio"].is_number_float());
  EXPECT_TRUE(limits["whole"].is_number_float());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. A detour through floating point
  // would give 9007199254740992.
  EXPECT_TRUE(json::equal(limits["big"], json::Value(9007199254740993LL)));
  // Re-read through the TOML tree: the date-times are TOML date-times again.
  auto doc = ortavi_platform::toml::Document::parse(back);
  ASSERT_TRUE(doc.ok());
  auto table = doc->root().table("limits");
  ASSERT_TRUE(table.has_value());
  for (const char* key : {"since", "day", "at", "local"}) {
    auto v = table->value(key);
    ASSERT_TRUE(v.has_value()) << key;
    EXPECT_EQ(v->kind(), ortavi_platform::toml::Value::Kind::DateTime) << key;
  }
  // A date written as a quoted string would still look right to a reader of the text, but its kind
  // would have changed.
  EXPECT_FALSE(contains(back, "\"2024"));
}

TEST(Edit, UndoAfterTheUserChangedAWrittenValue) {
  const std::vector<FieldChange> changes = {
      {{"env", "ANTHROPIC_BASE_URL"}, std::nullopt, json::Value("https://relay.example.com")},
      {{"model"}, json::Value("opus"), json::Value("sonnet")}};
  const std::string forward = edited(kClaudeSettings, "json", changes);

  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // Each row replaces a piece of the forward output as a user might. The removal row takes the
  // comma along too, so the text stays valid JSON and the failure is a conflict, not a parse
  // error.
  for (const Case& c : std::vector<Case>{
           {"value changed", "\"model\": \"sonnet\"", "\"model\": \"haiku\""},
           {"member removed", "\"model\": \"sonnet\",", ""},
           {"nested value changed", "https://relay.example.com", "https://other.example.com"},
       }) {
    std::string changed = forward;
    // Replacing at a position that was not found would throw, so a change in the output's spacing
    // is caught here with the case name.
    ASSERT_TRUE(contains(changed, c.from)) << c.name;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    auto r = edit(changed, "json", changes, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "PROFILE_CONFLICT");
    EXPECT_TRUE(r.error().retryable);
  }

  // A member that was absent before and is there now (even as null) conflicts.
  const std::vector<FieldChange> removal = {{{"permissions"}, j(R"({"allow": []})"), std::nullopt}};
  // The before given in this change differs from the real permissions, and the edit still succeeds
  // because the forward direction does not compare it.
  const std::string removed = edited(kClaudeSettings, "json", removal);
  // Cuts the text at its last closing brace and adds the member there. The null makes the path
  // present, while the change left it absent.
  auto added_back = edit(removed.substr(0, removed.rfind('}')) + ", \"permissions\": null}", "json", removal, true);
  ASSERT_FALSE(added_back.ok());
  EXPECT_EQ(added_back.error().code, "PROFILE_CONFLICT");

  // 1 rewritten as 1.0 is a change.
  const std::vector<FieldChange> number = {{{"n"}, std::nullopt, json::Value(1)}};
  // The two numbers are equal in value, so this holds only if the comparison also looks at the
  // number's kind.
  auto as_float = edit("{\"n\": 1.0}", "json", number, true);
  ASSERT_FALSE(as_float.ok());
  EXPECT_EQ(as_float.error().code, "PROFILE_CONFLICT");

  // Forward edits never compare `before`.
  EXPECT_TRUE(edit("{\"model\": \"x\"}", "json", changes, false).ok());
}

TEST(Edit, UndoChecksEveryChangeAgainstTheFileAsRead) {
  // Two changes of one path: both are compared with what the file holds.
  const std::vector<FieldChange> twice = {{{"a"}, json::Value(0), json::Value(1)},
                                          {{"a"}, json::Value(1), json::Value(2)}};
  // Undoing step by step from the end would work: 2 back to 1, then 1 back to 0. It is refused
  // because the first change expects 1 while the file holds 2, and no intermediate state is
  // considered.
  auto r = edit("{\"a\": 2}", "json", twice, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "PROFILE_CONFLICT");
}

TEST(Edit, StoredNullBeforeIsRemovedOnUndo) {
  const std::vector<FieldChange> changes = {{{"effort"}, json::Value(nullptr), json::Value("high")}};
  const std::string forward = edited("{\"effort\": null, \"k\": 1}", "json", changes);
  // Sends the list through its stored text, where null and absent look the same, so the before
  // comes back as absent and the undo removes the member. The in-memory list still holds a real
  // null, so undoing with it restores that null.
  auto stored_back = list_from_stored(*json::parse_strict(json::write(stored(changes))));
  ASSERT_TRUE(stored_back.ok());
  EXPECT_EQ(read(edited(forward, "json", *stored_back, true), "json"), j(R"({"k": 1})"));
  // Undoing the in-memory list writes the null back.
  EXPECT_EQ(read(edited(forward, "json", changes, true), "json"), j(R"({"effort": null, "k": 1})"));
}

// An undo that knows the document its forward edit began from takes a JSON
// object that edit created away when it is emptied, also when the user wrote
// comments into it since (those stay); an object that was there before stays.
TEST(Edit, UndoTakesAJsonObjectItCreatedAwayKeepingTheUsersComments) {
  const std::vector<FieldChange> changes = {
      {{"provider", "relay"}, std::nullopt, j(R"({"key": "sk-1", "models": {"m": {}}})")}};
  struct Case {
    const char* what;
    std::string earlier_text;  // what the forward edit began from
    // With stays set, the expected document keeps "provider" as an empty object, because it
    // existed, already empty, before the edit.
    bool stays;                // "provider" left, emptied
  };
  const Case cases[] = {
      {"created", "{\n  \"theme\": \"x\"\n}\n", false},
      {"there before", "{\n  \"theme\": \"x\",\n  \"provider\": {}\n}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = edited(c.earlier_text, "jsonc", changes);
    // Puts one comment directly inside the added object and one a level deeper, so both sit in
    // parts that the undo removes.
    for (const auto& [opening, note] : {std::pair<std::string, std::string>{"\"relay\": {", "// mine, on the relay"},
                                        {"\"models\": {", "/* mine, on models */"}}) {
      const auto at = text.find(opening);
      ASSERT_NE(at, std::string::npos) << text;
      // Inserts at the start of the line after the opening brace. This relies on the editor
      // writing these objects over several lines.
      text.insert(text.find('\n', at) + 1, "      " + note + "\n");
    }
    // Passes the document as it was before the forward edit. That is what lets the undo tell a
    // "provider" it created from one that was already there and empty; the text alone looks alike
    // in both cases.
    auto r = undo(text, "jsonc", changes, read(c.earlier_text, "jsonc"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(contains(*r, "// mine, on the relay")) << *r;
    EXPECT_TRUE(contains(*r, "/* mine, on models */")) << *r;
    // The search includes the closing quote so that it finds the member name and not the word in
    // the surviving comment.
    EXPECT_FALSE(contains(*r, "relay\"")) << *r;
    EXPECT_EQ(contains(*r, "\"provider\""), c.stays) << *r;
    json::Value want = read(c.earlier_text, "jsonc");
    if (c.stays) want["provider"] = json::Value::object();
    EXPECT_TRUE(json::equal(read(*r, "jsonc"), want)) << *r;
  }
}

TEST(Edit, ByteOrderMarksAndLineEnds) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<FieldChange> add = {{{"env", "ANTHROPIC_MODEL"}, std::nullopt, json::Value("m")}};

  const std::string crlf = bom + "{\r\n  // settings\r\n  \"model\": \"opus\"\r\n}\r\n";
  const std::string out = edited(crlf, "jsonc", add);
  EXPECT_EQ(out.substr(0, 3), bom);
  // The mark must appear once: keeping the original and adding another would put a second one
  // here.
  EXPECT_NE(out.substr(3, 3), bom);
  EXPECT_TRUE(contains(out, "\"ANTHROPIC_MODEL\""));
  // Every line feed needs a carriage return before it, including those on lines the editor added.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << "bare LF at " << i << "\n" << out;
    }
  }
  EXPECT_EQ(read(out, "jsonc"), j(R"({"model": "opus", "env": {"ANTHROPIC_MODEL": "m"}})"));

  // Two marks at the start are reduced to one, even under the strict json format.
  const std::string two = bom + bom + "{\"model\": \"opus\"}\n";
  const std::string one = edited(two, "json", add);
  EXPECT_EQ(one.substr(0, 3), bom);
  EXPECT_NE(one.substr(3, 3), bom);

  // Only the second line ends in CRLF, yet the whole output uses it. The change list is empty, so
  // line ends are made uniform even when no member is edited.
  const std::string mixed = "{\n  \"a\": 1,\r\n  \"b\": 2\n}\n";
  const std::string uniform = edited(mixed, "json", {});
  EXPECT_EQ(uniform, "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n");

  // The reverse case: a text with plain line feeds and no mark gains neither.
  const std::string lf = "{\n  \"a\": 1\n}\n";
  const std::string lf_out = edited(lf, "json", add);
  EXPECT_FALSE(contains(lf_out, "\r"));
  EXPECT_FALSE(contains(lf_out, bom));

  const std::string toml_crlf = bom + "# c\r\nmodel = \"a\"\r\n\r\n[t]\r\nx = 1\r\n";
  // Adds one key to an existing table and one at the root, so new lines are written in two places
  // and both must follow the CRLF style.
  const std::string toml_out = edited(
      toml_crlf, "toml", {{{"t", "y"}, std::nullopt, json::Value(2)}, {{"effort"}, std::nullopt, json::Value("high")}});
  EXPECT_EQ(toml_out.substr(0, 3), bom);
  for (std::size_t i = 0; i < toml_out.size(); ++i) {
    if (toml_out[i] == '\n') {
      EXPECT_TRUE(i > 0 && toml_out[i - 1] == '\r') << toml_out;
    }
  }
  EXPECT_EQ(read(toml_out, "toml"), j(R"({"model": "a", "effort": "high", "t": {"x": 1, "y": 2}})"));
}

TEST(Edit, EmptyChangeListGivesTheTextBack) {
  EXPECT_EQ(edited(kClaudeSettings, "json", {}), kClaudeSettings);
  EXPECT_EQ(edited(kOpenCode, "jsonc", {}), kOpenCode);
  EXPECT_EQ(edited(kCodex, "toml", {}), kCodex);
  // No changes: an array root is not checked.
  EXPECT_EQ(edited("[1, 2]", "json", {}), "[1, 2]");
}

TEST(Edit, JsonMembersKeepTheirPlaceAndComments) {
  const std::string text = "{\n  // model first\n  \"model\": \"opus\", // trailing note\n  \"z\": 1\n}\n";
  const std::string out =
      edited(text, "jsonc",
             {{{"model"}, std::nullopt, json::Value("sonnet")}, {{"new"}, std::nullopt, j(R"({"b": 1, "a": 2})")}});
  // The replaced value sits between a comment above and one on its own line. Matching the whole
  // run shows that only the value's characters changed.
  EXPECT_TRUE(contains(out, "  // model first\n  \"model\": \"sonnet\", // trailing note\n  \"z\": 1"));
  // New members go after the existing ones. Inside a new object the keys are sorted, so "a"
  // precedes "b" although it was given second.
  EXPECT_LT(out.find("\"z\""), out.find("\"new\""));
  EXPECT_LT(out.find("\"a\""), out.find("\"b\""));
}

TEST(Edit, JsonPathsThroughObjects) {
  const std::vector<FieldChange> set = {{{"env", "ANTHROPIC_MODEL"}, std::nullopt, json::Value("m")}};
  const std::string added = edited("{}", "json", set);
  EXPECT_EQ(read(added, "json"), j(R"({"env": {"ANTHROPIC_MODEL": "m"}})"));
  // The forward edit had to create "env", so undoing it must remove the emptied "env" as well.
  EXPECT_EQ(read(edited(added, "json", set, true), "json"), j("{}"));

  const std::vector<FieldChange> remove = {{{"env", "X"}, json::Value("v"), std::nullopt}};
  // Removing a member that is not there still drops the empty object on its path. When that object
  // is missing too, as in the next check, the text stays byte for byte the same.
  EXPECT_EQ(read(edited("{\"env\": {}, \"k\": 1}", "json", remove), "json"), j(R"({"k": 1})"));
  EXPECT_EQ(edited("{\"k\": 1}", "json", remove), "{\"k\": 1}");
  auto through_string = edit("{\"env\": \"x\"}", "json", remove, false);
  ASSERT_FALSE(through_string.ok());
  EXPECT_EQ(through_string.error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_EQ(through_string.error().message, "待修改字段的结构不是对象，请先检查配置原文。");
  auto empty_path = edit("{}", "json", {{{}, std::nullopt, json::Value(1)}}, false);
  ASSERT_FALSE(empty_path.ok());
  EXPECT_EQ(empty_path.error().code, "CONFIG_WRITE_UNSUPPORTED");
}

TEST(Edit, WorkBuddyHandOverAndArrayRoots) {
  const char* kRootError = "配置根节点须为对象。";
  // One-segment path on an array root: the WorkBuddy editor's, not the
  // JSONC editor's refusal of a non-object root.
  auto handed = edit("[{\"id\": \"a\"}]", "json", {{{"a"}, std::nullopt, std::nullopt}}, false);
  // Only the JSONC editor's refusal is ruled out. Success or another editor's error both pass, so
  // this pins who handles the path and not what comes of it.
  EXPECT_FALSE(!handed.ok() && handed.error().message == kRootError);
  auto models_path = edit("[{\"id\": \"a\"}]", "json", {{{"models", "a"}, std::nullopt, std::nullopt}}, false);
  EXPECT_FALSE(!models_path.ok() && models_path.error().message == kRootError);

  // Two segments on an array root do not qualify for the hand-over unless the first is "models",
  // so the JSONC editor gets the path and refuses the root.
  auto jsonc_editor = edit("[{\"id\": \"a\"}]", "json", {{{"a", "b"}, std::nullopt, json::Value(1)}}, false);
  ASSERT_FALSE(jsonc_editor.ok());
  EXPECT_EQ(jsonc_editor.error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_EQ(jsonc_editor.error().message, kRootError);

  auto jsonc_array = edit("[{\"id\": \"a\"}]", "jsonc", {{{"a"}, std::nullopt, std::nullopt}}, false);
  ASSERT_FALSE(jsonc_array.ok());
  // Under jsonc an array root is already refused when the text is read, so the code is the parse
  // error and not the write error seen just above.
  EXPECT_EQ(jsonc_array.error().code, "CONFIG_PARSE_ERROR");

  // An object with a models array: "models" + id goes to WorkBuddy, "models"
  // alone stays with the JSONC editor.
  const std::string models = "{\"models\": [{\"id\": \"a\"}], \"x\": 1}";
  // Replaces the complete array as an ordinary member. No id follows "models", so no entry has to
  // be looked up.
  const std::string replaced = edited(models, "json", {{{"models"}, std::nullopt, j("[]")}});
  EXPECT_EQ(read(replaced, "json"), j(R"({"models": [], "x": 1})"));
  auto entry = edit(models, "json", {{{"models", "a", "url"}, std::nullopt, json::Value("u")}}, false);
  if (entry.ok()) {
    // Whatever the WorkBuddy editor wrote, it was not the JSONC editor's
    // refusal of a path through an array.
    EXPECT_TRUE(contains(*entry, "\"url\""));
  } else {
    EXPECT_NE(entry.error().message, "待修改字段的结构不是对象，请先检查配置原文。");
  }
  // Under "jsonc" there is never a hand-over.
  auto no_hand_over = edit(models, "jsonc", {{{"models", "a", "url"}, std::nullopt, json::Value("u")}}, false);
  // The same text and path as above, with only the format name changed, ends in the refusal to
  // walk through an array.
  ASSERT_FALSE(no_hand_over.ok());
  EXPECT_EQ(no_hand_over.error().message, "待修改字段的结构不是对象，请先检查配置原文。");
}

TEST(Edit, TomlNewTablesAndRemovals) {
  const std::vector<FieldChange> name = {{{"model_providers", "corva", "name"}, std::nullopt, json::Value("Corva")}};
  const std::string text = "model = \"gpt-5\"\n\n[features]\nx = true\n";
  const std::string out = edited(text, "toml", name);
  // Only the deepest table gets a header. TOML lets [model_providers.corva] define its parent
  // implicitly, so a separate [model_providers] line is not written.
  EXPECT_TRUE(contains(out, "[model_providers.corva]\nname = \"Corva\""));
  EXPECT_FALSE(contains(out, "[model_providers]"));
  EXPECT_TRUE(contains(out, "model = \"gpt-5\"\n\n[features]\nx = true\n"));
  const std::string back = edited(out, "toml", name, true);
  // The undo removes the created header along with the key; an empty table left behind would make
  // the data differ from the original.
  EXPECT_FALSE(contains(back, "model_providers"));
  EXPECT_EQ(read(back, "toml"), read(text, "toml"));

  // A new root key lands among the root keys, never under the last table.
  const std::string root = edited(text, "toml", {{{"model_provider"}, std::nullopt, json::Value("corva")}});
  // A key written after a header belongs to that table, so appending at the end of the text would
  // turn this one into features.model_provider.
  EXPECT_LT(root.find("model_provider"), root.find("[features]"));
  EXPECT_EQ(read(root, "toml")["features"], j(R"({"x": true})"));
}

TEST(Edit, TomlReplacedValueKeepsItsComment) {
  const std::string out = edited("model = \"gpt-5\"   # pinned\nother = 1\n", "toml",
                                 {{{"model"}, json::Value("gpt-5"), json::Value("gpt-5.1")}});
  // The whole output is compared, so even the three spaces before the comment must stay.
  EXPECT_EQ(out, "model = \"gpt-5.1\"   # pinned\nother = 1\n");
}

TEST(Edit, TomlRefusals) {
  struct Case {
    const char* name;
    const char* text;
    FieldChange change;
    const char* message;
  };
  // The first rows need a path to pass through something that is not a plain table, which fails
  // for removals as well. The others carry values TOML cannot take: null at any depth, and
  // 9223372036854775808, one more than the largest signed 64-bit integer.
  for (const Case& c : std::vector<Case>{
           {"through a string",
            "a = \"x\"\n",
            {{"a", "b"}, std::nullopt, json::Value(1)},
            "待修改的 TOML 配置段不是表。"},
           {"through an array of tables",
            "[[a]]\nb = 1\n",
            {{"a", "b"}, std::nullopt, json::Value(1)},
            "待修改的 TOML 配置段不是表。"},
           {"through an array of tables, removal",
            "[[a]]\nb = 1\n",
            {{"a", "b"}, std::nullopt, std::nullopt},
            "待修改的 TOML 配置段不是表。"},
           {"null", "", {{"a"}, std::nullopt, json::Value(nullptr)}, "TOML 不支持空值。"},
           {"nested null", "", {{"a"}, std::nullopt, j(R"({"b": [1, null]})")}, "TOML 不支持空值。"},
           {"2^63", "", {{"a"}, std::nullopt, json::Value(9223372036854775808ULL)}, "不支持此 TOML 数值。"},
       }) {
    auto r = edit(c.text, "toml", {c.change}, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED") << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // The change list is empty, so the failure comes from reading the text and has the parse error
  // code.
  auto invalid = edit("a = \n", "toml", {}, false);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, "CONFIG_PARSE_ERROR");
}

TEST(Edit, TomlNumbersAreWrittenExactly) {
  // Covers the edges of number writing: 1.0 must not turn into the integer 1, 2^53 + 1 must keep
  // its last digit, and 2^63 - 1 is given as unsigned but still fits TOML's signed range.
  const std::string out = edited("", "toml",
                                 {{{"half"}, std::nullopt, json::Value(0.5)},
                                  {{"one"}, std::nullopt, json::Value(1.0)},
                                  {{"big"}, std::nullopt, json::Value(9007199254740993LL)},
                                  {{"max"}, std::nullopt, json::Value(9223372036854775807ULL)},
                                  {{"neg"}, std::nullopt, json::Value(-3)}});
  const json::Value v = read(out, "toml");
  EXPECT_TRUE(json::equal(v["half"], json::Value(0.5)));
  EXPECT_TRUE(json::equal(v["one"], json::Value(1.0)));
  EXPECT_TRUE(json::equal(v["big"], json::Value(9007199254740993LL)));
  EXPECT_TRUE(json::equal(v["max"], json::Value(9223372036854775807LL)));
  EXPECT_TRUE(json::equal(v["neg"], json::Value(-3)));
  // Checks the digits in the text as well, so that an exponent or rounded form cannot slip through
  // by way of the reader.
  EXPECT_TRUE(contains(out, "9007199254740993"));
}

TEST(VerifyEdit, RefusesAnOutputThatReadsDifferently) {
  const std::string before = "model = \"a\"\n\n[t]\nx = 1\n";
  const json::Value document = read(before, "toml");
  // The expected data has "effort" at the root. Appended after [t], the same line reads as
  // t.effort, so valid syntax alone is not enough for the output to pass.
  const std::vector<FieldChange> changes = {{{"effort"}, std::nullopt, json::Value("high")}};
  // The root key under the last table still parses, but is not the change.
  Status misplaced = verify_edit(before + "effort = \"high\"\n", "toml", document, changes, false);
  ASSERT_FALSE(misplaced.ok());
  EXPECT_EQ(misplaced.error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_TRUE(verify_edit("model = \"a\"\neffort = \"high\"\n\n[t]\nx = 1\n", "toml", document, changes, false).ok());
  // The undo direction compares with `before`.
  EXPECT_TRUE(verify_edit(before, "toml", document, changes, true).ok());
  // Output that does not read at all fails with the reader's error.
  Status unreadable = verify_edit("model = ", "toml", document, changes, false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, "CONFIG_PARSE_ERROR");
  // A NaN elsewhere in the file equals itself.
  const std::string with_nan = "n = nan\n";
  // NaN is unequal to itself under ordinary floating-point comparison, so a plain comparison of
  // whole documents would refuse every edit to a file that contains one.
  EXPECT_TRUE(verify_edit(with_nan, "toml", read(with_nan, "toml"), {}, false).ok());
  EXPECT_TRUE(edit(with_nan, "toml", {{{"m"}, std::nullopt, json::Value(1)}}, false).ok());
}

TEST(Edit, ValuesPastTheEditorsNestingLimitAreRefused) {
  json::Value deep = json::Value::array();
  // Wraps the value 130 times around an empty array, giving 131 nested levels, which is past what
  // the editors accept.
  for (int i = 0; i < 130; ++i) deep = json::Value::array({deep});
  struct Case {
    const char* format;
    const char* text;
  };
  // An empty text is a valid TOML document, while JSON needs at least an empty object, so each
  // format starts from its smallest usable text.
  for (const Case& c : std::vector<Case>{{"json", "{}"}, {"jsonc", "{}"}, {"toml", ""}}) {
    auto r = edit(c.text, c.format, {{{"a"}, std::nullopt, deep}}, false);
    ASSERT_FALSE(r.ok()) << c.format;
    EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED") << c.format;
  }
}

TEST(Edit, ReadErrorsPassThrough) {
  // Even with nothing to change the text is read first, so a syntax error is reported and the
  // broken text is not handed back.
  auto r = edit("{\"a\": 1,}", "json", {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CONFIG_PARSE_ERROR");
  auto dup = edit("{\"a\": 1, \"a\": 2}", "jsonc", {}, false);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "JSON 包含重复字段，存在歧义；已拒绝读取摘要。");
}

TEST(JsonSet, DirectOnTheTree) {
  auto doc = ortavi_platform::jsonc::Document::parse("{\"a\": {\"b\": 1}}");
  ASSERT_TRUE(doc.ok());
  // Calls the setter on the parsed tree, without the reading and checking that edit adds. Removing
  // "b" empties "a", and the setter removes "a" too.
  ASSERT_TRUE(json_set(*doc->root_object(), {"a", "b"}, std::nullopt).ok());
  EXPECT_EQ(doc->root_object()->find("a"), nullptr);
  // Removing a path that does not exist succeeds and must not create "x" on the way, as the empty
  // root confirms.
  EXPECT_TRUE(json_set(*doc->root_object(), {"x", "y"}, std::nullopt).ok());
  EXPECT_TRUE(doc->root_object()->empty());
}

TEST(TomlValue, Kinds) {
  using Kind = ortavi_platform::toml::Value::Kind;
  struct Case {
    const char* json;
    Kind kind;
  };
  // An object becomes a date-time only if "$toml_datetime" is its sole member and the text is a
  // real date or time. Otherwise it stays an ordinary table, so user data that happens to use the
  // name is kept. The fraction decides the number's kind: 5 is an integer, 5.0 a float.
  for (const Case& c : std::vector<Case>{{"true", Kind::Boolean},
                                         {"-5", Kind::Integer},
                                         {"5", Kind::Integer},
                                         {"5.0", Kind::Float},
                                         {"\"s\"", Kind::String},
                                         {"[1, \"a\"]", Kind::Array},
                                         {R"({"$toml_datetime": "1979-05-27T07:32:00Z"})", Kind::DateTime},
                                         {R"({"$toml_datetime": "not a date"})", Kind::Table},
                                         {R"({"$toml_datetime": "1979-05-27", "x": 1})", Kind::Table},
                                         {R"({"b": 1, "a": 2})", Kind::Table}}) {
    auto v = toml_value(j(c.json));
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(v->kind(), c.kind) << c.json;
  }
  auto table = toml_value(j(R"({"b": 1, "a": 2})"));
  // The table's members follow key order, which keeps the written TOML the same however the object
  // was given.
  EXPECT_EQ(table->members().front().first, "a");
}

TEST(Edit, YamlApplyThenUndo) {
  const std::string text = "# Harness patch\n- id: llm-deepseek\n  config:\n    model: old\n- id: 7\n  config: {}\n";
  // The root is a sequence, so the first segment is an item's id. One change reaches into an
  // existing item; the other names an id not present, so the complete item is appended and undo
  // removes it again. The item with the numeric id 7 and its empty config must come through
  // untouched.
  const std::vector<FieldChange> changes = {
      {{"llm-deepseek", "config", "model"}, json::Value("old"), json::Value("deepseek-chat")},
      {{"agent-default-model"}, std::nullopt, j(R"({"id": "agent-default-model", "config": {"model": "m"}})")}};
  // Both spellings of the format name must lead to the same reader and editor.
  for (const char* format : {"yaml", "yml"}) {
    const json::Value original = read(text, format);
    const std::string forward = edited(text, format, changes);
    EXPECT_TRUE(contains(forward, "# Harness patch"));
    EXPECT_EQ(read(forward, format), *apply_to_value(original, changes, false));
    EXPECT_EQ(read(edited(forward, format, changes, true), format), original);
  }
}

}  // namespace
}  // namespace ortavi_adapters::patches
