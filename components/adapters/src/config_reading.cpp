// The redacted summary of one configuration file, per agent.
#include "ortavi_adapters/config_reading.hpp"

#include <string>

#include "adapter_errors.hpp"
#include "jsonc_reading.hpp"
#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_adapters/workbuddy.hpp"
#include "ortavi_platform/toml.hpp"

namespace ortavi_adapters {
namespace {

// Holds values as they stand in the document, before redaction. parse passes the provider, model,
// base URL and credential source through the redaction functions, but moves the warnings out
// unchanged, so a warning must be fixed text and never quote the document.
struct Extracted {
  std::string family;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::string credential_source;
  std::vector<std::string> warnings;
};

// The member when `object` is an object that has it (null included).
const json::Value* member(const json::Value* object, std::string_view key) {
  // A null parent gives null, so lookups can be nested without checks between them, as in
  // member(member(&doc, "model_providers"), provider). The result points into the document and is
  // valid only while that document lives unchanged.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}
bool has(const json::Value* object, std::string_view key) { return member(object, key) != nullptr; }
std::optional<std::string> text_of(const json::Value* object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

Extracted codex(const json::Value& doc) {
  Extracted e;
  e.family = "codex_toml";
  json::Value id = codex_setting(doc, "model_provider");
  // A missing or non-string model_provider counts as "openai", which also decides below where the
  // base URL is looked up.
  const std::string provider = id.is_string() ? id.get<std::string>() : "openai";
  const json::Value* table = member(member(&doc, "model_providers"), provider);
  // For "openai" the base URL is a setting that a profile can override. For other providers it
  // comes from their own table under model_providers, where codex_setting plays no part.
  if (provider == "openai") {
    json::Value base = codex_setting(doc, "openai_base_url");
    if (base.is_string()) e.base_url = base.get<std::string>();
  } else {
    e.base_url = text_of(table, "base_url");
  }
  json::Value model = codex_setting(doc, "model");
  if (model.is_string()) e.model = model.get<std::string>();
  e.provider = provider;
  // The order of these checks decides what is reported when several sources are configured: a
  // literal true here hides a helper, a helper hides env_key, and env_key hides an inline token.
  // Inline tokens are tested only for presence, so their values never enter the summary.
  const json::Value* openai_auth = member(table, "requires_openai_auth");
  if (openai_auth != nullptr && openai_auth->is_boolean() && openai_auth->get<bool>()) {
    e.credential_source = "Codex 原生认证";
  } else if (has(table, "auth") || has(table, "auth_command")) {
    e.credential_source = "provider helper（未执行）";
  } else if (auto env_key = text_of(table, "env_key")) {
    // The variable's name is shown, not its value. The finished string still goes through
    // safe_text in parse, so a key pasted here instead of a name is hidden when it matches a
    // redaction rule.
    e.credential_source = "env_key: " + *env_key + "（未读取变量值）";
  } else if (has(table, "experimental_bearer_token") || has(table, "api_key")) {
    e.credential_source = "原生配置字段（值已隐藏）";
  } else {
    e.credential_source = "Codex 原生认证";
  }
  return e;
}

Extracted claude_code(const json::Value& doc) {
  Extracted e;
  e.family = "claude_settings";
  e.provider = "Anthropic compatible";
  const json::Value* env = member(&doc, "env");
  if (env != nullptr && !env->is_object()) env = nullptr;
  e.base_url = text_of(env, "ANTHROPIC_BASE_URL");
  e.model = text_of(env, "ANTHROPIC_MODEL");
  // The top-level model is used only when env gives no string for it.
  if (!e.model) e.model = text_of(&doc, "model");
  // Presence is enough, so a null or empty value still counts as configured. The values themselves
  // are not read.
  const bool api_key = has(env, "ANTHROPIC_API_KEY");
  const bool auth_token = has(env, "ANTHROPIC_AUTH_TOKEN");
  // A helper is reported ahead of either variable. The warning about two variables is decided
  // separately below, so it appears even when a helper is set.
  if (has(&doc, "apiKeyHelper")) {
    e.credential_source = "外部凭据 helper（未执行）";
  } else if (api_key && auth_token) {
    e.credential_source = "env: ANTHROPIC_API_KEY + ANTHROPIC_AUTH_TOKEN（值已隐藏）";
  } else if (api_key) {
    e.credential_source = "env: ANTHROPIC_API_KEY（值已隐藏）";
  } else if (auth_token) {
    e.credential_source = "env: ANTHROPIC_AUTH_TOKEN（值已隐藏）";
  } else {
    e.credential_source = "未观测 / 原生登录";
  }
  if (api_key && auth_token) {
    e.warnings.emplace_back("同时发现 ANTHROPIC_API_KEY 与 ANTHROPIC_AUTH_TOKEN，未推断认证优先级。");
  }
  if (has(env, "ANTHROPIC_MODEL")) {
    e.warnings.emplace_back("本文件中的 env.ANTHROPIC_MODEL 优先于 model；摘要展示该覆盖值，未推断其他作用域。");
  }
  return e;
}

Extracted opencode(const json::Value& doc) {
  Extracted e;
  const json::Value* v1 = member(&doc, "provider");
  const json::Value* v2 = member(&doc, "providers");
  const json::Value* settings = nullptr;
  e.model = text_of(&doc, "model");
  if (e.model) {
    // Only the first slash splits: "a/b/c" gives provider "a", while the model stays "a/b/c".
    // Without a slash there is no provider, so no settings are looked up either.
    std::size_t slash = e.model->find('/');
    if (slash != std::string::npos) e.provider = e.model->substr(0, slash);
  }
  // Exactly one of the two keys must be present and hold an object. The families keep the same
  // data under different names, "options" in one and "settings" in the other.
  if (v1 != nullptr && v2 == nullptr && v1->is_object()) {
    e.family = "opencode_v1";
    if (e.provider) settings = member(member(v1, *e.provider), "options");
  } else if (v1 == nullptr && v2 != nullptr && v2->is_object()) {
    e.family = "opencode_v2";
    if (e.provider) settings = member(member(v2, *e.provider), "settings");
  } else {
    // Having both keys, or neither, ends here. The model and provider are still shown, but
    // `settings` stays null, so no base URL is reported.
    e.family = "ambiguous";
    e.warnings.emplace_back("OpenCode schema family 不明确；未合并两种结构，不支持写入。");
  }
  e.base_url = text_of(settings, "baseURL");
  const json::Value* api_key = member(settings, "apiKey");
  if (api_key == nullptr) {
    // A null `settings` also lands here, because member passes null through.
    e.credential_source = "未观测 / 原生认证（未读取认证文件）";
  } else if (api_key->is_string() && starts_with(api_key->get_ref<const std::string&>(), "{env:")) {
    e.credential_source = "环境引用（未展开）";
  } else if (api_key->is_string() && starts_with(api_key->get_ref<const std::string&>(), "{file:")) {
    e.credential_source = "文件引用（未读取）";
  } else {
    e.credential_source = "provider 配置字段（值已隐藏；未验证 package 支持）";
  }
  return e;
}

// Expects a list of records and takes the model from the first one whose id is
// "agent-default-model". Any other root gives a summary without a model, not an error, since
// object_root leaves this agent out. Provider and base URL are left unset.
Extracted harness(const json::Value& doc) {
  Extracted e;
  e.family = "deepseek_harness_yaml";
  e.credential_source = "Harness 原生认证";
  if (!doc.is_array()) return e;
  for (const auto& item : doc) {
    const json::Value* id = member(&item, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == "agent-default-model") {
      e.model = text_of(member(&item, "config"), "model");
      break;
    }
  }
  return e;
}

Result<Extracted> workbuddy_models(const json::Value& doc) {
  // A failure here ends the reading before any summary is built.
  ORTAVI_ASSIGN(auto entries, workbuddy::models(doc));
  Extracted e;
  e.family = "workbuddy_models";
  e.provider = "WorkBuddy custom models";
  e.credential_source = "models.json";
  std::optional<json::Value> entry = workbuddy::site(doc);
  // The entry found by workbuddy::site is preferred, and the first model stands in when there is
  // none. With an empty list and no such entry, URL and model stay unset.
  if (!entry && !entries.empty()) entry = entries.front();
  if (entry) {
    e.base_url = text_of(&*entry, "url");
    e.model = text_of(&*entry, "id");
  }
  return e;
}

// A model may be listed as a plain string or as an object with a name, so ["m1"] and [{"name":
// "m1"}] both give "m1". Only the first entry is looked at.
Extracted claude_desktop(const json::Value& doc) {
  Extracted e;
  e.family = "claude_desktop_gateway";
  e.credential_source = "Claude Desktop configLibrary";
  e.provider = text_of(&doc, "inferenceProvider");
  e.base_url = text_of(&doc, "inferenceGatewayBaseUrl");
  const json::Value* models = member(&doc, "inferenceModels");
  if (models != nullptr && models->is_array() && !models->empty()) {
    const json::Value& first = models->front();
    if (first.is_string())
      e.model = first.get<std::string>();
    else
      e.model = text_of(&first, "name");
  }
  return e;
}

// The agent alone chooses the format. Claude Code, WorkBuddy and Claude Desktop take the default
// branch, so a comment or a duplicate key in their files is an error, while OpenCode accepts
// comments.
Result<json::Value> read_document(AgentId agent, std::string_view text) {
  switch (agent) {
    case AgentId::codex: {
      auto value = ortavi_platform::toml::read(text);
      if (!value.ok()) {
        return detail::fail("CONFIG_PARSE_ERROR", "TOML 配置格式无效；为保护敏感信息，未返回原始行。");
      }
      return std::move(value).value();
    }
    case AgentId::deepseek_harness:
      return deepseek::data(text);
    case AgentId::opencode:
      // OpenCode reads both of its file names as JSON with comments.
      return detail::read_jsonc(text, "JSONC 配置格式无效；未返回原始行。");
    default:
      return strict_json(text);
  }
}

// The Harness root is a list, and workbuddy_models passes its root on to its own reader, so
// neither is named here. An agent added later is not held to an object root until it is listed.
bool object_root(AgentId agent) {
  return agent == AgentId::codex || agent == AgentId::claude_code || agent == AgentId::opencode ||
         agent == AgentId::claude_desktop;
}

// An absent value stays absent, so the preview can tell "not set" (null) from "set but hidden"
// (the redaction text).
std::optional<std::string> shown(const std::optional<std::string>& value, const Secrets& secrets) {
  if (!value) return std::nullopt;
  return safe_text(*value, secrets);
}

}  // namespace

// Writes the summary as given and does no redaction of its own, so callers must pass one that is
// already redacted, as parse does.
Result<std::string> summary_preview(std::string_view schema_family, const Summary& summary) {
  json::Value preview = json::Value::object();
  preview["omitted"] =
      "Credentials, unknown fields, comments, commands and headers are omitted. References are never "
      "expanded.";
  preview["previewKind"] = "redacted_summary_projection";
  preview["schemaFamily"] = std::string(schema_family);
  preview["summary"] = summary_value(summary);
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, and the catch below
    // turns that into an ordinary error.
    return preview.dump(2, ' ', false, json::Value::error_handler_t::strict);
  } catch (...) {
    return detail::fail("INTERNAL_ERROR", "无法生成脱敏摘要。");
  }
}

// The order matters: secrets are collected from the whole document before any field is prepared
// for display, and the preview is built last, from redacted fields only.
Result<ParsedConfig> parse(AgentId agent, std::string_view text, std::string_view /*format*/) {
  ORTAVI_ASSIGN(json::Value doc, read_document(agent, text));
  if (object_root(agent) && !doc.is_object()) {
    return detail::fail("CONFIG_PARSE_ERROR", "配置根节点必须是对象。");
  }
  Secrets secrets;
  // Covers fields the summary never shows, so a token stored in one place is still recognised when
  // it is repeated in, say, the path of the base URL.
  collect_secrets(doc, false, secrets);

  Extracted e;
  switch (agent) {
    case AgentId::codex:
      e = codex(doc);
      break;
    case AgentId::claude_code:
      e = claude_code(doc);
      break;
    case AgentId::opencode:
      e = opencode(doc);
      break;
    case AgentId::deepseek_harness:
      e = harness(doc);
      break;
    case AgentId::workbuddy: {
      ORTAVI_ASSIGN(e, workbuddy_models(doc));
      break;
    }
    case AgentId::claude_desktop:
      e = claude_desktop(doc);
      break;
  }

  ParsedConfig out;
  out.schema_family = e.family;
  out.warnings = std::move(e.warnings);
  out.summary.provider = shown(e.provider, secrets);
  out.summary.model = shown(e.model, secrets);
  out.summary.credential_source = safe_text(e.credential_source, secrets);
  // URLs need display_url because safe_text would reject one with a query or user name outright,
  // while display_url removes those parts and can still show the host.
  if (e.base_url) out.summary.base_url = display_url(*e.base_url, secrets);

  ORTAVI_ASSIGN(out.preview, summary_preview(out.schema_family, out.summary));
  return out;
}

}  // namespace ortavi_adapters
