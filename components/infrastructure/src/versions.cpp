/*
 * Works out which version of an agent is installed. A probe first claims the agent's busy flag,
 * then asks discovery where the agent is; a version already found there is used as it stands.
 * Otherwise a command line agent is started with --version in a prepared environment, under a
 * deadline and an output cap, and its output is searched line by line for a semver. Desktop agents
 * are never started. Errors of that run end up inside the report, so a caller has to look at its
 * status as well as at the result.
 */
#include "ortavi_infrastructure/versions.hpp"

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/harness_cli.hpp"
#include "ortavi_platform/semver.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure::versions {

namespace process = ortavi_platform::process;
namespace unicode = ortavi_platform::unicode;
using ortavi_platform::Result;

// Accepts three or four dotted numbers, each at most 4294967295, and returns the trimmed text
// itself, not a rebuilt number: 01.002.3 keeps its zeros.
std::optional<std::string> numeric_desktop_version(std::string_view text) {
  std::string_view t = unicode::trim(text);
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = t.find('.', start);
    std::string_view part = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches 1..3, a leading or trailing dot and empty text alike, since each leaves an empty
    // part.
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so v is at most 4294967295 before the next multiplication and
      // cannot overflow 64 bits, however long the part is.
      if (v > 4294967295ull) return std::nullopt;
    }
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts < 3) return std::nullopt;
  return std::string(t);
}

AppError failure(std::string_view code, std::string message) {
  return AppError::make(std::string(code), std::move(message), true);
}

namespace {

// Removes the product name an agent prints around its version: codex-cli 0.20.0 becomes 0.20.0,
// and 1.0.5 (Claude Code) becomes 1.0.5. A line without the decoration passes unchanged. The
// result points into the caller's text.
std::string_view strip_decoration(AgentId agent, std::string_view line) {
  auto drop_prefix = [&](std::string_view p) {
    if (line.substr(0, p.size()) == p) {
      line.remove_prefix(p.size());
      return true;
    }
    return false;
  };
  switch (agent) {
    case AgentId::codex:
      if (!drop_prefix("codex-cli ")) drop_prefix("codex ");
      break;
    case AgentId::claude_code: {
      constexpr std::string_view suffix = " (Claude Code)";
      if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix)
        line.remove_suffix(suffix.size());
      break;
    }
    case AgentId::opencode:
      drop_prefix("opencode ");
      break;
    case AgentId::deepseek_harness:
      drop_prefix("dsh ");
      break;
    default:
      break;
  }
  return line;
}

// Returns the first line that is a semver once trimmed and stripped, so banners and warnings
// before it are skipped. A version in the middle of a sentence does not match. The views point
// into the local text, hence the copy on return.
std::optional<std::string> version_in(AgentId agent, std::string_view bytes) {
  std::string text = unicode::to_utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view v = strip_decoration(agent, unicode::trim(line));
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    if (v.size() <= 80 && ortavi_platform::semver::parse(v)) return std::string(v);
  }
  return std::nullopt;
}

AppError busy() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "VERSION_BUSY", "该 Agent 正在检测版本，请稍候。");
}

}  // namespace

// The error stream is searched only when standard output holds no version.
std::optional<std::string> parse_version(AgentId agent, std::string_view out, std::string_view err) {
  if (auto v = version_in(agent, out)) return v;
  return version_in(agent, err);
}

// Builds the run without starting it. From this process's own environment only the names listed
// below are copied; the snapshot's variables follow, then the search path and the switches.
process::Command probe_command(const std::string& program, const DiscoveryContext& snapshot) {
  process::Command cmd;
  cmd.program = program;
  cmd.out = process::Stdio::pipe;
  cmd.err = process::Stdio::pipe;
  cmd.scope = process::KillScope::group;
  process::Environment env;
  for (const char* name :
       {"HOME", "USERPROFILE", "SystemRoot", "WINDIR", "ComSpec", "PATHEXT", "TEMP", "TMP", "TMPDIR", "LANG"}) {
    if (auto v = process::getenv(name)) env.emplace_back(name, *v);
  }
  for (auto& kv : snapshot.ordered_variables()) env.push_back(std::move(kv));
  std::vector<std::string> dirs;
  // The program's own directory leads the search path, so a launcher script finds a runtime
  // installed beside it first.
  dirs.push_back(std::filesystem::path(program).parent_path().string());
  for (const auto& d : snapshot.path_dirs()) dirs.push_back(d.string());
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  bool joinable = true;
  std::string path;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // PATH has no way to escape a colon, so one such directory would be split in two. In that case
    // no joined PATH is added at all.
    if (dirs[i].find(':') != std::string::npos) joinable = false;
    if (i > 0) path += ':';
    path += dirs[i];
  }
  if (joinable) env.emplace_back("PATH", std::move(path));
  // Colour codes around the number would keep the line from parsing as a version.
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("DISABLE_AUTOUPDATER", "1");
  env.emplace_back("OPENCODE_DISABLE_AUTOUPDATE", "true");
  env.emplace_back("OPENCODE_DISABLE_MODELS_FETCH", "true");
  cmd.env = std::move(env);
  cmd.cwd = process::temp_directory();
  return cmd;
}

// The exit status is checked before the output is parsed, so a version printed by a command that
// then failed is not reported.
Result<std::string> run_version(process::Child& child, AgentId agent, std::chrono::steady_clock::time_point deadline) {
  auto r = child.communicate(deadline, {kOutputCap, kOutputCap});
  switch (r.outcome) {
    case process::Outcome::timed_out:
      return failure("VERSION_TIMEOUT", "版本检测超过 15 秒，已终止。");
    case process::Outcome::output_limit:
      return failure("VERSION_OUTPUT_LIMIT", "版本输出超过限制，已终止检测。");
    case process::Outcome::io_error:
      return r.wait_failed ? failure("VERSION_IO", "无法等待版本检测。") : failure("VERSION_IO", "无法读取版本输出。");
    case process::Outcome::finished:
      break;
  }
  if (!r.status || !r.status->success())
    return failure("VERSION_EXIT_FAILED", "程序已安装，但版本命令执行失败。请检查运行时或重新安装。");
  if (auto v = parse_version(agent, r.out, r.err)) return *v;
  return failure("VERSION_FORMAT", "程序已响应，但未返回可识别的版本号。");
}

std::optional<BusyGuard> VersionService::try_acquire(AgentId agent) {
  auto& flag = busy_[ortavi_domain::ordinal(agent)];
  // exchange returns the old value: true means another probe of this agent is running, and its
  // flag is left alone. Each agent has its own flag, so different agents can be probed at the same
  // time.
  if (flag.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return BusyGuard(flag);
}

namespace {

Result<std::string> run_program(const std::string& path, const DiscoveryContext& snapshot, AgentId agent,
                                std::chrono::milliseconds limit) {
  auto cmd = probe_command(path, snapshot);
  cmd.args = {"--version"};
  // Taken before the spawn, so a slow start uses up part of the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto child = process::Child::spawn(cmd);
  if (!child.ok()) return failure("VERSION_START_FAILED", "程序已找到，但无法启动版本检测。请检查安装及运行时。");
  if (!child->has_stdout() || !child->has_stderr()) return failure("VERSION_IO", "版本输出不可用。");
  auto version = run_version(*child, agent, deadline);
  // Whatever the outcome: the group is killed while the child is still
  // unreaped, then the child is killed and reaped.
  child->finish();
  return version;
}

}  // namespace

// Busy is the only error returned directly. The guard lives until the return and so covers
// discovery as well as the run.
Result<VersionReport> VersionService::probe(const DiscoveryContext& snapshot, AgentId agent) {
  auto guard = try_acquire(agent);
  if (!guard) return busy();

  Executable found = snapshot.executable(agent);
  const auto& clock = options_.clock ? *options_.clock : ortavi_platform::time::system_clock();
  VersionReport report;
  report.agent_id = agent;
  report.checked_at = ortavi_platform::time::format_offset(clock.now());
  bool desktop_agent = agent == AgentId::workbuddy || agent == AgentId::claude_desktop;
  report.edition = found.version || desktop_agent ? "desktop" : "cli";
  if (agent == AgentId::deepseek_harness) {
    // Filled in before the early return below, so the desktop app shows up even when the command
    // line program is not found.
    if (auto app = harness::desktop(snapshot)) report.desktop_version = app->version;
  }
  report.path = found.path;
  report.status = "not_installed";

  if (found.status != ortavi_domain::ExecutableStatus::found) return report;
  if (found.version) {
    report.status = "success";
    report.version = found.version;
  } else if (agent == AgentId::workbuddy) {
    report.status = "failed";
    report.error = failure("VERSION_FAILED", "已找到桌面应用，但无法读取安装包版本。");
  } else if (agent == AgentId::claude_desktop) {
    report.status = "installed_unknown";
  } else {
    auto v = run_program(found.path.value_or(""), snapshot, agent, options_.limit);
    if (v.ok()) {
      report.status = "success";
      report.version = std::move(v).value();
    } else {
      report.status = "failed";
      report.error = std::move(v).error();
    }
  }
  return report;
}

}  // namespace ortavi_infrastructure::versions
