// The shared records of a scan and of configuration files, with the error
// record and the agent identifier. Plain values: no input or output, no state.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/agent_id.hpp"
#include "ortavi_domain/errors.hpp"
#include "ortavi_domain/fields.hpp"
#include "ortavi_platform/json.hpp"

namespace ortavi_domain {

namespace json = ortavi_platform::json;

enum class ExecutableStatus : std::uint8_t { found, not_found };
inline constexpr std::array<std::string_view, 2> kExecutableStatusStrings = {"found", "not_found"};
constexpr std::span<const std::string_view> enum_strings(ExecutableStatus) { return kExecutableStatusStrings; }

// found: every existing file registered (at least one); not_found: none
// exists; error: an existing file could not be registered; not_scanned: the
// placeholders before the first scan.
enum class ConfigStatus : std::uint8_t { found, not_found, error, not_scanned };
inline constexpr std::array<std::string_view, 4> kConfigStatusStrings = {"found", "not_found", "error", "not_scanned"};
constexpr std::span<const std::string_view> enum_strings(ConfigStatus) { return kConfigStatusStrings; }

struct Executable {
  ExecutableStatus status = ExecutableStatus::not_found;
  std::optional<std::string> path;
  std::optional<std::string> version;
};
template <SelfOf<Executable> S, class F>
void fields(S& s, F&& f) {
  f("status", s.status);
  f("path", s.path);
  f("version", s.version);
}

struct Environment {
  std::string os;
  std::string arch;
  std::string label;
};
template <SelfOf<Environment> S, class F>
void fields(S& s, F&& f) {
  f("os", s.os);
  f("arch", s.arch);
  f("label", s.label);
}

// The redacted projection of one configuration file; never holds a secret.
struct Summary {
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::string credential_source;
};
template <SelfOf<Summary> S, class F>
void fields(S& s, F&& f) {
  f("provider", s.provider);
  f("baseUrl", s.base_url);
  f("model", s.model);
  f("credentialSource", s.credential_source);
}

// One configuration file registered by the config service.
struct ConfigSource {
  std::string source_id;  // fresh UUID v4
  std::string path;
  std::string scope;  // "user" or "manual"
  std::string schema_family;
  std::string content_hash;
  std::string read_at;  // RFC 3339, milliseconds, "Z"
  std::string format;   // "json", "jsonc", "toml", "yaml" or "yml"
  Summary summary;
  std::vector<std::string> warnings;
};
template <SelfOf<ConfigSource> S, class F>
void fields(S& s, F&& f) {
  f("sourceId", s.source_id);
  f("path", s.path);
  f("scope", s.scope);
  f("schemaFamily", s.schema_family);
  f("contentHash", s.content_hash);
  f("readAt", s.read_at);
  f("format", s.format);
  f("summary", s.summary);
  f("warnings", s.warnings);
}

// What a scan found for one agent.
struct AgentSnapshot {
  AgentId agent_id = AgentId::codex;
  std::string name;
  Executable executable;
  ConfigStatus config_status = ConfigStatus::not_scanned;
  std::vector<ConfigSource> sources;
  std::optional<AppError> error;
  Environment environment;
  // Why Launch cannot work for this agent on this machine (no terminal, not
  // installed, ...); none when a launch can be tried.
  std::optional<AppError> launch_unavailable;
};
template <SelfOf<AgentSnapshot> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("name", s.name);
  f("executable", s.executable);
  f("configStatus", s.config_status);
  f("sources", s.sources);
  f("error", s.error);
  f("environment", s.environment);
  f("launchUnavailable", s.launch_unavailable);
}

// The snapshot the command layer holds for `id` before the first scan.
AgentSnapshot placeholder_snapshot(AgentId id);

// A registered file's redacted preview, tied to the hash the caller presented.
struct Preview {
  std::string source_id;
  std::string content_hash;
  std::string text;
  std::string format;
  std::vector<std::string> warnings;
};
template <SelfOf<Preview> S, class F>
void fields(S& s, F&& f) {
  f("sourceId", s.source_id);
  f("contentHash", s.content_hash);
  f("text", s.text);
  f("format", s.format);
  f("warnings", s.warnings);
}

// A registered file's full text, parsed data and the paths of its credentials.
struct ConfigDocument {
  std::string source_id;
  std::string content_hash;
  std::string path;
  std::string format;
  std::string schema_family;
  std::string text;
  json::Value data;  // an object or an array; written with sorted keys
  std::vector<std::vector<std::string>> sensitive_paths;
  std::string read_at;
};
template <SelfOf<ConfigDocument> S, class F>
void fields(S& s, F&& f) {
  f("sourceId", s.source_id);
  f("contentHash", s.content_hash);
  f("path", s.path);
  f("format", s.format);
  f("schemaFamily", s.schema_family);
  f("text", s.text);
  f("data", s.data);
  f("sensitivePaths", s.sensitive_paths);
  f("readAt", s.read_at);
}

// A file the user chose for an agent. Two entries are the same when the agent
// is and the paths have the same components: "a//b/" equals "a/b".
struct AgentPath {
  AgentId agent_id = AgentId::codex;
  std::string path;
  bool operator==(const AgentPath& other) const;
};

// The components of a path, ignoring doubled and trailing separators.
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace ortavi_domain
