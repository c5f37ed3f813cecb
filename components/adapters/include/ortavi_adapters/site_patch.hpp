// The relay patches of Claude Code, Codex and OpenCode (WorkBuddy handed on
// to its patcher), and Codex's catalog and original-route patches.
//
// Declared here, in `patches`, beside the change model of patches.hpp.
// Pure functions: text in, new text and the FieldChange list that produced
// it out; every list is applied with patches::edit so that comments, layout,
// line ends and the byte-order mark stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_domain/agent_id.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::patches {

// A patched text with the changes that turn the old text into it.
struct Patched {
  std::string text;
  std::vector<FieldChange> changes;
};

// The name written into provider entries, and OpenCode's provider key.
inline constexpr std::string_view kProductName = "Corvana";
inline constexpr std::string_view kOpenCodeProvider = "corvana";

// The relay version of one Codex "config.toml" (provider entry under
// `codex_provider`), Claude Code "settings.json" or OpenCode file (layout by
// `opencode_major`: 1 or 2, anything else refused); WorkBuddy goes to
// workbuddy::patch. DeepSeek Harness and Claude Desktop are refused:
// "CONFIG_WRITE_UNSUPPORTED". A text that does not parse fails first.
ortavi_platform::Result<Patched> site_patch_with_provider(ortavi_domain::AgentId agent, std::string_view text,
                                                          std::string_view format, std::string_view key,
                                                          std::string_view model, std::uint64_t opencode_major,
                                                          std::string_view codex_provider);

// Points Codex at the generated catalog, reaches into the active profile
// layer (members it already has), and removes provider entries of other
// proxy tools that nothing else names.
ortavi_platform::Result<Patched> codex_catalog_patch(std::string_view text, std::string_view catalog_path,
                                                     std::string_view provider_id);

// Gives Codex's original configuration an explicit Responses provider under
// `route_id`, copied from the provider it uses, and points it there.
// "CONFIG_WRITE_UNSUPPORTED" when that provider cannot be routed so.
ortavi_platform::Result<std::string> codex_original_route(std::string_view text, std::string_view route_id);

}  // namespace ortavi_adapters::patches
