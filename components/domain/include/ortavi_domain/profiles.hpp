// The user interface's view of an agent's two profiles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/records.hpp"
#include "ortavi_domain/site.hpp"

namespace ortavi_domain::profiles {

// site: the relay profile the application writes; original: the agent's
// configuration from before the first switch.
enum class ProfileKind : std::uint8_t { site, original };
inline constexpr std::array<std::string_view, 2> kProfileKindStrings = {"site", "original"};
constexpr std::span<const std::string_view> enum_strings(ProfileKind) { return kProfileKindStrings; }

struct OriginalProfile {
  std::string name;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::string login_mode;
  bool backed_up = false;
};
template <SelfOf<OriginalProfile> S, class F>
void fields(S& s, F&& f) {
  f("name", s.name);
  f("baseUrl", s.base_url);
  f("model", s.model);
  f("loginMode", s.login_mode);
  f("backedUp", s.backed_up);
}

// An entry of ours in an agent's file that the user changed since we wrote
// it, so a switch kept it. `entry` steps through the document (member names,
// array elements by id); empty when the whole file was kept.
struct KeptEntry {
  std::string file;
  std::vector<std::string> entry;
};
template <SelfOf<KeptEntry> S, class F>
void fields(S& s, F&& f) {
  f("file", s.file);
  f("entry", s.entry);
}

struct AgentProfile {
  AgentId agent_id = AgentId::codex;
  std::string revision;  // lowercase hex concurrency token
  std::string model;
  bool has_key = false;
  std::optional<std::string> masked_key;
  std::string site_note;
  std::string original_note;
  std::string active;  // "site", "external", "original" or "none"
  std::optional<OriginalProfile> original;
  std::vector<std::string> files;
  bool can_apply = false;
  bool can_restore = false;
  bool pending_changes = false;
  bool requires_migration = false;
  std::optional<std::string> apply_unavailable;
  std::optional<site::KeyUsage> usage;
  std::optional<AppError> usage_error;
  std::optional<site::RecentTokenUsage> token_usage;
  std::optional<AppError> token_usage_error;
  std::optional<AppError> error;
  // Set only in the answer of a switch back that kept such entries.
  std::optional<std::vector<KeptEntry>> kept_entries;
};
template <SelfOf<AgentProfile> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
  f("model", s.model);
  f("hasKey", s.has_key);
  f("maskedKey", s.masked_key);
  f("siteNote", s.site_note);
  f("originalNote", s.original_note);
  f("active", s.active);
  f("original", s.original);
  f("files", s.files);
  f("canApply", s.can_apply);
  f("canRestore", s.can_restore);
  f("pendingChanges", s.pending_changes);
  f("requiresMigration", s.requires_migration);
  f("applyUnavailable", s.apply_unavailable);
  f("usage", s.usage);
  f("usageError", s.usage_error);
  f("tokenUsage", s.token_usage);
  f("tokenUsageError", s.token_usage_error);
  f("error", s.error);
  f("keptEntries", s.kept_entries);
}

// The saved site profile as the profile editor receives it.
struct SiteDraft {
  json::Value::object_t advanced;  // setting key to text, number, boolean or null
  std::string key;                 // the saved key in full
  std::string model;
};
template <SelfOf<SiteDraft> S, class F>
void fields(S& s, F&& f) {
  f("advanced", s.advanced);
  f("key", s.key);
  f("model", s.model);
}

// One file of a profile as switching to it would write it.
struct ProfileDocument {
  std::string path;
  std::string format;  // "json", "jsonc", "toml" or "yaml"
  std::string text;
  json::Value data;
  std::vector<std::vector<std::string>> sensitive_paths;
};
template <SelfOf<ProfileDocument> S, class F>
void fields(S& s, F&& f) {
  f("path", s.path);
  f("format", s.format);
  f("text", s.text);
  f("data", s.data);
  f("sensitivePaths", s.sensitive_paths);
}

}  // namespace ortavi_domain::profiles
