// The model catalog file Codex is pointed at while the relay is active:
// Codex's own model list, plus one generic entry per whitelisted non-GPT
// model. The bytes are stored under their SHA-256, so the same inputs always
// give the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::codex_catalog {

namespace json = ortavi_platform::json;

// One model name a line; lines trimmed of white space, blank lines skipped,
// repeats dropped. At most 100 names of 1 to 200 bytes without white space or
// control characters, else "INPUT_INVALID".
ortavi_platform::Result<std::vector<std::string>> whitelist(std::string_view text);

// The name without its one vendor prefix ("acme/m1" -> "m1"); a prefix is
// ASCII letters, digits, "-" and "_" before the only "/".
std::string unprefixed_model(std::string_view name);
// The unprefixed form is "gpt-" followed by at least one byte and no "/".
bool is_gpt(std::string_view name);

// Entries carrying this member as true are the application's own.
inline constexpr std::string_view kMarker = "ortavi_custom_model";

// The catalog bytes: pretty JSON, sorted keys, no final newline. Errors:
// the whitelist's, "CODEX_CATALOG_INVALID" for a model list of the wrong
// shape, "CODEX_MODEL_UNKNOWN" when `model` is neither GPT, whitelisted nor
// covered by a slug of the list.
ortavi_platform::Result<std::string> prepare_with_whitelist(const json::Value& model_list, std::string_view model,
                                                            std::string_view whitelist_text);

}  // namespace ortavi_adapters::codex_catalog
