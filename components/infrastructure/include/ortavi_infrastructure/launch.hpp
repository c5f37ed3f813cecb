// Starting an agent for the user: a command-line agent in a new Terminal
// window (through osascript), a desktop agent through open.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/result.hpp"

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

struct Target {
  enum class Kind { desktop, cli };
  Kind kind = Kind::cli;
  std::filesystem::path path;
  bool operator==(const Target&) const = default;
};

// What to start: a desktop application (Codex.app, OpenCode.app, the
// lookups of DeepSeek Harness, WorkBuddy and Claude Desktop) before the
// command-line executable (not for WorkBuddy and Claude Desktop), or none.
std::optional<Target> local_target(const DiscoveryContext& context, AgentId agent);

// One word for a POSIX shell: '...' with each ' written as '\''.
std::string posix_quote(std::string_view text);

// "cd -- HOME && env PATH=... [NAME=value...] EXE", every word quoted; none
// when the home directory is unknown, a word is not UTF-8 or holds a control
// character (C0, DEL, C1), a PATH entry holds ':', or the executable has no
// directory.
std::optional<std::string> terminal_script(const DiscoveryContext& context, const std::filesystem::path& executable);

// The AppleScript handed to osascript: Terminal runs its first argument.
inline constexpr std::string_view kTerminalScript =
    "on run argv\ntell application \"Terminal\"\nactivate\ndo script (item 1 of argv)\nend tell\nend run";

// "AGENT_LAUNCH_FAILED", retryable.
ortavi_platform::AppError failure();

struct Launchers {
  std::string osascript = "/usr/bin/osascript";
  std::string open = "/usr/bin/open";
  std::chrono::milliseconds limit{15000};  // the starter is killed after this
};

// Starts the agent and waits for the starter (inheriting our environment,
// standard streams discarded) to end with status 0. "AGENT_NOT_INSTALLED",
// "AGENT_LAUNCH_FAILED", or "AGENT_LAUNCH_UNSUPPORTED" off macOS.
ortavi_platform::Result<LaunchReport> launch(const DiscoveryContext& context, AgentId agent,
                                             const Launchers& launchers = {});

}  // namespace ortavi_infrastructure::launch
