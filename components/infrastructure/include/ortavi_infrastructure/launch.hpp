// Starting an agent for the user. On macOS a command-line agent runs in a new
// Terminal window (through osascript), a desktop agent through open. On Linux
// a command-line agent runs in the user's terminal emulator, a desktop agent
// through its .desktop entry (gio launch, else gtk-launch). Nothing here
// writes a file; a failed launch leaves nothing behind but what the starter
// itself may have opened.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // desktop: an application bundle (macOS) or a .desktop entry file (Linux).
  enum class Kind { desktop, cli };
  Kind kind = Kind::cli;
  std::filesystem::path path;
  bool operator==(const Target&) const = default;
};

// What to start: a desktop application (Codex.app, OpenCode.app, the
// lookups of DeepSeek Harness, WorkBuddy and Claude Desktop; on Linux their
// .desktop entries) before the command-line executable (not for WorkBuddy and
// Claude Desktop), or none.
std::optional<Target> local_target(const DiscoveryContext& context, AgentId agent);

// The .desktop entry file names of an agent's desktop application on Linux,
// in lookup order (none for agents that only have a command-line program).
std::vector<std::string_view> desktop_entry_names(AgentId agent);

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
  // Linux: the terminal and gio/gtk-launch are run detached by this shell, so
  // a terminal that stays in the foreground until its window closes does not
  // count as a starter that hangs.
  std::string shell = "/bin/sh";
  std::chrono::milliseconds limit{15000};  // the starter is killed after this
};

// A terminal emulator found on the snapshot's PATH, in preference order:
// xdg-terminal-exec, x-terminal-emulator, gnome-terminal, konsole, xterm.
struct Terminal {
  std::filesystem::path program;
  // The words before the command: "-e" for most, "--" for gnome-terminal,
  // nothing for xdg-terminal-exec.
  std::vector<std::string> lead;
};
std::optional<Terminal> find_terminal(const DiscoveryContext& context);

// The full argv (program first) that opens `line` in the terminal: the line
// runs in /bin/sh and the user's shell takes over when the agent ends, as in
// a macOS Terminal window.
std::vector<std::string> terminal_argv(const Terminal& terminal, const std::string& line);

// The argv that opens a .desktop entry: "gio launch FILE", else
// "gtk-launch ID", found on the snapshot's PATH; none when neither is there.
std::optional<std::vector<std::string>> desktop_entry_argv(const DiscoveryContext& context,
                                                           const std::filesystem::path& entry);

// Why Launch cannot work for the agent on this machine, without starting
// anything: "AGENT_LAUNCH_UNSUPPORTED" on a system other than macOS and Linux,
// or on Linux when no terminal (command-line agent) or no gio/gtk-launch
// (desktop agent) is found; "AGENT_NOT_INSTALLED" when there is no target.
// None when a launch can be tried.
std::optional<ortavi_platform::AppError> unavailable(const DiscoveryContext& context, AgentId agent);

// Starts the agent and waits for the starter (inheriting our environment,
// standard streams discarded) to end with status 0. Answers what
// `unavailable` names, else "AGENT_LAUNCH_FAILED" when the starter fails.
ortavi_platform::Result<LaunchReport> launch(const DiscoveryContext& context, AgentId agent,
                                             const Launchers& launchers = {});

}  // namespace ortavi_infrastructure::launch
