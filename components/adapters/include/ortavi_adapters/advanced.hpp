// The optional advanced settings of the site profile: four for Codex, eight
// for Claude Code. A settings map is a JSON object from key to value (null:
// the application does not set the key); a dotted key is a path of object
// members.
#pragma once

#include <string_view>

#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_domain/agent_id.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::advanced {

namespace json = ortavi_platform::json;

// One member per key of the agent (an empty object for agents without
// advanced settings): the value found along the key's path, null when the
// path does not lead to one. `use_official_account` is always false and
// `custom_model_whitelist` always "".
json::Value read(ortavi_domain::AgentId agent, const json::Value& document);

// "INPUT_INVALID" for a key the agent does not have or a value its rule
// does not accept. An empty map is valid for every agent.
ortavi_platform::Status validate(ortavi_domain::AgentId agent, const json::Value& settings);

// The settings written into the agent's text (formats as patches::edit),
// keys in ascending order; `use_official_account` and
// `custom_model_whitelist` are never written. Codex's resulting compaction
// limit must stay below its context window.
ortavi_platform::Result<patches::Patched> apply(ortavi_domain::AgentId agent, std::string_view text,
                                                std::string_view format, const json::Value& settings);

}  // namespace ortavi_adapters::advanced
