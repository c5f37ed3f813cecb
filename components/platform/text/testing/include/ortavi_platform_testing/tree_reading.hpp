// The readings of the lossless trees, the yardstick of the plain readers:
// `jsonc::read` and `yaml::read`/`read_all` must give the same value or the
// same refusal for every text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform/yaml.hpp"

namespace ortavi_platform_testing {

// The JSONC tree parsed under `names`, then its root's value.
ortavi_platform::Outcome<std::optional<ortavi_platform::json::Value>, ortavi_platform::jsonc::Refusal> jsonc_tree_read(
    std::string_view text, ortavi_platform::jsonc::Names names);

// The YAML tree parsed, then its first document's value, or every one's.
ortavi_platform::yaml::Outcome<ortavi_platform::json::Value> yaml_tree_read(std::string_view text);
ortavi_platform::yaml::Outcome<std::vector<ortavi_platform::json::Value>> yaml_tree_read_all(std::string_view text);

}  // namespace ortavi_platform_testing
