// The relay version of DeepSeek Harness's two YAML files. Declared here, in
// `deepseek`, beside the reader of deepseek.hpp; the lossless editor
// `deepseek::edit` declared there is defined with these.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::deepseek {

// The application's reference, and its two records of "cordis.patch.yml".
inline constexpr std::string_view kKeyRef = "ORTAVI_DEEPSEEK_API_KEY";
inline constexpr std::string_view kLlmRecord = "llm-deepseek";
inline constexpr std::string_view kDefaultModelRecord = "agent-default-model";

// The first item of a JSON array that is an object whose "id" is `id`.
std::optional<json::Value> row(const json::Value& document, std::string_view id);

// Adds the change that puts `value` at `path` of `document` (the JSON
// reading of a Harness file): none when it is already there; refused when
// the value there, or a value on the way, is tagged.
ortavi_platform::Status change(std::vector<patches::FieldChange>& changes, const json::Value& document,
                               const patches::Path& path, json::Value value);

// The relay version of ".credentials.yaml" (`credentials` true; pass "{}"
// when missing) or "cordis.patch.yml" (pass "[]" when missing). Every
// failure is "HARNESS_CONFIG_UNSUPPORTED".
ortavi_platform::Result<patches::Patched> patch(std::string_view text, bool credentials, std::string_view key,
                                                std::string_view model);

}  // namespace ortavi_adapters::deepseek
