// The environment snapshot that every agent lookup sees the machine through:
// the home directory, the agent-related variables, the PATH directories and
// the build's operating system and architecture. Immutable once taken; a
// change of the process environment afterwards is invisible to it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/agent_id.hpp"
#include "ortavi_domain/records.hpp"

namespace ortavi_infrastructure {

using ortavi_domain::AgentId;
using ortavi_domain::Environment;
using ortavi_domain::Executable;

// The thirteen variables read into every snapshot, in reading order.
inline constexpr std::string_view kAgentVariables[] = {
    "DSH_HOME",         "WORKBUDDY_CONFIG_DIR", "CODEX_HOME",  "CLAUDE_CONFIG_DIR",
    "OPENCODE_CONFIG",  "XDG_CONFIG_HOME",      "APPDATA",     "LOCALAPPDATA",
    "ProgramFiles",     "ProgramFiles(x86)",    "NVM_SYMLINK", "npm_config_cache",
    "NPM_CONFIG_CACHE",
};

// The build's own system and processor ("macos"/"aarch64" on Apple silicon,
// "linux"/"x86_64" on a Linux PC).
std::string_view build_os();
std::string_view build_arch();

// Fixed places outside the home directory. Tests point them into a fixture.
struct SystemLayout {
  std::vector<std::filesystem::path> bin_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  std::filesystem::path applications = "/Applications";
  // Where freedesktop menu entries live, after the user's own
  // ~/.local/share/applications.
  std::vector<std::filesystem::path> desktop_entries = {"/usr/local/share/applications", "/usr/share/applications"};
};

class DiscoveryContext {
 public:
  using Variables = std::map<std::string, std::string>;

  // A snapshot of this process's environment. Never fails.
  static DiscoveryContext current();

  // Names outside the thirteen are ignored; `path_dirs` is taken as given.
  DiscoveryContext(std::optional<std::filesystem::path> home, Variables variables,
                   std::vector<std::filesystem::path> path_dirs, std::string os = std::string(build_os()),
                   std::string arch = std::string(build_arch()), SystemLayout layout = {});

  // PATH text split at ':' keeping absolute entries in order (duplicates
  // stay); none gives no directories.
  static std::vector<std::filesystem::path> split_path(std::optional<std::string_view> path_text);

  const std::optional<std::filesystem::path>& home() const { return home_; }
  const Variables& variables() const { return variables_; }
  const std::vector<std::filesystem::path>& path_dirs() const { return path_dirs_; }
  const std::string& os() const { return os_; }
  const std::string& arch() const { return arch_; }
  const SystemLayout& layout() const { return layout_; }

  // The variable as a path when present, not empty and absolute.
  std::optional<std::filesystem::path> variable_path(std::string_view name) const;
  // The variables present, in reading order (for child environments).
  std::vector<std::pair<std::string, std::string>> ordered_variables() const;

  // Candidate configuration files in priority order, without duplicates.
  // Computes paths only.
  std::vector<std::filesystem::path> candidates(AgentId agent) const;
  // The agent's installation; every file-system error counts as absent.
  Executable executable(AgentId agent) const;
  // os, arch and the label "os 原生 · arch".
  Environment environment() const;

  // The user's then the system's Applications folder (the first only when
  // the home directory is known).
  std::vector<std::filesystem::path> application_dirs() const;
  // The user's then the system's folders of .desktop entries.
  std::vector<std::filesystem::path> desktop_entry_dirs() const;

 private:
  std::optional<std::filesystem::path> home_;
  Variables variables_;
  std::vector<std::filesystem::path> path_dirs_;
  std::string os_;
  std::string arch_;
  SystemLayout layout_;
};

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Regular file (links followed) with at least one execute bit.
bool executable_file_at(const std::filesystem::path& p);
// Regular file, links followed.
bool regular_file_at(const std::filesystem::path& p);
// Anything at all at `p`, links followed.
bool exists_at(const std::filesystem::path& p);

}  // namespace ortavi_infrastructure
