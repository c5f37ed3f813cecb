// The payloads of the installer link, link opening and agent launch.
#pragma once

#include <string>
#include <string_view>

#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_infrastructure/downloads.hpp"

namespace ortavi_desktop::launch_commands {

using ortavi_infrastructure::downloads::WorkbuddyPlatform;

struct DownloadRequest {
  static constexpr std::string_view kName = "DownloadRequest";
  WorkbuddyPlatform platform = WorkbuddyPlatform::mac_arm64;
};
template <SelfOf<DownloadRequest> S, class F>
void fields(S& s, F&& f) {
  f("platform", s.platform);
}

// Any string reads; the command accepts only HTTP(S) addresses.
struct WebLink {
  static constexpr std::string_view kName = "WebLink";
  std::string url;
};
template <SelfOf<WebLink> S, class F>
void fields(S& s, F&& f) {
  f("url", s.url);
}

struct LaunchRequest {
  static constexpr std::string_view kName = "LaunchRequest";
  AgentId agent_id = AgentId::codex;
};
template <SelfOf<LaunchRequest> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
}

}  // namespace ortavi_desktop::launch_commands
