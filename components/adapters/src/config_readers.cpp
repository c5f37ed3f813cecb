// The strict JSON reader, the same-length JSONC rewrite and small lookups.
#include <string>
#include <string_view>

#include "adapter_errors.hpp"
#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_adapters {

// Both refusals carry the same error code and differ only in their message. The parser's own
// detail is dropped, because it could quote a line that holds a credential.
Result<StrictValue> strict_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (value.ok()) return std::move(value).value();
  if (value.kind() == json::Refusal::duplicate_key) {
    return detail::fail("CONFIG_PARSE_ERROR", "JSON 包含重复字段，存在歧义；已拒绝读取摘要。");
  }
  return detail::fail("CONFIG_PARSE_ERROR", "JSON 配置格式无效；为保护敏感信息，未返回原始行。");
}

namespace {

// Index just past the string literal that opens at `i` (a double quote), or
// the end of the text when it never closes.
std::size_t skip_literal(const std::string& s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // An escape covers two bytes, so an escaped quote does not end the literal. A backslash as
      // the last byte moves `i` past the end, which the final clamp corrects.
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') break;
  }
  return i < s.size() ? i : s.size();
}

void blank_comments(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_literal(s, i);
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\r' && s[i] != '\n') s[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      std::size_t stop = end == std::string::npos ? s.size() : end + 2;
      for (; i < stop; ++i) {
        if (s[i] != '\r' && s[i] != '\n') s[i] = ' ';
      }
      continue;
    }
    ++i;
  }
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void blank_trailing_commas(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_literal(s, i);
      continue;
    }
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < s.size() && json_space(s[j])) ++j;
      // Only the comma next to the closing bracket goes. `[1,,]` keeps its first comma and so
      // remains invalid for a strict parser.
      if (j < s.size() && (s[j] == ']' || s[j] == '}')) s[i] = ' ';
    }
    ++i;
  }
}

}  // namespace

// The result has the length of the input, or is empty when the text is not valid UTF-8. The check
// comes after blanking, so bad bytes inside a comment do no harm.
std::string normalize_jsonc(std::string_view text) {
  std::string out(text);
  blank_comments(out);
  blank_trailing_commas(out);
  if (!ortavi_platform::unicode::is_valid_utf8(out)) return std::string();
  return out;
}

std::optional<std::string> string(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The selected profile wins over the top level: with profile "work", profiles.work.model is
// returned before model. A profile that is missing or lacks the key falls back to the top level,
// and null means neither has it.
json::Value codex_setting(const json::Value& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  if (auto profile = string(document, "profile")) {
    auto profiles = document.find("profiles");
    if (profiles != document.end() && profiles->is_object()) {
      auto layer = profiles->find(*profile);
      if (layer != profiles->end() && layer->is_object()) {
        auto it = layer->find(key);
        if (it != layer->end()) return *it;
      }
    }
  }
  auto it = document.find(key);
  if (it != document.end()) return *it;
  return nullptr;
}

// Absent values become null instead of being left out, so the object has the same four keys for
// every summary.
json::Value summary_value(const Summary& summary) {
  auto opt = [](const std::optional<std::string>& s) -> json::Value {
    if (s) return *s;
    return nullptr;
  };
  json::Value v = json::Value::object();
  v["provider"] = opt(summary.provider);
  v["baseUrl"] = opt(summary.base_url);
  v["model"] = opt(summary.model);
  v["credentialSource"] = summary.credential_source;
  return v;
}

}  // namespace ortavi_adapters
