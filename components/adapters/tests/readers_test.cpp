#include <gtest/gtest.h>

#include <string>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/documents.hpp"

namespace ortavi_adapters {
namespace {

constexpr const char* kInvalidJson = "JSON 配置格式无效；为保护敏感信息，未返回原始行。";
constexpr const char* kDuplicate = "JSON 包含重复字段，存在歧义；已拒绝读取摘要。";

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

TEST(StrictJson, NestingLimitIs127) {
  EXPECT_TRUE(strict_json(nested_arrays(127)).ok());
  EXPECT_TRUE(strict_json(nested_objects(127)).ok());
  for (const std::string& text : {nested_arrays(128), nested_objects(128)}) {
    auto r = strict_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "CONFIG_PARSE_ERROR");
    EXPECT_EQ(r.error().message, kInvalidJson);
    EXPECT_FALSE(r.error().retryable);
  }
}

TEST(StrictJson, DuplicatesInsideOneObjectOnly) {
  auto nested = strict_json(R"({"a": {"k": 1, "k": 2}})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message, kDuplicate);
  // An escaped spelling is the same decoded name.
  auto escaped = strict_json(R"({"k": 1, "\u006b": 2})");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message, kDuplicate);
  // The same name in sibling and nested objects is fine.
  auto siblings = strict_json(R"({"a": {"k": 1}, "b": {"k": 2}, "k": {"k": 3}, "l": [{"k":1},{"k":2}]})");
  ASSERT_TRUE(siblings.ok());
  EXPECT_EQ((*siblings)["k"]["k"], 3);
}

TEST(StrictJson, RefusesWhatStandardJsonRefuses) {
  const std::string secret = "sk-abcdefghijklmnop";
  for (const std::string& text :
       {std::string(""), std::string("   "), std::string("{\"a\":1,}"), std::string("{\"a\":1} x"),
        std::string("// c\n{}"), "{\"key\": \"" + secret + "\" oops}", std::string("\xEF\xBB\xBF{}")}) {
    auto r = strict_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, kInvalidJson);
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
  }
}

TEST(NormalizeJsonc, SameLengthCommentsAndTrailingCommas) {
  const std::string text =
      "{\n  // line \"comment\"\n  \"url\": \"https://x//y\", /* block\n   spans\n   lines */\n"
      "  \"a\": [1, 2,],\r\n  \"s\": \"a,]\\\",}\",\n}\n";
  const std::string out = normalize_jsonc(text);
  ASSERT_EQ(out.size(), text.size());
  EXPECT_NE(out.find("\"https://x//y\""), std::string::npos);
  EXPECT_NE(out.find("\"a,]\\\",}\""), std::string::npos);
  EXPECT_EQ(out.find("comment"), std::string::npos);
  EXPECT_EQ(out.find("block"), std::string::npos);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      EXPECT_EQ(out[i], text[i]) << i;
    }
  }
  auto value = strict_json(out);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["a"], json::Value::parse("[1,2]"));
  EXPECT_EQ((*value)["s"], "a,]\",}");
}

TEST(NormalizeJsonc, LoneSlashAndUnterminatedComment) {
  EXPECT_EQ(normalize_jsonc("{} /"), "{} /");
  EXPECT_EQ(normalize_jsonc("{} /* open"), "{}" + std::string(8, ' '));
  EXPECT_EQ(normalize_jsonc("[1,\n\t]"), "[1 \n\t]");
  EXPECT_EQ(normalize_jsonc("[1, 2]"), "[1, 2]");
}

TEST(NormalizeJsonc, InvalidUtf8GivesEmptyText) { EXPECT_EQ(normalize_jsonc("{\"a\": \"\xff\"}"), ""); }

TEST(CodexSetting, ProfileLayerWins) {
  const json::Value doc = json::Value::parse(R"({
    "model": "top", "profile": "fast",
    "profiles": {"fast": {"model": "fast-model", "effort": null}, "other": {"model": "o"}}
  })");
  EXPECT_EQ(codex_setting(doc, "model"), "fast-model");
  EXPECT_TRUE(codex_setting(doc, "effort").is_null());
  EXPECT_TRUE(codex_setting(doc, "missing").is_null());
  json::Value missing_profile = doc;
  missing_profile["profile"] = "gone";
  EXPECT_EQ(codex_setting(missing_profile, "model"), "top");
  json::Value not_string = doc;
  not_string["profile"] = 3;
  EXPECT_EQ(codex_setting(not_string, "model"), "top");
}

TEST(StringMember, OnlyStrings) {
  const json::Value doc = json::Value::parse(R"({"a": "x", "b": 1, "c": null})");
  EXPECT_EQ(string(doc, "a"), "x");
  EXPECT_EQ(string(doc, "b"), std::nullopt);
  EXPECT_EQ(string(doc, "c"), std::nullopt);
  EXPECT_EQ(string(doc, "d"), std::nullopt);
  EXPECT_EQ(string(json::Value("a"), "a"), std::nullopt);
}

}  // namespace
}  // namespace ortavi_adapters
