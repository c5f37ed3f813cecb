/*
 * Starts an agent as a desktop application or, failing that, as a command line program in a
 * terminal window. local_target picks what to start, unavailable says why nothing can be started,
 * and launch repeats both before it builds one command for the platform. On Linux that command
 * goes through a desktop entry launcher or a terminal found on the search path; on macOS it goes
 * through open or osascript. The command is only a starter: launch waits for it within a limit and
 * reports on it, not on the agent behind it.
 */
#include "ortavi_infrastructure/launch.hpp"

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/claude_desktop.hpp"
#include "ortavi_infrastructure/harness_cli.hpp"
#include "ortavi_infrastructure/workbuddy_app.hpp"
#include "ortavi_platform/process.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure::launch {

namespace fs = std::filesystem;
namespace process = ortavi_platform::process;
namespace unicode = ortavi_platform::unicode;
using ortavi_platform::AppError;
using ortavi_platform::Result;

AppError failure() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "AGENT_LAUNCH_FAILED",
                              "无法启动 Agent，请检查安装或系统权限后重试。");
}

namespace {

AppError not_installed() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "AGENT_NOT_INSTALLED",
                              "未找到可启动的 Agent，请先安装后重新检测。");
}

AppError unsupported() { return AppError::make("AGENT_LAUNCH_UNSUPPORTED", "当前系统暂不支持辅助启动。", false); }

AppError no_terminal() {
  return AppError::make("AGENT_LAUNCH_UNSUPPORTED",
                        "未找到终端程序（xdg-terminal-exec、x-terminal-emulator、gnome-terminal、konsole 或 "
                        "xterm），无法启动命令行 Agent。",
                        false);
}

AppError no_entry_launcher() {
  return AppError::make("AGENT_LAUNCH_UNSUPPORTED", "未找到 gio 或 gtk-launch，无法打开桌面应用。", false);
}

// The first folder in path order wins, as in a shell; files that are not executable are passed
// over.
std::optional<fs::path> on_path(const DiscoveryContext& ctx, std::string_view name) {
  for (const auto& dir : ctx.path_dirs()) {
    fs::path p = dir / name;
    if (executable_file_at(p)) return p;
  }
  return std::nullopt;
}

std::optional<Target> desktop_entry(const DiscoveryContext& ctx, AgentId agent) {
  // Folders come before names: any accepted name in an earlier folder beats the preferred name in
  // a later one.
  for (const auto& dir : ctx.desktop_entry_dirs()) {
    for (std::string_view name : desktop_entry_names(agent)) {
      fs::path entry = dir / name;
      if (regular_file_at(entry)) return Target{Target::Kind::desktop, entry};
    }
  }
  return std::nullopt;
}

// UTF-8 without control characters: a newline or ^C inside a word would let
// the terminal run what follows as a command of its own.
bool safe_word(std::string_view text) {
  auto chars = unicode::decode(text);
  if (!chars) return false;
  for (char32_t c : *chars)
    if (unicode::is_control(c)) return false;
  return true;
}

std::optional<Target> bundle_in_app_dirs(const DiscoveryContext& ctx, std::initializer_list<const char*> names) {
  for (const auto& dir : ctx.application_dirs()) {
    for (const char* name : names) {
      fs::path bundle = dir / name;
      // Info.plist must be there, so an empty or half-removed bundle folder does not count as
      // installed.
      if (regular_file_at(bundle / "Contents/Info.plist")) return Target{Target::Kind::desktop, bundle};
    }
  }
  return std::nullopt;
}

std::optional<Target> found_app(const std::optional<Executable>& app) {
  if (!app || !app->path) return std::nullopt;
  fs::path p = *app->path;
  // A macOS application is a folder, so it would fail the regular file test; the .app extension
  // lets it through.
  if (regular_file_at(p) || p.extension() == ".app") return Target{Target::Kind::desktop, p};
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> desktop_entry_names(AgentId agent) {
  switch (agent) {
    case AgentId::codex:
    case AgentId::claude_code:
    case AgentId::opencode:
      // These agents have no desktop entry to look for, so on Linux local_target goes on to their
      // command line program.
      return {};
    case AgentId::deepseek_harness:
      return {"deepseek-harness.desktop", "dsh-desktop.desktop"};
    case AgentId::workbuddy:
      return {"workbuddy.desktop", "WorkBuddy.desktop"};
    case AgentId::claude_desktop:
      return {"claude-desktop.desktop", "claude.desktop"};
  }
  return {};
}

// A desktop application wins over the command line program when both are installed. WorkBuddy and
// Claude Desktop have no command line form, so without an application they give none.
std::optional<Target> local_target(const DiscoveryContext& ctx, AgentId agent) {
  std::optional<Target> desktop;
  bool has_cli = agent != AgentId::workbuddy && agent != AgentId::claude_desktop;
  // Every system other than Linux takes the bundle branch; unavailable turns away those that are
  // not macOS before it asks for a target.
  if (ctx.os() == "linux") {
    desktop = desktop_entry(ctx, agent);
  } else
    switch (agent) {
      case AgentId::codex:
        desktop = bundle_in_app_dirs(ctx, {"Codex.app"});
        break;
      case AgentId::claude_code:
        break;
      case AgentId::opencode:
        desktop = bundle_in_app_dirs(ctx, {"OpenCode.app", "opencode.app"});
        break;
      case AgentId::deepseek_harness:
        desktop = found_app(harness::desktop(ctx));
        break;
      case AgentId::workbuddy:
        desktop = found_app(workbuddy::desktop(ctx));
        break;
      case AgentId::claude_desktop:
        desktop = found_app(claude_desktop::desktop(ctx));
        break;
    }
  if (desktop) return desktop;
  if (!has_cli) return std::nullopt;
  Executable exe = ctx.executable(agent);
  // The recorded status alone is not enough: the path must lead to a regular file now.
  if (exe.status == ortavi_domain::ExecutableStatus::found && exe.path && regular_file_at(*exe.path))
    return Target{Target::Kind::cli, *exe.path};
  return std::nullopt;
}

std::string posix_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, a quoted
      // quote added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Builds one shell line that enters the home folder and runs the agent with a set search path,
// such as cd -- '/home/u' && env PATH='/a:/usr/bin' '/a/codex', with a longer path in practice.
// None when a part cannot be written into the line without changing its meaning.
std::optional<std::string> terminal_script(const DiscoveryContext& ctx, const fs::path& executable) {
  fs::path exe_dir = executable.parent_path();
  if (exe_dir.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  for (const auto& d : ctx.path_dirs()) dirs.push_back(d.string());
  // The context's own folders stay first, so its choice of tools holds; the agent's folder and the
  // usual system folders only fill gaps, for instance an interpreter that sits beside the agent.
  dirs.push_back(exe_dir.string());
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  std::string search;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // A colon separates folders in PATH and cannot be escaped, so such a folder would be read as
    // two.
    if (dirs[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) search += ':';
    search += dirs[i];
  }
  if (!safe_word(search)) return std::nullopt;
  if (!ctx.home() || !safe_word(ctx.home()->string())) return std::nullopt;
  std::string assignments;
  // Writes these settings into the line, so the agent gets the context's values even when the
  // terminal starts its shell with another environment. A variable that is not set is left out;
  // one with control characters refuses the whole line.
  for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "XDG_CONFIG_HOME", "DSH_HOME"}) {
    auto it = ctx.variables().find(name);
    if (it == ctx.variables().end()) continue;
    if (!safe_word(it->second)) return std::nullopt;
    assignments += ' ';
    assignments += name;
    assignments += '=';
    assignments += posix_quote(it->second);
  }
  if (!safe_word(executable.string())) return std::nullopt;
  // The && keeps the agent from starting in some other folder when cd fails, and -- keeps a folder
  // name with a leading dash from being read as an option.
  return "cd -- " + posix_quote(ctx.home()->string()) + " && env PATH=" + posix_quote(search) + assignments + " " +
         posix_quote(executable.string());
}

// Tries the terminals in table order and takes the first one on the search path. The second column
// is what each program wants in front of the command it is to run.
std::optional<Terminal> find_terminal(const DiscoveryContext& ctx) {
  static const std::pair<const char*, std::vector<std::string>> kTerminals[] = {
      {"xdg-terminal-exec", {}}, {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
      {"xterm", {"-e"}},
  };
  for (const auto& [name, lead] : kTerminals) {
    if (auto p = on_path(ctx, name)) return Terminal{*p, lead};
  }
  return std::nullopt;
}

std::vector<std::string> terminal_argv(const Terminal& terminal, const std::string& line) {
  std::vector<std::string> argv{terminal.program.string()};
  argv.insert(argv.end(), terminal.lead.begin(), terminal.lead.end());
  // The shell that takes over after the agent ends keeps the window open, so its last output stays
  // readable. The line is one argument of sh -c, so the terminal need not split it.
  argv.insert(argv.end(), {"/bin/sh", "-c", line + "; exec \"${SHELL:-/bin/sh}\""});
  return argv;
}

std::optional<std::vector<std::string>> desktop_entry_argv(const DiscoveryContext& ctx, const fs::path& entry) {
  if (auto gio = on_path(ctx, "gio")) return std::vector<std::string>{gio->string(), "launch", entry.string()};
  // gio takes the path of the entry, gtk-launch its name without the extension:
  // /x/workbuddy.desktop is passed as workbuddy.
  if (auto gtk = on_path(ctx, "gtk-launch")) return std::vector<std::string>{gtk->string(), entry.stem().string()};
  return std::nullopt;
}

// Goes through the conditions for a launch without starting anything; none means that the agent
// can be launched. The order matters for the message: the system first, then the installation,
// then the helper programs.
std::optional<AppError> unavailable(const DiscoveryContext& ctx, AgentId agent) {
  if (ctx.os() != "macos" && ctx.os() != "linux") return unsupported();
  auto target = local_target(ctx, agent);
  if (!target) return not_installed();
  if (ctx.os() == "linux") {
    if (target->kind == Target::Kind::cli && !find_terminal(ctx)) return no_terminal();
    if (target->kind == Target::Kind::desktop && !desktop_entry_argv(ctx, target->path)) return no_entry_launcher();
  }
  return std::nullopt;
}

Result<LaunchReport> launch(const DiscoveryContext& ctx, AgentId agent, const Launchers& launchers) {
  if (auto why = unavailable(ctx, agent)) return *why;
  // Looks the target up again because unavailable returns only a reason; the files may have
  // changed in between, hence the second test.
  auto target = local_target(ctx, agent);
  if (!target) return not_installed();
  process::Command cmd;
  cmd.out = process::Stdio::null;
  cmd.err = process::Stdio::null;
  cmd.scope = process::KillScope::process;  // only the starter is ours to kill
  LaunchReport report{agent, target->kind == Target::Kind::cli ? "cli" : "desktop"};
  if (ctx.os() == "linux") {
    std::vector<std::string> argv;
    if (target->kind == Target::Kind::cli) {
      auto line = terminal_script(ctx, target->path);
      auto terminal = find_terminal(ctx);
      if (!line || !terminal) return failure();
      // The terminal runs in the background of a shell that ends at once:
      // xterm and konsole stay in the foreground until their window closes.
      argv = terminal_argv(*terminal, *line);
      cmd.program = launchers.shell;
      // The word sh becomes $0 and the terminal's words become $1 onwards, so "$@" runs them
      // unchanged, without the shell parsing them again. The redirections free the terminal from
      // the starter's streams.
      cmd.args = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh"};
      cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
    } else {
      auto entry = desktop_entry_argv(ctx, target->path);
      if (!entry) return failure();
      cmd.program = (*entry)[0];
      cmd.args.assign(entry->begin() + 1, entry->end());
    }
  } else if (target->kind == Target::Kind::cli) {
    auto line = terminal_script(ctx, target->path);
    if (!line) return failure();
    cmd.program = launchers.osascript;
    // The shell line goes in as an argument of its own instead of being pasted into the script
    // text, so it needs no AppleScript quoting.
    cmd.args = {"-e", std::string(kTerminalScript), *line};
  } else {
    cmd.program = launchers.open;
    cmd.args = {"-a", target->path.string()};
  }
  // Taken before the spawn, so the time needed to start the process counts towards the limit.
  auto deadline = std::chrono::steady_clock::now() + launchers.limit;
  auto child = process::Child::spawn(cmd);
  if (!child.ok()) return failure();
  auto status = child->wait_until(deadline);
  child->finish();  // kills the starter when it is still running
  // A starter that ran out of time and one that ended with an error give the same failure. Success
  // means that the starter ended well within the limit.
  if (!status || !status->success()) return failure();
  return report;
}

}  // namespace ortavi_infrastructure::launch
