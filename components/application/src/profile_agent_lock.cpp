#include "profile_agent_lock.hpp"

#include "ortavi_platform/fault.hpp"

namespace ortavi_application::profiles {

Result<AgentWriteLock> lock_agent(AgentId agent, const std::vector<std::filesystem::path>& paths) {
  AgentWriteLock lock;
  if (agent == AgentId::workbuddy && !paths.empty()) {
    ORTAVI_ASSIGN(auto l, ortavi_infrastructure::workbuddy::WriteLock::acquire(paths.front()));
    lock.workbuddy.emplace(std::move(l));
  } else if (agent == AgentId::deepseek_harness) {
    ORTAVI_ASSIGN(auto l, ortavi_infrastructure::harness::WriteLocks::acquire(paths));
    lock.harness.emplace(std::move(l));
  }
  return lock;
}

}  // namespace ortavi_application::profiles
