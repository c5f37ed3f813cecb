/*
 * Reads configuration text in YAML, TOML, JSONC or strict JSON into one JSON value model, and
 * finds which strings in such a value are credentials. A reading passes from parse_data through
 * shared_data to shared_reading, whose process-wide memo is built with read_format, the function
 * that picks the parser by format name. The root type is checked after the memo has answered, so
 * the check runs on each call. Separately, sensitive_paths walks a value that has been read and
 * judges member names with is_credential and header text line by line.
 */
#include "ortavi_adapters/documents.hpp"

#include <string>

#include "adapter_errors.hpp"
#include "jsonc_reading.hpp"
#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform/toml.hpp"
#include "reading_memo.hpp"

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
    // These two kinds leave the switch for the general message below, so invalid_message is used
    // for stray_mark alone.
    case jsonc::Refusal::invalid:
    case jsonc::Refusal::too_deep:
      break;
  }
  return detail::fail("CONFIG_PARSE_ERROR", "JSON 配置格式无效；为保护敏感信息，未返回原始行。");
}

}  // namespace detail

namespace documents {

namespace {

// Format names are compared exactly, case included. Whatever is not named here, "json" among them,
// goes to the strict reader, so a new format needs its own branch.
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

// Squeezes a name so that spellings compare equal: "Client-Secret" and "client_secret" both give
// "clientsecret". Bytes outside ASCII letters and digits are dropped, and a name made only of
// those gives an empty string.
std::string letters_and_digits_lower(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test must come first: with a longer tail the subtraction would wrap and substr would
  // throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The ASCII words of a member name, lower-cased: split at every character
// that is not a letter and where a lower-case letter meets an upper-case one
// ("apiKey", "APIKey" and "API_KEY" all end in "key").
std::vector<std::string> words(std::string_view name) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!upper(c) && !lower(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      continue;
    }
    bool starts = upper(c) && !word.empty() && (lower(name[i - 1]) || (i + 1 < name.size() && lower(name[i + 1])));
    if (starts) {
      out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before letters are added
      // again.
      word.clear();
    }
    word.push_back(upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A member that holds header lines ("ANTHROPIC_CUSTOM_HEADERS", "headers").
bool names_headers(std::string_view name) {
  auto w = words(name);
  return !w.empty() && (w.back() == "header" || w.back() == "headers");
}

// Header text ("Name: value" per line) where a line's name is a credential.
bool carries_credential_header(std::string_view text) {
  std::size_t start = 0;
  // The end of a last line without a terminator is text.size(), so start becomes size + 1 and the
  // loop stops. A "\r\n" pair only yields an extra empty line, which has no colon.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only the part before the first colon is judged, so colons in the value do not matter:
    // "X-Api-Key: a:b" is tested as "X-Api-Key".
    if (auto colon = line.find(':'); colon != std::string_view::npos && is_credential(line.substr(0, colon))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Collects paths depth first. One path object serves the whole recursion, so each push_back needs
// its pop_back before the next sibling; a hit stores a copy. `headers` says that the member
// directly holding this value has a header name, and it reaches only the direct elements of an
// array, not arrays nested in it.
void walk(const json::Value& value, Path& path, std::vector<Path>& out, bool headers) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back(std::to_string(i));
      if (headers && value[i].is_string() && carries_credential_header(value[i].get<std::string>())) {
        out.push_back(path);
      } else {
        walk(value[i], path, out, false);
      }
      path.pop_back();
    }
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    path.push_back(it.key());
    const bool header_member = names_headers(it.key());
    // The key is already on the path, so path.front() is the root-level member even at depth one.
    // Under "refs" a string member counts whatever its name: {"refs":{"a":"x"}} gives the path
    // refs, a.
    const bool credential = is_credential(it.key()) || path.front() == "refs" ||
                            (it.key() == "key" && path.front() == "records") ||
                            (header_member && it->is_string() && carries_credential_header(it->get<std::string>()));
    // A credential name that holds an object or array is not reported itself. It is walked
    // instead, and the members inside are judged by their own names.
    if (credential && it->is_string()) {
      out.push_back(path);
    } else {
      walk(it.value(), path, out, header_member);
    }
    path.pop_back();
  }
}

}  // namespace

// OpenCode files are edited as JSONC whatever format was given. For other agents the result is the
// caller's own view, so the text behind it must outlive the result.
std::string_view edit_format(ortavi_domain::AgentId agent, std::string_view format) {
  return agent == ortavi_domain::AgentId::opencode ? std::string_view("jsonc") : format;
}

Result<std::shared_ptr<const json::Value>> shared_data(std::string_view text, std::string_view format) {
  ORTAVI_ASSIGN(auto value, detail::shared_reading(text, format));
  if (value->is_object()) return value;
  // An array root passes for strict JSON and YAML only; the same text read as "jsonc" is refused
  // here although it parsed.
  if (value->is_array() && (format == "json" || format == "yaml" || format == "yml")) return value;
  return detail::fail("CONFIG_PARSE_ERROR", "配置根节点须为对象。");
}

Result<json::Value> parse_data(std::string_view text, std::string_view format) {
  ORTAVI_ASSIGN(auto value, shared_data(text, format));
  // Copies the whole value, so the caller may change the result without touching the shared one.
  return json::Value(*value);
}

ortavi_platform::AppError naming_file(ortavi_platform::AppError error, std::string_view path) {
  error.message += "（文件：";
  error.message += path;
  error.message += "）";
  return error;
}

// Array steps in these paths are positions such as "0", unlike the change paths in patches, where
// a step into an array is an element's "id".
std::vector<Path> sensitive_paths(const json::Value& value) {
  std::vector<Path> out;
  Path path;
  walk(value, path, out, false);
  return out;
}

bool is_credential(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "token",
      "secret",
      "idtoken",
      "password",
      "secretkey",
      "accesstoken",
      "bearertoken",
      "refreshtoken",
      "clientsecret",
      "authorization",
      "experimentalbearertoken",
  };
  // Two views of the name are tested because each misses some spellings. "accesstoken" has no word
  // boundary and needs the exact list, and "OPENAIAPIKEY" needs the suffix test. "token2" keeps
  // its digit here and fails, but its last word is "token", so the word test below catches it.
  const std::string key = letters_and_digits_lower(name);
  for (std::string_view exact : kExact) {
    if (key == exact) return true;
  }
  if (ends_with(key, "apikey") || ends_with(key, "authtoken")) return true;
  // A name whose last word says what it holds: "GITHUB_PERSONAL_ACCESS_TOKEN",
  // "my_token", "key", "auth" (but not "token_limit" or "secretName").
  static constexpr std::string_view kLastWords[] = {
      "key",        "apikey", "token",         "secret",     "password",    "passwd",
      "passphrase", "auth",   "authorization", "credential", "credentials",
  };
  auto w = words(name);
  // A name without ASCII letters has no words, and back() on an empty vector is undefined.
  if (w.empty()) return false;
  for (std::string_view last : kLastWords) {
    if (w.back() == last) return true;
  }
  return false;
}

}  // namespace documents

namespace detail {

Result<std::shared_ptr<const json::Value>> shared_reading(std::string_view text, std::string_view format) {
  // Never destroyed: a thread still reading while the process exits finds it.
  static ReadingMemo* const memo = new ReadingMemo(16, std::size_t{4} << 20, documents::read_format);
  return memo->read(text, format);
}

}  // namespace detail
}  // namespace ortavi_adapters
