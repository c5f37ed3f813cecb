// DeepSeek Harness's YAML files: the reader every YAML document goes
// through, and (in deepseek_edit) the format-preserving editor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::deepseek {

namespace json = ortavi_platform::json;

// The first YAML document as a JSON value (YAML 1.2 core schema): mappings
// with string keys become objects, a tagged node becomes
// {"$yamlTag": tag, "value": inner}; a merge key, a key that is not a
// string and nesting more than 100 levels below the root are refused.
// Every failure is "HARNESS_CONFIG_UNSUPPORTED".
ortavi_platform::Result<json::Value> data(std::string_view text);

// Member that marks a tagged node in the JSON reading.
inline constexpr std::string_view kTagKey = "$yamlTag";

// Applies `changes` to a YAML text (no byte-order mark, LF line ends) in
// either direction, format-preservingly; `patches::edit` hands every "yaml"
// and "yml" document here.
ortavi_platform::Result<std::string> edit(std::string_view text, const std::vector<patches::FieldChange>& changes,
                                          bool revert);

}  // namespace ortavi_adapters::deepseek
