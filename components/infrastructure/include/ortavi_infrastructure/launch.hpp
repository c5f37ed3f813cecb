// The answer of an agent launch.
#pragma once

#include <string>

#include "ortavi_domain/lib.hpp"

namespace ortavi_infrastructure::launch {

using ortavi_domain::AgentId;
using ortavi_domain::SelfOf;

struct LaunchReport {
  AgentId agent_id = AgentId::codex;
  std::string mode;  // "cli" or "desktop"
};
template <SelfOf<LaunchReport> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("mode", s.mode);
}

}  // namespace ortavi_infrastructure::launch
