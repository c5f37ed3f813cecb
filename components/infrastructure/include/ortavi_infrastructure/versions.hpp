// The report of an agent's version probe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/process.hpp"
#include "ortavi_platform/time.hpp"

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

// Limits of a probe run.
inline constexpr std::chrono::milliseconds kProbeLimit{15000};
inline constexpr std::size_t kOutputCap = 8192;  // more than this ends the run

// Trimmed text of 3 or 4 dot-separated ASCII-digit parts, each at most
// 4294967295 (leading zeros allowed); none otherwise.
std::optional<std::string> numeric_desktop_version(std::string_view text);

// An error of the probe, retryable.
AppError failure(std::string_view code, std::string message);

// The first line of standard output, then of standard error, that gives a
// strict semantic version once trimmed, stripped of the agent's decoration
// and of leading "v"s; at most 80 bytes.
std::optional<std::string> parse_version(AgentId agent, std::string_view out, std::string_view err);

// The child of a probe, not started and without arguments: null stdin,
// piped outputs, an empty environment refilled from the allow-list, the
// snapshot's agent variables, a fixed PATH (the program's own directory
// first) and the colour/self-update switches; the system's temporary
// directory as working directory; a process group of its own. Also used for
// Codex's model list.
ortavi_platform::process::Command probe_command(const std::string& program, const DiscoveryContext& snapshot);

// The timed body of a probe run on a started child: both outputs read (each
// up to kOutputCap) while waiting for the exit, before `deadline`; then the
// version parsed. The caller finishes the child (group killed, reaped).
ortavi_platform::Result<std::string> run_version(ortavi_platform::process::Child& child, AgentId agent,
                                                 std::chrono::steady_clock::time_point deadline);

class VersionService;

// One raised busy flag; cleared (release store) when dropped.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  BusyGuard(BusyGuard&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  BusyGuard& operator=(BusyGuard&&) = delete;
  ~BusyGuard() {
    if (flag_) flag_->store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
};

struct ProbeOptions {
  std::chrono::milliseconds limit = kProbeLimit;
  const ortavi_platform::time::Clock* clock = nullptr;  // null: the system clock
};

// Six per-agent busy flags, all clear at creation. Probes block the calling
// thread (a worker or the runtime's blocking pool) for at most the limit.
class VersionService {
 public:
  VersionService() = default;
  explicit VersionService(ProbeOptions options) : options_(options) {}
  VersionService(const VersionService&) = delete;
  VersionService& operator=(const VersionService&) = delete;

  // "VERSION_BUSY" when a probe of the agent is running; every other outcome
  // is inside the report.
  ortavi_platform::Result<VersionReport> probe(const DiscoveryContext& snapshot, AgentId agent);

  // Raises the agent's flag, or none when it is already raised.
  std::optional<BusyGuard> try_acquire(AgentId agent);

 private:
  std::array<std::atomic<bool>, ortavi_domain::kAgentCount> busy_{};
  ProbeOptions options_;
};

}  // namespace ortavi_infrastructure::versions
