// Agent update checks: the newest published version of an agent from its
// public version source, compared with the installed one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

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

// The version sources. The paths are fixed; the hosts are ours to choose.
struct Sources {
  std::string codex = "https://registry.npmjs.org/@openai/codex/latest";
  std::string claude_code = "https://registry.npmjs.org/@anthropic-ai/claude-code/latest";
  std::string opencode = "https://opencode.ai/update/api/latest/cli/npm";
  std::string harness_cli = "https://registry.npmjs.org/@deepseek-ai/dsh/latest";
  std::string harness_desktop = "https://dsh-static.deepseek.com/dsh-desk/feeds/mac-arm64/nightly-mac.yml";
};

inline constexpr std::size_t kBodyCap = 1u << 20;  // a longer body fails

struct CheckOptions {
  Sources sources{};
  std::chrono::milliseconds limit{15000};               // per request, in total
  std::string extra_ca_pem{};                           // tests: the loopback server's CA
  const ortavi_platform::time::Clock* clock = nullptr;  // null: the system clock
};

// Every agent but the DeepSeek Harness desktop application. WorkBuddy and
// Claude Desktop: "UPDATE_NATIVE_REQUIRED" without a request.
ortavi_platform::Result<AgentUpdate> check(ortavi_domain::AgentId agent, std::optional<std::string> current,
                                           const CheckOptions& options = {});

// The DeepSeek Harness desktop application's nightly feed; only macOS on
// arm64 has one ("UPDATE_CHECK_FAILED" elsewhere).
ortavi_platform::Result<AgentUpdate> check_harness_desktop(const DiscoveryContext& snapshot,
                                                           std::optional<std::string> current,
                                                           const CheckOptions& options = {});

// One GET of `source` (no redirect followed, 15 s), its latest version from
// the JSON member "version" or the YAML feed's single "version: " line, then
// compare_channel. Every failure: "UPDATE_CHECK_FAILED".
ortavi_platform::Result<AgentUpdate> check_source(std::optional<std::string> current, const std::string& source,
                                                  bool prerelease_accepted, bool yaml,
                                                  const CheckOptions& options = {});

// "available", "current", "local_newer" or "not_installed" (current none);
// leading "v"s are dropped before both are read as strict semantic versions.
ortavi_platform::Result<std::string> compare_channel(const std::optional<std::string>& current, std::string_view latest,
                                                     bool prerelease_accepted);

// The latest version text of a source body, or none.
std::optional<std::string> latest_from_json(std::string_view body);
std::optional<std::string> latest_from_yaml(std::string_view body);

}  // namespace ortavi_infrastructure::updates
