// Planning a switch: the site version of each file, the earlier texts when
// switching back, the Codex sessions journal and provider id, and the rule
// every saved key and model must meet. Pure apart from the read-only look at
// Codex's session database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_application/profile_records.hpp"
#include "ortavi_infrastructure/codex_sessions.hpp"

namespace ortavi_application::profiles {

using ortavi_infrastructure::codex_sessions::Journal;

// Codex's catalog path (as text) and the provider id of the relay entry.
struct CodexTarget {
  std::string catalog_path;
  std::string provider;
};

// What a switch to the site profile would write: the journal, the Codex
// catalog text (empty for other agents), the files it is built from and
// the planned entries.
struct SitePlan {
  std::optional<Journal> journal;
  std::string catalog;
  std::vector<RawFile> baseline;
  std::vector<AppliedFile> entries;
};

// "INPUT_INVALID" unless the key is 1-4096 bytes and the model 1-200 bytes,
// neither holding white space or control characters; the key first.
Status validate_draft(const Stored& record);

// One AppliedFile per baseline file (before: baseline; after: its path and
// stamp with the site text), in order; the first failure ends the build.
Result<std::vector<AppliedFile>> build_site(AgentId agent, const std::vector<RawFile>& baseline, std::string_view key,
                                            std::string_view model, std::uint64_t opencode_major,
                                            const std::optional<CodexTarget>& codex, const json::Value& advanced);

// An entry of ours that the user changed since it was written: it is
// theirs now and stays. `entry` is its path in the document; empty for a
// replaced document kept whole (Codex's auth.json).
struct KeptEntry {
  std::filesystem::path file;
  std::vector<std::string> entry;
  bool operator==(const KeptEntry&) const = default;
};

// The texts to put back when switching back, one per current file. Each
// entry that still holds the value we wrote goes back to its earlier value;
// everything else is the user's and stays (an entry of ours the user changed
// is appended to `kept`, when given). A file of ours the user deleted comes
// back as its earlier text; a replaced document the user changed stays.
// "PROFILE_CONFLICT" only when the counts or paths differ from the record.
Result<std::vector<RawFile>> restore_files(AgentId agent, const std::vector<RawFile>& current,
                                           const std::vector<AppliedFile>& applied, std::string_view relay_origin,
                                           std::vector<KeptEntry>* kept = nullptr);

// Whether `current` still holds any entry `applied` wrote (what a switch
// back would revert).
Result<bool> holds_ours(AgentId agent, const std::vector<RawFile>& current, const std::vector<AppliedFile>& applied,
                        std::string_view relay_origin);

// Whether a file of `current` holds entries `applied` wrote together with a
// value that names the relay's address or the key `applied` wrote: our
// relay setting back, be it in one file of several.
Result<bool> holds_relay(AgentId agent, const std::vector<RawFile>& current, const std::vector<AppliedFile>& applied,
                         std::string_view relay_origin);

// Codex's sessions journal (none for the other agents and without a
// database); read only.
Result<std::optional<Journal>> prepare_codex_sessions(AgentId agent, const std::vector<RawFile>& current);

// The journal's provider id; else "c" when the config names it; else "corva".
Result<std::string> session_provider(const std::vector<RawFile>& current, const std::optional<Journal>& journal);

}  // namespace ortavi_application::profiles
