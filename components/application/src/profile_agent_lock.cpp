#include "profile_agent_lock.hpp"

#include <cstdio>

#include "ortavi_infrastructure/discovery.hpp"

namespace ortavi_application::profiles {

Result<AgentWriteLock> lock_agent(AgentId agent, const std::vector<std::filesystem::path>& paths) {
  AgentWriteLock lock;
  if (agent == AgentId::workbuddy && !paths.empty()) {
    ORTAVI_ASSIGN(auto l, ortavi_infrastructure::workbuddy::WriteLock::acquire(paths.front()));
    lock.workbuddy.emplace(std::move(l));
  } else if (agent == AgentId::deepseek_harness) {
    auto l = ortavi_infrastructure::harness::WriteLocks::acquire(paths);
    if (!l.ok()) {
      // Harness locks are never stale: say which file blocks, for whoever
      // reads the log (messages name no paths).
      for (const auto& p : paths) {
        const auto file = ortavi_infrastructure::harness::lock_file(p);
        if (ortavi_infrastructure::exists_at(file)) {
          std::fprintf(stderr, "Corvana: DeepSeek Harness lock file in place: %s\n",
                       ortavi_infrastructure::path_text(file).c_str());
        }
      }
      return std::move(l).error();
    }
    lock.harness.emplace(std::move(l).value());
  }
  return lock;
}

}  // namespace ortavi_application::profiles
