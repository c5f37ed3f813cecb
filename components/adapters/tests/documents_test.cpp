/*
 * Pins down how configuration text becomes JSON data, which values in that data count as secrets,
 * and how two kinds of file with their own layouts are read. The parsing tests feed text and a
 * format name to parse_data and compare acceptance, error code and exact message, since callers
 * see those strings. The masking tests start from data that is already parsed and compare whole
 * path lists, so both the order and the completeness of the paths matter. The last groups hold the
 * YAML reader to the structures it must refuse, then check model lists and the choice of one entry
 * from them.
 */
#include "ortavi_adapters/documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_adapters/workbuddy.hpp"
#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform_testing/mutated_texts.hpp"

namespace ortavi_adapters {
namespace {

using documents::parse_data;
using documents::Path;

// One text read under one format name; ok says whether the root is accepted. The same text can
// differ by format: "[1]" passes as json but is refused as jsonc and under an unrecognised name,
// where an object still passes.
struct RootCase {
  const char* text;
  const char* format;
  bool ok;
};

TEST(ParseData, RootsByFormat) {
  for (const RootCase& c : std::vector<RootCase>{
           {"{}", "json", true},
           {"[1]", "json", true},
           {"[1]", "jsonc", false},
           {"[1]", "unknown", false},
           {"{\"a\": 1}", "unknown", true},
           {"- 1\n", "yaml", true},
           {"- 1\n", "yml", true},
           {"a: 1\n", "yml", true},
           {"3", "json", false},
           {"\"x\"", "json", false},
           {"", "yaml", false},
           {"a = 1\n", "toml", true},
       }) {
    auto r = parse_data(c.text, c.format);
    EXPECT_EQ(r.ok(), c.ok) << c.text << " as " << c.format;
    // The wording is compared only for refusals with this code, and empty text is exempt, so the
    // empty YAML row pins the refusal alone and not its message.
    if (!r.ok() && r.error().code == "CONFIG_PARSE_ERROR" && std::string(c.text) != "") {
      EXPECT_EQ(r.error().message, "配置根节点须为对象。") << c.text;
    }
  }
}

TEST(ParseData, MessagesPerFormat) {
  auto toml = parse_data("a = \n", "toml");
  ASSERT_FALSE(toml.ok());
  EXPECT_EQ(toml.error().message, "TOML 格式无效，请检查文件。");
  // The comment between the two members must not hide the repeat: "a" occurs twice in one object,
  // so the read is refused instead of letting one value win.
  auto jsonc = parse_data("{\"a\": 1, /* x */ \"a\": 2}", "jsonc");
  ASSERT_FALSE(jsonc.ok());
  EXPECT_EQ(jsonc.error().message, "JSON 包含重复字段，存在歧义；已拒绝读取摘要。");
  auto jsonc_ok = parse_data("{\n  // c\n  \"a\": [1, 2,],\n}\n", "jsonc");
  ASSERT_TRUE(jsonc_ok.ok());
  EXPECT_EQ(*jsonc_ok, json::Value::parse(R"({"a": [1, 2]})"));
  // The trailing comma that the jsonc case above accepts is an error under "json". The two formats
  // must not share one lenient reader.
  auto strict = parse_data("{\"a\": 1,}", "json");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message, "JSON 配置格式无效；为保护敏感信息，未返回原始行。");
  auto yaml = parse_data("a: [\n", "yaml");
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().code, "HARNESS_CONFIG_UNSUPPORTED");
  // The YAML result is left out of this loop because it carries HARNESS_CONFIG_UNSUPPORTED, not
  // the parse error code shared by the other three.
  for (const auto* r : {&toml, &jsonc, &strict}) {
    EXPECT_EQ(r->error().code, "CONFIG_PARSE_ERROR");
    EXPECT_FALSE(r->error().retryable);
  }
}

// What the JSON-with-comments reading gave when the strict reader checked a
// blanked copy first and a second reader then took the value.
ortavi_platform::Result<json::Value> two_reader_jsonc(std::string_view text) {
  // The strict check has to run first. When a text both repeats a key and has another fault, the
  // error returned here is the one the comparison below expects.
  auto check = strict_json(normalize_jsonc(text));
  if (!check.ok()) return check.error();
  auto read = ortavi_platform::jsonc::read(text);
  // Two outcomes meet here: a failed result means the syntax was refused, while a good result
  // holding an empty optional means the text had no value. They share a code and differ only in
  // message.
  if (!read.ok() || !read->has_value()) {
    return ortavi_platform::AppError::make("CONFIG_PARSE_ERROR",
                                           read.ok() ? "配置为空。" : "JSONC 格式无效，请检查文件。", false);
  }
  if (!(*read)->is_object())
    return ortavi_platform::AppError::make("CONFIG_PARSE_ERROR", "配置根节点须为对象。", false);
  // The first dereference opens the result and the second the optional; both were checked above,
  // so the value can be moved out.
  return std::move(**read);
}

// Compares parse_data with the reference reader above over many damaged variants of the seeds.
// Acceptance, value and complete error must agree, so a change in which fault is reported first
// shows up here even when both readers refuse.
TEST(ParseData, JsoncReadsOnceAsTheTwoReadersDid) {
  const std::string seeds[] = {
      "{\n  // c\n  \"a\": [1, {\"k\": 2},],\n  \"b\": {\"a\": 1}, /* x */\n}\n",
      "{\"a\": 1, \"a\": 2}",
      "{a: 1, \"b\": [1, /* y */ ,]}",
      "{\"s\": \"// not /* a comment\", \"t\": \"\\\"\"}",
      "{ , } /* open",
  };
  // The NUL mark is built by length because a "\0" literal converted to a string would be empty.
  // The byte 0xff never occurs in valid UTF-8, so it exercises the encoding checks.
  const std::string marks[] = {",", "/", "*", "\"", "}", "]", "{", "[", "a", std::string(1, '\0'), "\xff"};
  const std::vector<std::string> texts = ortavi_platform_testing::mutated_texts(seeds, marks);
  int refused = 0;
  for (const std::string& text : texts) {
    auto want = two_reader_jsonc(text);
    auto got = parse_data(text, "jsonc");
    ASSERT_EQ(got.ok(), want.ok()) << text;
    if (want.ok()) {
      EXPECT_TRUE(json::equal(*got, *want)) << text;
    } else {
      ++refused;
      EXPECT_EQ(got.error(), want.error()) << text;
    }
  }
  // Guards against a run that proves little: if nearly all variants parsed, the error comparison
  // would hardly be exercised. More than 100 refusals are required.
  EXPECT_GT(refused, 100);
}

// Names are split into words at underscores, hyphens, dots and capitals, without regard to case,
// and the closing word decides. "proxyAuth" therefore matches, and the digit in "token2" does not
// prevent a match.
TEST(IsCredential, Names) {
  for (const char* name : {"token", "Secret", "id_token", "PASSWORD", "secret_key", "access-token", "bearerToken",
                           "refresh_token", "client_secret", "Authorization", "experimental_bearer_token", "apiKey",
                           "OPENAI_API_KEY", "x-api-key", "ANTHROPIC_AUTH_TOKEN", "authToken",
                           // The last word says what the value is.
                           "GITHUB_PERSONAL_ACCESS_TOKEN", "my_token", "key", "auth", "APIKey", "SLACK_BOT_TOKEN",
                           "AWS_SECRET_ACCESS_KEY", "db.password", "proxyAuth", "token2", "gcp-credentials"}) {
    EXPECT_TRUE(documents::is_credential(name)) << name;
  }
  // These hold a secret word in the wrong place or form. "token_limit" ends in another word,
  // "monkey" merely ends in the letters of "key", and plurals such as "tokens" are refused
  // although "gcp-credentials" above is accepted.
  for (const char* name : {"tokens", "apikeys", "passwords", "model", "token_limit", "secretName", "auth_mode",
                           "preferred_auth_method", "keyboard", "max_output_tokens", "monkey", "keys", ""}) {
    EXPECT_FALSE(documents::is_credential(name)) << name;
  }
}

// What the files view masks: values under names that say they are secrets,
// wherever they sit (an MCP server's env, nested objects, arrays), and header
// texts that carry one.
TEST(SensitivePaths, SecretBearingMembersAndHeaderStrings) {
  // Each want list is compared as an ordered vector. Members come in key order, not text order, so
  // "extra_headers" precedes "headers" below, and array positions appear as decimal strings such
  // as "1". A number under a secret name, like the password 3, is not listed.
  struct Case {
    const char* doc;
    std::vector<Path> want;
  } cases[] = {
      {R"({"mcpServers": {"github": {"command": "npx", "env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_1", "LOG": "x"}}}})",
       {{"mcpServers", "github", "env", "GITHUB_PERSONAL_ACCESS_TOKEN"}}},
      {R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "X-Api-Key: sk-1\nX-Trace: on", "ANTHROPIC_MODEL": "m"}})",
       {{"env", "ANTHROPIC_CUSTOM_HEADERS"}}},
      {R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "X-Trace: on\r\nAuthorization: Bearer t"}})",
       {{"env", "ANTHROPIC_CUSTOM_HEADERS"}}},
      // Header text without a credential stays readable.
      {R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "X-Trace: on\nAccept: */*"}})", {}},
      // Header lines as an array, and headers as an object.
      {R"({"provider": {"headers": ["Accept: x", "x-goog-api-key: k"], "extra_headers": {"Private-Token": "p", "Accept": "y"}}})",
       {{"provider", "extra_headers", "Private-Token"}, {"provider", "headers", "1"}}},
      {R"({"servers": [{"name": "a", "auth": "u:p"}, {"name": "b", "password": 3, "db": {"passwd": "q"}}]})",
       {{"servers", "0", "auth"}, {"servers", "1", "db", "passwd"}}},
      // A string that only looks like a header under another name is left.
      {R"({"note": "Authorization: none", "auth_mode": "apikey", "model_tokens": "128"})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(documents::sensitive_paths(json::Value::parse(c.doc)), c.want) << c.doc;
  }
}

TEST(SensitivePaths, HarnessCredentialsAndWorkBuddyModels) {
  // Under "refs" each string is masked whatever its name, at any depth shown, while the number 3
  // is skipped. Elsewhere the name rule applies, so the "key" strings in records 0 and 2 are
  // listed and the numeric key 7 is not.
  const json::Value harness = json::Value::parse(R"({
    "version": 1,
    "refs": {"ORTAVI_DEEPSEEK_API_KEY": "sk-1", "other": "x", "nested": {"deep": "y"}, "n": 3},
    "records": [{"id": "a", "key": "k1"}, {"id": "b", "key": 7}, {"id": "c", "config": {"key": "not-under-records-root"}}]
  })");
  EXPECT_EQ(documents::sensitive_paths(harness), (std::vector<Path>{{"records", "0", "key"},
                                                                    {"records", "2", "config", "key"},
                                                                    {"refs", "ORTAVI_DEEPSEEK_API_KEY"},
                                                                    {"refs", "nested", "deep"},
                                                                    {"refs", "other"}}));

  // With an array as root, a path starts with the element's position. Elements 1 and 2 drop out
  // because one has no apiKey and the other holds the number 5.
  const json::Value models = json::Value::parse(R"([
    {"id": "a", "apiKey": "k", "url": "u"}, {"id": "b"}, {"id": "c", "apiKey": 5}, {"id": "d", "apiKey": "k2"}
  ])");
  EXPECT_EQ(documents::sensitive_paths(models), (std::vector<Path>{{"0", "apiKey"}, {"3", "apiKey"}}));

  // A string directly at "refs" is itself masked. An object under "token" is not masked as a
  // whole: its members are judged by their own names, and neither "value" nor "count" is a secret
  // name.
  const json::Value claude = json::Value::parse(R"({
    "env": {"ANTHROPIC_AUTH_TOKEN": "t", "ANTHROPIC_MODEL": "m"},
    "refs": "top-level-string",
    "token": {"value": "inner", "count": 2}
  })");
  EXPECT_EQ(documents::sensitive_paths(claude), (std::vector<Path>{{"env", "ANTHROPIC_AUTH_TOKEN"}, {"refs"}}));
}

// The reader keeps an application tag as data, but refuses structures that plain JSON members
// cannot represent, such as integer or sequence keys. One code and message cover syntax errors and
// unsupported structures alike.
TEST(DeepseekData, TagsMergeKeysKeysAndDepth) {
  auto tagged = deepseek::data("a: !secret abc\n");
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ((*tagged)["a"], json::Value::parse(R"({"$yamlTag": "!secret", "value": "abc"})"));

  for (const char* refused : {"base: &b {x: 1}\nchild:\n  <<: *b\n  y: 2\n",  // merge key
                              "list:\n  - ok\n  - {<<: {a: 1}}\n",            // merge key deeper
                              "1: one\n",                                     // integer key
                              "[a, b]: x\n",                                  // sequence key
                              "a: [\n"}) {
    auto r = deepseek::data(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().code, "HARNESS_CONFIG_UNSUPPORTED");
    EXPECT_EQ(r.error().message, "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。");
  }

  // nested(2) gives "[[1]]". The accepted and refused calls below sit on either side of the limit,
  // 100 and 101, so a shift by one in the depth count fails one of them.
  auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  // The scalar of `levels` brackets sits `levels` below the root.
  EXPECT_TRUE(deepseek::data(nested(100)).ok());
  EXPECT_FALSE(deepseek::data(nested(101)).ok());

  // Quoting decides the type: '1' must stay a string while a bare 1 is a number, and the unquoted
  // x is a string.
  auto scalars = deepseek::data("a: 1\nb: 1.5\nc: true\nd: null\ne: '1'\nf: [x, 2]\n");
  ASSERT_TRUE(scalars.ok());
  EXPECT_TRUE(json::equal(*scalars,
                          json::Value::parse(R"({"a": 1, "b": 1.5, "c": true, "d": null, "e": "1", "f": ["x", 2]})")));
}

TEST(WorkbuddyModels, Layouts) {
  struct Case {
    const char* text;
    int entries;  // -1: invalid
  };
  // A missing "models" member counts as an empty list, but a present one must be an array, so even
  // null is invalid. Each entry needs a non-empty string id that no other entry has; one bad entry
  // fails the entire list.
  for (const Case& c : std::vector<Case>{
           {"[]", 0},
           {"{}", 0},
           {R"({"models": []})", 0},
           {R"({"models": "x"})", -1},
           {R"({"models": null})", -1},
           {"3", -1},
           {R"([{"id": "a"}, {"id": "b"}])", 2},
           {R"({"models": [{"id": "a"}], "availableModels": ["a"]})", 1},
           {R"([{"id": "a"}, {"id": "a"}])", -1},
           {R"([{"id": ""}])", -1},
           {R"([{"id": 1}])", -1},
           {R"([{"name": "a"}])", -1},
           {R"(["a"])", -1},
       }) {
    auto r = workbuddy::models(json::Value::parse(c.text));
    if (c.entries < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().code, "WORKBUDDY_CONFIG_INVALID");
      EXPECT_EQ(r.error().message, "WorkBuddy 模型配置无效或模型 ID 重复，请检查 models.json。");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(static_cast<int>(r->size()), c.entries) << c.text;
    }
  }
  // The ids are given in reverse alphabetical order so that sorting the entries would be noticed.
  auto order = workbuddy::models(json::Value::parse(R"([{"id": "z"}, {"id": "a"}])"));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ((*order)[0]["id"], "z");
}

TEST(WorkbuddySite, FirstEnabledEntryOfTheApplication) {
  const std::string url = workbuddy::site_url();
  EXPECT_EQ(url, std::string(ORTAVI_RELAY_ORIGIN) + "/v1/chat/completions");
  json::Value doc = json::Value::array();
  // Each of the four entries before "site" misses exactly one condition: a URL with an extra
  // slash, disabled set, no marker, and a marker that is a string instead of a boolean. Keep them
  // in front, since the first match wins. "later" also qualifies and shows that the search stops
  // at "site".
  doc.push_back({{"id", "slash"}, {"ortavi", true}, {"url", url + "/"}});
  doc.push_back({{"id", "disabled"}, {"ortavi", true}, {"url", url}, {"disabled", true}});
  doc.push_back({{"id", "unmarked"}, {"url", url}});
  doc.push_back({{"id", "marked-string"}, {"ortavi", "true"}, {"url", url}});
  doc.push_back({{"id", "site"}, {"ortavi", true}, {"url", url}, {"disabled", false}});
  doc.push_back({{"id", "later"}, {"ortavi", true}, {"url", url}});
  auto site = workbuddy::site(doc);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ((*site)["id"], "site");

  // The same list under a "models" member must give the same entry.
  json::Value wrapped = {{"models", doc}};
  EXPECT_EQ((*workbuddy::site(wrapped))["id"], "site");

  doc.push_back({{"id", "site"}});  // a repeated id spoils the whole list
  EXPECT_FALSE(workbuddy::site(doc).has_value());
  EXPECT_FALSE(workbuddy::site(json::Value::parse("[]")).has_value());
}

}  // namespace
}  // namespace ortavi_adapters
