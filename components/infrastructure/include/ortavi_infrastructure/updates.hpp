// The answer of an agent's update check.
#pragma once

#include <optional>
#include <string>

#include "ortavi_domain/lib.hpp"

namespace ortavi_infrastructure::updates {

using ortavi_domain::SelfOf;

struct AgentUpdate {
  std::optional<std::string> current_version;
  std::string latest_version;
  std::string status;  // "available", "current", "not_installed" or "local_newer"
  std::string source_url;
  std::string checked_at;  // RFC 3339
};
template <SelfOf<AgentUpdate> S, class F>
void fields(S& s, F&& f) {
  f("currentVersion", s.current_version);
  f("latestVersion", s.latest_version);
  f("status", s.status);
  f("sourceUrl", s.source_url);
  f("checkedAt", s.checked_at);
}

}  // namespace ortavi_infrastructure::updates
