#include "adapter_errors.hpp"
#include "ortavi_adapters/documents.hpp"

#include <string>

#include "jsonc_reading.hpp"
#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform/toml.hpp"

namespace ortavi_adapters {

namespace detail {

Result<json::Value> read_jsonc(std::string_view text, const char* invalid_message) {
  namespace jsonc = ortavi_platform::jsonc;
  auto read = jsonc::read(text, jsonc::Names::unique);
  if (read.ok()) return std::move(**read);
  switch (read.kind()) {
    case jsonc::Refusal::repeated_name:
      return detail::fail("CONFIG_PARSE_ERROR", "JSON 包含重复字段，存在歧义；已拒绝读取摘要。");
    case jsonc::Refusal::stray_mark:
      return detail::fail("CONFIG_PARSE_ERROR", invalid_message);
    case jsonc::Refusal::invalid:
    case jsonc::Refusal::too_deep:
      break;
  }
  return detail::fail("CONFIG_PARSE_ERROR", "JSON 配置格式无效；为保护敏感信息，未返回原始行。");
}

}  // namespace detail

namespace documents {

namespace {

Result<json::Value> read_format(std::string_view text, std::string_view format) {
  if (format == "yaml" || format == "yml") return deepseek::data(text);
  if (format == "toml") {
    auto value = ortavi_platform::toml::read(text);
    if (!value.ok()) return detail::fail("CONFIG_PARSE_ERROR", "TOML 格式无效，请检查文件。");
    return std::move(value).value();
  }
  if (format == "jsonc") return detail::read_jsonc(text, "JSONC 格式无效，请检查文件。");
  return strict_json(text);
}

std::string letters_and_digits_lower(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void walk(const json::Value& value, Path& path, std::vector<Path>& out) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back(std::to_string(i));
      walk(value[i], path, out);
      path.pop_back();
    }
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    path.push_back(it.key());
    const bool credential = is_credential(it.key()) || path.front() == "refs" ||
                            (it.key() == "key" && path.front() == "records");
    if (credential && it->is_string()) {
      out.push_back(path);
    } else {
      walk(it.value(), path, out);
    }
    path.pop_back();
  }
}

}  // namespace

std::string_view edit_format(ortavi_domain::AgentId agent, std::string_view format) {
  return agent == ortavi_domain::AgentId::opencode ? std::string_view("jsonc") : format;
}

Result<json::Value> parse_data(std::string_view text, std::string_view format) {
  ORTAVI_ASSIGN(json::Value value, read_format(text, format));
  if (value.is_object()) return value;
  if (value.is_array() && (format == "json" || format == "yaml" || format == "yml")) return value;
  return detail::fail("CONFIG_PARSE_ERROR", "配置根节点须为对象。");
}

std::vector<Path> sensitive_paths(const json::Value& value) {
  std::vector<Path> out;
  Path path;
  walk(value, path, out);
  return out;
}

bool is_credential(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "token",       "secret",      "idtoken",      "password",     "secretkey",
      "accesstoken", "bearertoken", "refreshtoken", "clientsecret", "authorization",
      "experimentalbearertoken",
  };
  const std::string key = letters_and_digits_lower(name);
  for (std::string_view exact : kExact) {
    if (key == exact) return true;
  }
  return ends_with(key, "apikey") || ends_with(key, "authtoken");
}

}  // namespace documents
}  // namespace ortavi_adapters
