// The application's self-update and the agents' update check: payloads,
// the update answer and the progress message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_desktop/envelopes.hpp"

namespace ortavi_desktop::update_commands {

// The version of the pending update the user confirmed.
struct InstallRequest {
  static constexpr std::string_view kName = "InstallRequest";
  std::string version;
};
template <SelfOf<InstallRequest> S, class F>
void fields(S& s, F&& f) {
  f("version", s.version);
}

struct AgentRequest {
  static constexpr std::string_view kName = "AgentRequest";
  AgentId agent_id = AgentId::codex;
};
template <SelfOf<AgentRequest> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
}

// The answer of `app_check_update`.
struct AppUpdate {
  std::string status;  // "available", "current" or "not_configured"
  std::optional<std::string> version;
  std::optional<std::string> notes;
};
template <SelfOf<AppUpdate> S, class F>
void fields(S& s, F&& f) {
  f("status", s.status);
  f("version", s.version);
  f("notes", s.notes);
}

// One message on the progress channel of `app_install_update`; sent as
// `ortavi_domain::to_text(progress)`.
struct UpdateProgress {
  std::string stage;  // "downloading" or "installing"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
template <SelfOf<UpdateProgress> S, class F>
void fields(S& s, F&& f) {
  f("stage", s.stage);
  f("downloaded", s.downloaded);
  f("total", s.total);
}

}  // namespace ortavi_desktop::update_commands

namespace ortavi_desktop::update_commands {

// Raises the installing flag while it holds a copy of it; clears it (release
// store) when dropped.
class InstallGuard {
 public:
  explicit InstallGuard(std::shared_ptr<std::atomic<bool>> flag);
  InstallGuard(InstallGuard&& other) noexcept = default;
  InstallGuard& operator=(InstallGuard&&) = delete;
  ~InstallGuard();

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace ortavi_desktop::update_commands
