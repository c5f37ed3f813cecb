// Reading an agent's configuration text into something that may be shown:
// a schema family, a four-field summary, warnings and a preview, with every
// shown value passed through the redaction rule. Also the small readers and
// redaction helpers the rest of the adapters share.
//
// Everything here is a pure function of its arguments. No error message
// quotes any part of the text it was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/agent_id.hpp"
#include "ortavi_domain/records.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters {

namespace json = ortavi_platform::json;
using ortavi_domain::AgentId;
using ortavi_domain::Summary;
using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

// Texts found in a document that must never be shown; lives for one call.
using Secrets = std::vector<std::string>;

// What a redacted value is replaced by.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The redacted reading of one configuration file.
struct ParsedConfig {
  // "codex_toml", "claude_settings", "opencode_v1", "opencode_v2",
  // "ambiguous", "deepseek_harness_yaml", "workbuddy_models" or
  // "claude_desktop_gateway".
  std::string schema_family;
  Summary summary;
  std::vector<std::string> warnings;  // fixed texts, in the order found
  std::string preview;                // pretty JSON, no final newline
};

// The reader is chosen by the agent (OpenCode's file is JSON with comments
// whatever its name, see documents::edit_format; `format` is kept for the
// callers). Errors: "CONFIG_PARSE_ERROR", the Harness YAML and
// WorkBuddy model-list errors, and "INTERNAL_ERROR" when the preview cannot
// be printed.
Result<ParsedConfig> parse(AgentId agent, std::string_view text, std::string_view format);

// The preview text `parse` prints for a schema family and a summary already
// redacted: pretty JSON, no final newline. "INTERNAL_ERROR" when it cannot
// be printed.
Result<std::string> summary_preview(std::string_view schema_family, const Summary& summary);

// Standard JSON; a member name repeated inside one object is refused, and so
// is nesting beyond 127 arrays and objects. "CONFIG_PARSE_ERROR".
using StrictValue = json::Value;
Result<StrictValue> strict_json(std::string_view text);

// Comments blanked and trailing commas replaced by spaces, byte for byte at
// the same offsets (line breaks inside block comments stay). The empty text
// when the result would not be UTF-8.
std::string normalize_jsonc(std::string_view text);

// Adds to `secrets` every text of `value` that must not be shown: values
// under secret-looking member names, and the user name, password, fragment
// and key-like query values of every URL string.
void collect_secrets(const json::Value& value, bool under_secret, Secrets& secrets);
// A member name that holds a secret (unicode-lower-cased, letters and digits
// only, containing "apikey", "token", "password", "secret", ...).
bool secret_key(std::string_view name);
// Appends a non-empty text, and its percent-decoded form when that differs.
void push_secret(std::string_view text, Secrets& secrets);

// The text itself, or "[REDACTED]" when it might carry a secret.
std::string safe_text(std::string_view text, const Secrets& secrets);
// The display form of a base URL: references and unusable URLs become fixed
// bracketed texts; a URL loses its user name, password, query and fragment
// and is then shown through `safe_text`.
std::string display_url(std::string_view text, const Secrets& secrets);

// One Codex setting, the active profile's layer first; null when absent.
json::Value codex_setting(const json::Value& document, std::string_view key);

// The member's text when `object` is an object with that member as a string.
std::optional<std::string> string(const json::Value& object, std::string_view key);

// The Summary as the JSON value the preview prints (absent values as null).
json::Value summary_value(const Summary& summary);

}  // namespace ortavi_adapters
