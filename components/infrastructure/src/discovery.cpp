/*
 * Answers where each supported agent keeps its configuration files and which executable would
 * start it, working from a snapshot of the home directory, selected environment variables, PATH
 * entries and a system layout. The snapshot is taken once, by current() or through the
 * constructor, and the const queries read only that state plus the file system, so later
 * environment changes do not affect an existing context. Configuration queries return possible
 * paths in priority order without checking that they exist, whereas the executable search probes
 * the disk. The desktop agents are handed to their own modules, which receive the context itself.
 */
#include "ortavi_infrastructure/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "ortavi_domain/build.hpp"
#include "ortavi_infrastructure/claude_desktop.hpp"
#include "ortavi_infrastructure/harness_cli.hpp"
#include "ortavi_infrastructure/workbuddy_app.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure {

namespace fs = std::filesystem;

std::string_view build_os() { return ortavi_domain::build_os(); }

std::string_view build_arch() { return ortavi_domain::build_arch(); }

std::string path_text(const fs::path& p) { return ortavi_platform::unicode::to_utf8_lossy(p.native()); }

// stat follows symbolic links, so a link to an executable counts while a dangling one does not.
// Any one of the owner, group or other execute bits is enough, which does not prove that the
// current user may run the file.
bool executable_file_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool regular_file_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts any file type, directories included; a path that stat cannot reach, for example through
// an unreadable parent, is reported as absent.
bool exists_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

namespace {

bool known_variable(std::string_view name) {
  return std::find(std::begin(kAgentVariables), std::end(kAgentVariables), name) != std::end(kAgentVariables);
}

// Appends unless a component-wise equal path is already listed.
void add_unique(std::vector<fs::path>& list, fs::path p) {
  // The linear scan keeps insertion order, so the first and highest-priority occurrence of a path
  // stays in place.
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

}  // namespace

DiscoveryContext::DiscoveryContext(std::optional<fs::path> home, Variables variables, std::vector<fs::path> path_dirs,
                                   std::string os, std::string arch, SystemLayout layout)
    : home_(std::move(home)),
      path_dirs_(std::move(path_dirs)),
      os_(std::move(os)),
      arch_(std::move(arch)),
      layout_(std::move(layout)) {
  // Names outside kAgentVariables are dropped here, so a context built directly from a larger map
  // holds no more than current() would collect.
  for (auto& [k, v] : variables)
    if (known_variable(k)) variables_.emplace(k, std::move(v));
}

std::vector<fs::path> DiscoveryContext::split_path(std::optional<std::string_view> text) {
  std::vector<fs::path> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // Empty and relative entries are skipped, which keeps lookups independent of the working
    // directory: "/usr/bin::tools:/bin" yields /usr/bin and /bin.
    if (!entry.empty() && entry.front() == '/') out.emplace_back(std::string(entry));
    // Checked after the entry is handled, so the last one, which has no colon behind it, is still
    // included.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

DiscoveryContext DiscoveryContext::current() {
  std::optional<fs::path> home;
  if (const char* h = std::getenv("HOME")) home = fs::path(h);
  Variables vars;
  for (std::string_view name : kAgentVariables) {
    std::string n(name);
    if (const char* v = std::getenv(n.c_str())) vars.emplace(n, v);
  }
  std::optional<std::string_view> path;
  const char* p = std::getenv("PATH");
  if (p) path = p;
  return DiscoveryContext(std::move(home), std::move(vars), split_path(path));
}

// An unset, empty or relative value gives nullopt, so callers treat all three alike and move on to
// their home-based defaults.
std::optional<fs::path> DiscoveryContext::variable_path(std::string_view name) const {
  auto it = variables_.find(std::string(name));
  if (it == variables_.end() || it->second.empty() || it->second.front() != '/') return std::nullopt;
  return fs::path(it->second);
}

std::vector<std::pair<std::string, std::string>> DiscoveryContext::ordered_variables() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Walking kAgentVariables rather than the map fixes the output order to that of the list.
  for (std::string_view name : kAgentVariables) {
    auto it = variables_.find(std::string(name));
    if (it != variables_.end()) out.emplace_back(it->first, it->second);
  }
  return out;
}

std::vector<fs::path> DiscoveryContext::candidates(AgentId agent) const {
  std::vector<fs::path> out;
  switch (agent) {
    case AgentId::codex:
      // The variable's location comes first but does not replace the home default; if both name
      // the same directory, add_unique leaves two entries instead of four.
      if (auto d = variable_path("CODEX_HOME")) {
        add_unique(out, *d / "config.toml");
        add_unique(out, *d / "auth.json");
      }
      if (home_) {
        add_unique(out, *home_ / ".codex/config.toml");
        add_unique(out, *home_ / ".codex/auth.json");
      }
      break;
    case AgentId::claude_code:
      if (auto d = variable_path("CLAUDE_CONFIG_DIR")) add_unique(out, *d / "settings.json");
      if (home_) add_unique(out, *home_ / ".claude/settings.json");
      break;
    case AgentId::opencode:
      // This variable names the file itself, so nothing is appended, unlike the directory
      // variables.
      if (auto f = variable_path("OPENCODE_CONFIG")) add_unique(out, *f);
      if (auto d = variable_path("XDG_CONFIG_HOME")) {
        add_unique(out, *d / "opencode/opencode.json");
        add_unique(out, *d / "opencode/opencode.jsonc");
      }
      if (home_) {
        add_unique(out, *home_ / ".config/opencode/opencode.json");
        add_unique(out, *home_ / ".config/opencode/opencode.jsonc");
      }
      break;
    case AgentId::deepseek_harness: {
      std::optional<fs::path> base = variable_path("DSH_HOME");
      // Here home is only a fallback: with DSH_HOME=/opt/dsh, nothing under ~/.dsh is listed.
      if (!base && home_) base = *home_ / ".dsh";
      if (base) {
        add_unique(out, *base / "cordis.patch.yml");
        add_unique(out, *base / ".credentials.yaml");
      }
      break;
    }
    case AgentId::workbuddy: {
      std::optional<fs::path> base = variable_path("WORKBUDDY_CONFIG_DIR");
      if (!base && home_) base = *home_ / ".workbuddy";
      if (base) add_unique(out, *base / "models.json");
      break;
    }
    case AgentId::claude_desktop:
      for (auto& p : claude_desktop::paths(*this)) add_unique(out, std::move(p));
      break;
  }
  return out;
}

Executable DiscoveryContext::executable(AgentId agent) const {
  const char* program = nullptr;
  switch (agent) {
    case AgentId::workbuddy:
      return workbuddy::desktop(*this).value_or(Executable{});
    case AgentId::claude_desktop:
      return claude_desktop::desktop(*this).value_or(Executable{});
    case AgentId::codex:
      program = "codex";
      break;
    case AgentId::claude_code:
      program = "claude";
      break;
    case AgentId::opencode:
      program = "opencode";
      break;
    case AgentId::deepseek_harness:
      program = "dsh";
      break;
  }
  // Order decides the winner: PATH first, then per-user install directories, then the layout's
  // system directories. The extra directories find tools installed where the inherited PATH does
  // not reach.
  std::vector<fs::path> dirs = path_dirs_;
  if (home_) {
    for (const char* d : {".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin", ".opencode/bin"})
      dirs.push_back(*home_ / d);
  }
  dirs.insert(dirs.end(), layout_.bin_dirs.begin(), layout_.bin_dirs.end());
  for (const auto& d : dirs) {
    fs::path candidate = d / program;
    if (executable_file_at(candidate))
      return Executable{ortavi_domain::ExecutableStatus::found, path_text(candidate), std::nullopt};
  }
  // Reached only when no directory held the program, so a command-line install takes precedence
  // over the cached copy, and that over the desktop app.
  if (agent == AgentId::deepseek_harness) {
    if (auto cached = harness::cached_cli(*this)) return *cached;
    if (auto app = harness::desktop(*this)) return *app;
  }
  // A default-constructed Executable is the result when nothing was found.
  return Executable{};
}

Environment DiscoveryContext::environment() const { return Environment{os_, arch_, os_ + " 原生 · " + arch_}; }

std::vector<fs::path> DiscoveryContext::application_dirs() const {
  std::vector<fs::path> out;
  // The per-user directory precedes the system one, and is simply left out when home is unknown.
  if (home_) out.push_back(*home_ / "Applications");
  out.push_back(layout_.applications);
  return out;
}

std::vector<fs::path> DiscoveryContext::desktop_entry_dirs() const {
  std::vector<fs::path> out;
  if (home_) out.push_back(*home_ / ".local/share/applications");
  for (const auto& d : layout_.desktop_entries) out.push_back(d);
  return out;
}

}  // namespace ortavi_infrastructure
