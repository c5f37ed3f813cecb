/*
 * Finds out whether a newer release of an agent exists by downloading a small public version
 * document and comparing it with the installed version. The agent decides the address, the
 * document format and whether prereleases count. The body is then reduced to one version string,
 * ordered against the installed one and packed with its source and a timestamp. Agents that update
 * from inside their own app get a separate error and no download. A failed download, an unreadable
 * document and an unparsable version all end in the same check-failed error.
 */
#include "ortavi_infrastructure/updates.hpp"

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/semver.hpp"
#include "ortavi_platform/unicode.hpp"
#include "public_fetch.hpp"

namespace ortavi_infrastructure::updates {

namespace semver = ortavi_platform::semver;
using ortavi_domain::AgentId;
using ortavi_platform::AppError;
using ortavi_platform::Result;

namespace {

AppError check_failed() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "UPDATE_CHECK_FAILED",
                              "无法获取官方最新版本，请检查网络后重试。");
}

AppError native_required(std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "UPDATE_NATIVE_REQUIRED", std::move(message));
}

// Drops every leading v, so v1.2.3 and 1.2.3 read the same; text with no semver behind it gives no
// version.
std::optional<semver::Version> read_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return semver::parse(text);
}

}  // namespace

std::optional<std::string> latest_from_json(std::string_view body) {
  auto doc = ortavi_platform::json::parse_strict(body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Scans lines instead of parsing YAML. The key must start in the first column, so an indented
// version of a nested entry does not count, and quotes around the value stay in it. A second match
// gives no result rather than a choice between the two.
std::optional<std::string> latest_from_yaml(std::string_view body) {
  if (!ortavi_platform::unicode::is_valid_utf8(body)) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "version: ";
    if (line.substr(0, key.size()) != key) continue;
    if (found) return std::nullopt;  // more than one
    found = std::string(ortavi_platform::unicode::trim(line.substr(key.size())));
  }
  return found;
}

// The published version is checked before the installed one, so a bad channel fails even when
// nothing is installed. With 1.3.0 published, an installed 1.2.0 gives available, 1.3.0 gives
// current and 1.4.0 gives local_newer.
Result<std::string> compare_channel(const std::optional<std::string>& current, std::string_view latest,
                                    bool prerelease_accepted) {
  auto l = read_version(latest);
  if (!l) return check_failed();
  if (!prerelease_accepted && l->is_prerelease()) return check_failed();
  if (!current) return std::string("not_installed");
  auto c = read_version(*current);
  if (!c) return check_failed();
  auto order = semver::compare(*l, *c);
  if (order > 0) return std::string("available");
  if (order == 0) return std::string("current");
  return std::string("local_newer");
}

Result<AgentUpdate> check_source(std::optional<std::string> current, const std::string& source,
                                 bool prerelease_accepted, bool yaml, const CheckOptions& options) {
  auto body = public_fetch::body(
      {source, {{"User-Agent", "Corvana-version-check"}}, options.limit, options.extra_ca_pem, kBodyCap});
  if (!body) return check_failed();
  auto latest = yaml ? latest_from_yaml(*body) : latest_from_json(*body);
  if (!latest) return check_failed();
  ORTAVI_ASSIGN(std::string status, compare_channel(current, *latest, prerelease_accepted));
  const auto& clock = options.clock ? *options.clock : ortavi_platform::time::system_clock();
  // The moves come last because the comparison above still reads both strings.
  return AgentUpdate{std::move(current), std::move(*latest), std::move(status), source,
                     ortavi_platform::time::format_offset(clock.now())};
}

Result<AgentUpdate> check(AgentId agent, std::optional<std::string> current, const CheckOptions& options) {
  const Sources& s = options.sources;
  switch (agent) {
    case AgentId::workbuddy:
      return native_required("请在 WorkBuddy 内检查版本更新。");
    case AgentId::claude_desktop:
      return native_required("请在 Claude Desktop 内检查版本更新。");
    case AgentId::codex:
      return check_source(std::move(current), s.codex, false, false, options);
    case AgentId::claude_code:
      return check_source(std::move(current), s.claude_code, false, false, options);
    case AgentId::opencode:
      return check_source(std::move(current), s.opencode, false, false, options);
    case AgentId::deepseek_harness:
      return check_source(std::move(current), s.harness_cli, true, false, options);
  }
  // Reached only by a value outside the cases above.
  return check_failed();
}

Result<AgentUpdate> check_harness_desktop(const DiscoveryContext& snapshot, std::optional<std::string> current,
                                          const CheckOptions& options) {
  // Any other system or architecture fails here, before a request is made.
  if (snapshot.os() != "macos" || snapshot.arch() != "aarch64") return check_failed();
  return check_source(std::move(current), options.sources.harness_desktop, true, true, options);
}

}  // namespace ortavi_infrastructure::updates
