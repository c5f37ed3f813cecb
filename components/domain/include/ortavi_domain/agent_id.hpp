// The six agents, always in this order: the ordinal is the row of every
// per-agent list and table in the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ortavi_domain/fields.hpp"

namespace ortavi_domain {

enum class AgentId : std::uint8_t {
  codex,
  claude_code,
  opencode,
  deepseek_harness,
  workbuddy,
  claude_desktop,
};

inline constexpr std::size_t kAgentCount = 6;

inline constexpr std::array<AgentId, kAgentCount> kAgentIds = {
    AgentId::codex,     AgentId::claude_code,    AgentId::opencode, AgentId::deepseek_harness,
    AgentId::workbuddy, AgentId::claude_desktop,
};

inline constexpr std::array<std::string_view, kAgentCount> kAgentIdStrings = {
    "codex", "claude_code", "opencode", "deepseek_harness", "workbuddy", "claude_desktop",
};

inline constexpr std::array<std::string_view, kAgentCount> kAgentDisplayNames = {
    "Codex", "Claude Code", "OpenCode", "DeepSeek Harness", "WorkBuddy", "Claude Desktop",
};

constexpr std::span<const std::string_view> enum_strings(AgentId) { return kAgentIdStrings; }

constexpr std::size_t ordinal(AgentId id) { return static_cast<std::size_t>(id); }

constexpr std::optional<AgentId> agent_from_ordinal(std::size_t n) {
  if (n >= kAgentCount) return std::nullopt;
  return static_cast<AgentId>(n);
}

// The JSON string ("claude_code") and back; only the six strings read.
constexpr std::string_view to_string(AgentId id) { return kAgentIdStrings[ordinal(id)]; }
constexpr std::optional<AgentId> parse_agent_id(std::string_view text) { return from_string<AgentId>(text); }

// "Claude Code": the `name` of the agent's snapshot.
constexpr std::string_view display_name(AgentId id) { return kAgentDisplayNames[ordinal(id)]; }

}  // namespace ortavi_domain
