/*
 * Takes the write lock that suits the agent and returns it in a struct whose members stay empty
 * for agents without one, so a caller holds and releases each case alike.
 */
#include "profile_agent_lock.hpp"

#include <cstdio>

namespace ortavi_application::profiles {

Result<AgentWriteLock> lock_agent(AgentId agent, const std::vector<std::filesystem::path>& paths) {
  AgentWriteLock lock;
  // With no paths there is no first path to lock, so WorkBuddy then gets an empty result.
  if (agent == AgentId::workbuddy && !paths.empty()) {
    ORTAVI_ASSIGN(auto l, ortavi_infrastructure::workbuddy::WriteLock::acquire(paths.front()));
    lock.workbuddy.emplace(std::move(l));
  } else if (agent == AgentId::deepseek_harness) {
    auto l = ortavi_infrastructure::harness::WriteLocks::acquire(paths);
    if (!l.ok()) {
      // The detail names the lock file in place; say it in the log too.
      AppError err = std::move(l).error();
      if (!err.detail.empty()) std::fprintf(stderr, "Corvana: DeepSeek Harness busy: %s\n", err.detail.c_str());
      return err;
    }
    lock.harness.emplace(std::move(l).value());
  }
  return lock;
}

}  // namespace ortavi_application::profiles
