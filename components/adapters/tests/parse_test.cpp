#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_build/relay_origin.hpp"

namespace ortavi_adapters {
namespace {

using ortavi_domain::AgentId;

ParsedConfig parsed(AgentId agent, const std::string& text, const char* format) {
  auto r = parse(agent, text, format);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : ParsedConfig{};
}

void expect_summary(const ParsedConfig& p, std::optional<std::string> provider, std::optional<std::string> base_url,
                    std::optional<std::string> model, const std::string& credential_source) {
  EXPECT_EQ(p.summary.provider, provider);
  EXPECT_EQ(p.summary.base_url, base_url);
  EXPECT_EQ(p.summary.model, model);
  EXPECT_EQ(p.summary.credential_source, credential_source);
}

TEST(Parse, EmptyCodexText) {
  const ParsedConfig p = parsed(AgentId::codex, "", "toml");
  EXPECT_EQ(p.schema_family, "codex_toml");
  expect_summary(p, "openai", std::nullopt, std::nullopt, "Codex 原生认证");
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ(p.preview,
            "{\n"
            "  \"omitted\": \"Credentials, unknown fields, comments, commands and headers are omitted. "
            "References are never expanded.\",\n"
            "  \"previewKind\": \"redacted_summary_projection\",\n"
            "  \"schemaFamily\": \"codex_toml\",\n"
            "  \"summary\": {\n"
            "    \"baseUrl\": null,\n"
            "    \"credentialSource\": \"Codex 原生认证\",\n"
            "    \"model\": null,\n"
            "    \"provider\": \"openai\"\n"
            "  }\n"
            "}");
}

TEST(Parse, CodexProvidersAndProfiles) {
  const std::string text = R"(# Codex settings
model = "gpt-5"
model_provider = "corva"
profile = "deep"

[model_providers.corva]
name = "Corva"
base_url = "https://Relay.Example.com/v1"
env_key = "CORVA_API_KEY"
wire_api = "responses"

[profiles.deep]
model = "gpt-5-codex"

[projects."/home/me/src"]
trust_level = "trusted"
)";
  ParsedConfig p = parsed(AgentId::codex, text, "toml");
  expect_summary(p, "corva", "https://relay.example.com/v1", "gpt-5-codex", "env_key: CORVA_API_KEY（未读取变量值）");

  // A profile that does not exist leaves the top-level model.
  std::string gone = text;
  gone.replace(gone.find("profile = \"deep\""), 16, "profile = \"gone\"");
  EXPECT_EQ(parsed(AgentId::codex, gone, "toml").summary.model, "gpt-5");

  // requires_openai_auth wins over everything else in the table.
  const ParsedConfig native = parsed(AgentId::codex, R"(model_provider = "p"
[model_providers.p]
requires_openai_auth = true
env_key = "X"
auth_command = "helper"
)",
                                     "toml");
  EXPECT_EQ(native.summary.credential_source, "Codex 原生认证");
  EXPECT_EQ(native.summary.base_url, std::nullopt);

  EXPECT_EQ(parsed(AgentId::codex, "model_provider = \"p\"\n[model_providers.p]\nauth = {command = \"x\"}\n", "toml")
                .summary.credential_source,
            "provider helper（未执行）");
  EXPECT_EQ(parsed(AgentId::codex, "model_provider = \"p\"\n[model_providers.p]\napi_key = 1\n", "toml")
                .summary.credential_source,
            "原生配置字段（值已隐藏）");
  // The openai route reads openai_base_url, profile layer first.
  EXPECT_EQ(parsed(AgentId::codex, "openai_base_url = \"http://127.0.0.1:8080\"\n", "toml").summary.base_url,
            "http://127.0.0.1:8080/");
}

TEST(Parse, CodexInvalidToml) {
  auto r = parse(AgentId::codex, "model = \"sk-abcdefghijklmnopqrst\n", "toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CONFIG_PARSE_ERROR");
  EXPECT_EQ(r.error().message, "TOML 配置格式无效；为保护敏感信息，未返回原始行。");
}

TEST(Parse, ClaudeCodeCredentialRulesAndWarnings) {
  const ParsedConfig both = parsed(AgentId::claude_code, R"({
    "apiKeyHelper": "~/bin/key.sh",
    "model": "opus",
    "env": {"ANTHROPIC_API_KEY": null, "ANTHROPIC_AUTH_TOKEN": "tkn-value-1", "ANTHROPIC_MODEL": "claude-sonnet-4-5",
            "ANTHROPIC_BASE_URL": "https://relay.example.com"}
  })",
                                   "json");
  EXPECT_EQ(both.schema_family, "claude_settings");
  expect_summary(both, "Anthropic compatible", "https://relay.example.com/", "claude-sonnet-4-5",
                 "外部凭据 helper（未执行）");
  EXPECT_EQ(both.warnings, (std::vector<std::string>{
                               "同时发现 ANTHROPIC_API_KEY 与 ANTHROPIC_AUTH_TOKEN，未推断认证优先级。",
                               "本文件中的 env.ANTHROPIC_MODEL 优先于 model；摘要展示该覆盖值，未推断其他作用域。"}));

  struct Case {
    const char* text;
    const char* source;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"env": {"ANTHROPIC_API_KEY": "secret-one", "ANTHROPIC_AUTH_TOKEN": "secret-two"}})",
            "env: ANTHROPIC_API_KEY + ANTHROPIC_AUTH_TOKEN（值已隐藏）"},
           {R"({"env": {"ANTHROPIC_API_KEY": null}})", "env: ANTHROPIC_API_KEY（值已隐藏）"},
           {R"({"env": {"ANTHROPIC_AUTH_TOKEN": 1}})", "env: ANTHROPIC_AUTH_TOKEN（值已隐藏）"},
           {R"({"env": "ANTHROPIC_API_KEY"})", "未观测 / 原生登录"},
           {R"({})", "未观测 / 原生登录"},
       }) {
    EXPECT_EQ(parsed(AgentId::claude_code, c.text, "json").summary.credential_source, c.source) << c.text;
  }
  const ParsedConfig top_model = parsed(AgentId::claude_code, R"({"model": "opus"})", "json");
  EXPECT_EQ(top_model.summary.model, "opus");
  EXPECT_TRUE(top_model.warnings.empty());
}

TEST(Parse, RootMustBeAnObject) {
  for (AgentId agent : {AgentId::claude_code, AgentId::opencode, AgentId::claude_desktop}) {
    auto r = parse(agent, "[1]", "json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "配置根节点必须是对象。");
  }
}

TEST(Parse, OpenCodeFamilies) {
  const std::string v1 = R"({
  // OpenCode user config
  "$schema": "https://opencode.ai/config.json",
  "model": "corvana/gpt-5",
  "provider": {
    "corvana": {
      "npm": "@ai-sdk/openai-compatible",
      "options": {"baseURL": "https://relay.example.com/v1", "apiKey": "{env:CORVANA_KEY}"},
    },
  },
})";
  const ParsedConfig p1 = parsed(AgentId::opencode, v1, "jsonc");
  EXPECT_EQ(p1.schema_family, "opencode_v1");
  expect_summary(p1, "corvana", "https://relay.example.com/v1", "corvana/gpt-5", "环境引用（未展开）");
  EXPECT_TRUE(p1.warnings.empty());

  // OpenCode reads "opencode.json" with comments and trailing commas too.
  const ParsedConfig as_json = parsed(AgentId::opencode, v1, "json");
  EXPECT_EQ(as_json.schema_family, "opencode_v1");
  expect_summary(as_json, "corvana", "https://relay.example.com/v1", "corvana/gpt-5", "环境引用（未展开）");
  // Other agents' "json" stays strict.
  auto claude = parse(AgentId::claude_code, v1, "json");
  ASSERT_FALSE(claude.ok());
  EXPECT_EQ(claude.error().message, "JSON 配置格式无效；为保护敏感信息，未返回原始行。");

  const ParsedConfig p2 = parsed(
      AgentId::opencode,
      R"({"model": "acme/m1", "providers": {"acme": {"settings": {"apiKey": "{file:~/.key}", "baseURL": "{env:U}"}}}})",
      "json");
  EXPECT_EQ(p2.schema_family, "opencode_v2");
  expect_summary(p2, "acme", "[环境引用，未展开]", "acme/m1", "文件引用（未读取）");

  const ParsedConfig empty = parsed(AgentId::opencode, "{}", "json");
  EXPECT_EQ(empty.schema_family, "ambiguous");
  expect_summary(empty, std::nullopt, std::nullopt, std::nullopt, "未观测 / 原生认证（未读取认证文件）");
  EXPECT_EQ(empty.warnings, (std::vector<std::string>{"OpenCode schema family 不明确；未合并两种结构，不支持写入。"}));

  // Both layouts present: ambiguous, and no settings are read from either.
  const ParsedConfig both =
      parsed(AgentId::opencode, R"({"model": "a/b", "provider": {"a": {"options": {"apiKey": "x"}}}, "providers": {}})",
             "json");
  EXPECT_EQ(both.schema_family, "ambiguous");
  EXPECT_EQ(both.summary.credential_source, "未观测 / 原生认证（未读取认证文件）");

  struct Case {
    const char* api_key;
    const char* source;
  };
  for (const Case& c : std::vector<Case>{{"\"{env:\"", "环境引用（未展开）"},
                                         {"\"{env\"", "provider 配置字段（值已隐藏；未验证 package 支持）"},
                                         {"\"{file:\"", "文件引用（未读取）"},
                                         {"null", "provider 配置字段（值已隐藏；未验证 package 支持）"},
                                         {"42", "provider 配置字段（值已隐藏；未验证 package 支持）"}}) {
    const std::string text =
        std::string(R"({"model": "p/m", "provider": {"p": {"options": {"apiKey": )") + c.api_key + "}}}}";
    EXPECT_EQ(parsed(AgentId::opencode, text, "json").summary.credential_source, c.source) << c.api_key;
  }
  // A model without a slash names no provider.
  EXPECT_EQ(parsed(AgentId::opencode, R"({"model": "solo", "provider": {}})", "json").summary.provider, std::nullopt);
}

TEST(Parse, OpenCodeJsoncErrors) {
  auto dup = parse(AgentId::opencode, "{\"a\": 1, // c\n \"a\": 2}", "jsonc");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "JSON 包含重复字段，存在歧义；已拒绝读取摘要。");
  auto only_comments = parse(AgentId::opencode, "// nothing here\n", "jsonc");
  ASSERT_FALSE(only_comments.ok());
  EXPECT_EQ(only_comments.error().code, "CONFIG_PARSE_ERROR");
}

TEST(Parse, HarnessRecords) {
  const std::string text = R"(# DeepSeek Harness patch
- id: llm-deepseek
  config:
    model: other
- id: agent-default-model
  config:
    model: deepseek-chat
- id: agent-default-model
  config:
    model: second
)";
  const ParsedConfig p = parsed(AgentId::deepseek_harness, text, "yml");
  EXPECT_EQ(p.schema_family, "deepseek_harness_yaml");
  expect_summary(p, std::nullopt, std::nullopt, "deepseek-chat", "Harness 原生认证");
  // The search stops at the first matching record even without a model.
  const ParsedConfig stop = parsed(AgentId::deepseek_harness,
                                   "- id: agent-default-model\n  config: {}\n- id: agent-default-model\n"
                                   "  config: {model: x}\n",
                                   "yaml");
  EXPECT_EQ(stop.summary.model, std::nullopt);
  const ParsedConfig mapping = parsed(AgentId::deepseek_harness, "version: 1\nrecords: []\n", "yaml");
  EXPECT_EQ(mapping.summary.model, std::nullopt);
  auto bad = parse(AgentId::deepseek_harness, "a: &x {b: 1}\nc:\n  <<: *x\n", "yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "HARNESS_CONFIG_UNSUPPORTED");
}

TEST(Parse, WorkBuddyEntries) {
  const std::string site = std::string(ORTAVI_RELAY_ORIGIN) + "/v1/chat/completions";
  const std::string text = R"({"models": [
    {"id": "user-model", "url": "https://other.example.com/v1/chat/completions", "apiKey": "user-key-1"},
    {"id": "corvana-gpt", "url": ")" +
                           site + R"(", "ortavi": true, "apiKey": "site-key-1"}
  ]})";
  const ParsedConfig p = parsed(AgentId::workbuddy, text, "json");
  EXPECT_EQ(p.schema_family, "workbuddy_models");
  expect_summary(p, "WorkBuddy custom models", display_url(site, {}), "corvana-gpt", "models.json");
  const ParsedConfig first = parsed(AgentId::workbuddy, R"([{"id": "a", "url": "http://h/x"}, {"id": "b"}])", "json");
  EXPECT_EQ(first.summary.model, "a");
  EXPECT_EQ(first.summary.base_url, "http://h/x");
  const ParsedConfig none = parsed(AgentId::workbuddy, "[]", "json");
  EXPECT_EQ(none.summary.model, std::nullopt);
  auto dup = parse(AgentId::workbuddy, R"([{"id": "a"}, {"id": "a"}])", "json");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, "WORKBUDDY_CONFIG_INVALID");
}

TEST(Parse, ClaudeDesktopGateway) {
  const ParsedConfig p = parsed(AgentId::claude_desktop, R"({
    "inferenceProvider": "gateway",
    "inferenceGatewayBaseUrl": "https://relay.example.com",
    "inferenceGatewayApiKey": "sk-ant-abcdefghijklmnopqrstu",
    "inferenceModels": [{"name": "claude-opus-4-1"}, "second"]
  })",
                                "json");
  EXPECT_EQ(p.schema_family, "claude_desktop_gateway");
  expect_summary(p, "gateway", "https://relay.example.com/", "claude-opus-4-1", "Claude Desktop configLibrary");
  EXPECT_EQ(parsed(AgentId::claude_desktop, R"({"inferenceModels": ["m1"]})", "json").summary.model, "m1");
  EXPECT_EQ(parsed(AgentId::claude_desktop, R"({"inferenceModels": []})", "json").summary.model, std::nullopt);
  EXPECT_EQ(parsed(AgentId::claude_desktop, R"({"inferenceModels": [3, "m"]})", "json").summary.model, std::nullopt);
}

TEST(Parse, ShortUserInfoAnywhereRedactsEveryValueHoldingIt) {
  const ParsedConfig p = parsed(AgentId::codex, R"(model = "gpt-ab-mini"
model_provider = "cd-relay"
[model_providers.cd-relay]
base_url = "https://relay.example.com/v1"
[mcp_servers.x]
url = "https://ab:cd@mcp.example.com/"
)",
                                "toml");
  EXPECT_EQ(p.summary.model, "[REDACTED]");
  EXPECT_EQ(p.summary.provider, "[REDACTED]");
  EXPECT_EQ(p.summary.base_url, "https://relay.example.com/v1");
}

// Secrets planted in every family: none may reach a summary value, a
// warning, the preview or an error message.
TEST(Parse, PlantedSecretsNeverShown) {
  const std::vector<std::string> planted = {"bob",     "pw-Zq81x",  "frag-9Q",
                                            "SiG0x7q", "tok-88Qz1", "sk-live-abcdefgh12345678"};
  struct Case {
    AgentId agent;
    const char* format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AgentId::codex, "toml", R"(model = "m-SiG0x7q"
model_provider = "corva"
[model_providers.corva]
base_url = "https://bob:pw-Zq81x@relay.example.com/v1?sig=SiG0x7q#frag-9Q"
experimental_bearer_token = "sk-live-abcdefgh12345678"
name = "bob"
)"},
      {AgentId::claude_code, "json", R"({"model": "tok-88Qz1", "env": {
        "ANTHROPIC_BASE_URL": "https://bob:pw-Zq81x@relay.example.com/?sig=SiG0x7q#frag-9Q",
        "ANTHROPIC_AUTH_TOKEN": "tok-88Qz1", "ANTHROPIC_API_KEY": "sk-live-abcdefgh12345678"}})"},
      {AgentId::opencode, "jsonc", R"({"model": "corva/pw-Zq81x", "provider": {"corva": {"options": {
        "baseURL": "https://relay.example.com/v1?sig=SiG0x7q", // comment
        "apiKey": "sk-live-abcdefgh12345678", "token": "pw-Zq81x"}}}})"},
      {AgentId::deepseek_harness, "yaml", R"(- id: agent-default-model
  config:
    model: sk-live-abcdefgh12345678
    url: https://bob:pw-Zq81x@h.example/?sig=SiG0x7q#frag-9Q
)"},
      {AgentId::workbuddy, "json", R"([{"id": "frag-9Q", "url": "https://bob:pw-Zq81x@h.example/v1?sig=SiG0x7q#frag-9Q",
        "apiKey": "tok-88Qz1"}])"},
      {AgentId::claude_desktop, "json", R"({"inferenceProvider": "pw-Zq81x",
        "inferenceGatewayBaseUrl": "https://bob:pw-Zq81x@h.example/?sig=SiG0x7q",
        "inferenceGatewayApiKey": "pw-Zq81x", "inferenceModels": ["SiG0x7q"]})"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.agent, c.text, c.format);
    ASSERT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> shown = {r->preview, r->summary.credential_source, r->summary.provider.value_or(""),
                                      r->summary.base_url.value_or(""), r->summary.model.value_or("")};
    shown.insert(shown.end(), r->warnings.begin(), r->warnings.end());
    for (const auto& text : shown) {
      for (const auto& secret : planted) {
        EXPECT_EQ(text.find(secret), std::string::npos)
            << ortavi_domain::to_string(c.agent) << " shows " << secret << " in " << text;
      }
    }
    // A broken copy of the same text fails without quoting it.
    auto broken = parse(c.agent, c.text + "\n}}]] \"\n", c.format);
    if (!broken.ok()) {
      for (const auto& secret : planted) EXPECT_EQ(broken.error().message.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ortavi_adapters
