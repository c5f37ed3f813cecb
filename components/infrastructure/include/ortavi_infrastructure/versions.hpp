// The report of an agent's version probe.
#pragma once

#include <optional>
#include <string>

#include "ortavi_domain/lib.hpp"

namespace ortavi_infrastructure::versions {

using ortavi_domain::AgentId;
using ortavi_domain::AppError;
using ortavi_domain::SelfOf;

struct VersionReport {
  AgentId agent_id = AgentId::codex;
  std::optional<std::string> path;
  std::string status;  // "success", "failed", "installed_unknown" or "not_installed"
  std::optional<std::string> version;
  std::string checked_at;  // RFC 3339, numeric zero offset
  std::string edition;     // "cli" or "desktop"
  std::optional<std::string> desktop_version;
  std::optional<AppError> error;
};
template <SelfOf<VersionReport> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("path", s.path);
  f("status", s.status);
  f("version", s.version);
  f("checkedAt", s.checked_at);
  f("edition", s.edition);
  f("desktopVersion", s.desktop_version);
  f("error", s.error);
}

}  // namespace ortavi_infrastructure::versions
