// The agent's cooperative write lock (WorkBuddy, DeepSeek Harness), held
// while a transaction or a recovery writes the agent's files.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "ortavi_application/profile_records.hpp"
#include "ortavi_infrastructure/harness.hpp"
#include "ortavi_infrastructure/workbuddy.hpp"

namespace ortavi_application::profiles {

struct AgentWriteLock {
  std::optional<ortavi_infrastructure::workbuddy::WriteLock> workbuddy;
  std::optional<ortavi_infrastructure::harness::WriteLocks> harness;
};

// WorkBuddy: its lock on the first path; DeepSeek Harness: on every path;
// nothing for the other agents.
Result<AgentWriteLock> lock_agent(AgentId agent, const std::vector<std::filesystem::path>& paths);

}  // namespace ortavi_application::profiles
