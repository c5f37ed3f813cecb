// The profile service: per agent, the site profile the application writes
// and the original profile the agent had before, the switch between them in
// a crash-safe transaction over the agent's own files, the profile view,
// edits, notes, the usage cache and the agent gates.
//
// One object for the whole process, used under the caller's mutex (one call
// at a time). Every agent operation takes "profiles.lock" without waiting
// ("PROFILE_BUSY"), loads the agent with `state` (which first finishes an
// interrupted switch), checks the caller's revision where it changes
// something, and answers the view over record and files as they stand
// afterwards. A failure leaves the record on disk as it was (a switch's own
// recovery aside). No call throws.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_application/profile_describe.hpp"
#include "ortavi_application/profile_files.hpp"
#include "ortavi_application/profile_plan.hpp"
#include "ortavi_application/profile_records.hpp"
#include "ortavi_domain/profiles.hpp"
#include "ortavi_domain/records.hpp"
#include "ortavi_domain/site.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_application::profiles {

using ortavi_domain::profiles::AgentProfile;
using ortavi_domain::profiles::OriginalProfile;
using ortavi_domain::profiles::ProfileDocument;
using ortavi_domain::profiles::ProfileKind;
using ortavi_domain::profiles::SiteDraft;
using ortavi_domain::site::KeyUsage;
using ortavi_domain::site::RecentTokenUsage;
using ortavi_infrastructure::DiscoveryContext;

// The in-memory usage entry of one agent.
struct UsageCache {
  std::string digest;  // of the key the figures belong to
  std::optional<KeyUsage> usage;
  std::optional<AppError> usage_error;
  std::optional<RecentTokenUsage> token_usage;
  std::optional<AppError> token_usage_error;
};

// Everything the service reaches outside through. Pointers left null take
// the system's own (keychain, master key, steady clock, file system).
struct ProfileServiceOptions {
  DiscoveryContext context;                                 // the environment snapshot
  std::filesystem::path directory;                          // the profile directory "profiles"
  ortavi_platform::keychain::Keychain* keychain = nullptr;  // relay keys of records
  // The legacy backup key for migrate_backup (SystemMasterKey over
  // `keychain` when null).
  ortavi_infrastructure::profile_store::MasterKey* master_key = nullptr;
  // The OpenCode probe's age: elapsed time, so that setting the system's
  // clock back does not hold the next probe off.
  const ortavi_platform::time::MonotonicClock* monotonic = nullptr;
  ortavi_platform::files::FileSystem* fs = nullptr;
  // The relay origin (scheme and host) the relay test compares with.
  std::string relay_origin = std::string(ortavi_domain::site::relay_origin());
  // Where an agent is installed (only its status is used); the context's
  // lookup when empty.
  std::function<ortavi_domain::Executable(AgentId)> installation;
  // Codex's model list and OpenCode's version as known at creation (none:
  // not loaded yet / not probed yet).
  std::optional<json::Value> codex_models;
  std::optional<std::string> opencode_version;
};

// The entry `list` shows for an agent whose `get` failed.
AgentProfile placeholder(AgentId agent, const AppError& error);

class ProfileService {
 public:
  explicit ProfileService(ProfileServiceOptions options);
  // Touches no file; cannot fail.
  ProfileService(DiscoveryContext context, std::filesystem::path directory);
  ~ProfileService();
  ProfileService(const ProfileService&) = delete;
  ProfileService& operator=(const ProfileService&) = delete;

  const DiscoveryContext& context() const { return options_.context; }
  ortavi_infrastructure::profile_store::ProfileStore& store() { return *store_; }

  // ---- Files and state ------------------------------------------------------

  // The agent's file set, in its fixed order. "HOME_UNAVAILABLE" without a
  // candidate; "PROFILE_CONFLICT" for an unusable Claude Desktop profile id
  // or a Harness home without a parent.
  Result<std::vector<std::filesystem::path>> paths(AgentId agent);
  // read_file on each path of the set, in order; the first failure is returned.
  Result<std::vector<RawFile>> current(AgentId agent);
  // The record (recovered first when it holds a pending switch, then adjusted
  // in memory) and the current files. The caller holds "profiles.lock".
  Result<Loaded> state(AgentId agent);

  // The revision over record and files (64 lowercase hex characters).
  static std::string revision(const Stored& record, const std::vector<RawFile>& current);
  // "PROFILE_CONFLICT" unless revision(record, current) == expected.
  static Status verify(const Stored& record, const std::vector<RawFile>& current, std::string_view expected);

  // ---- Switch ---------------------------------------------------------------

  // Switches to the site profile or back to the original one.
  Result<AgentProfile> switch_to(AgentId agent, std::string_view revision, ProfileKind kind);
  // Builds and writes the site profile; `next` (the record to commit) is
  // changed in place. Caller holds "profiles.lock". `loaded` is taken, as
  // the write-ahead record is made of it.
  Status apply(AgentId agent, Stored loaded, Stored& next, const std::vector<RawFile>& current);
  // The write transaction: write-ahead record, stamp checks, session move,
  // each file written and read back, committed record; rolls back on failure
  // ("PARTIAL_WRITE" when even that fails, pending entry kept).
  Status transaction(AgentId agent, Stored loaded, const Stored& next, const std::vector<RawFile>& current,
                     std::vector<RawFile> planned, const std::optional<Journal>& journal);
  // Finishes the interrupted switch `record.pending` describes (undoes it) and
  // stores the record without it; succeeds at once without `pending`.
  Status recover(AgentId agent, Stored& record);
  // The Codex catalog text for `next` (loaded model list, else the saved
  // catalog). "CODEX_CATALOG_UNAVAILABLE" when neither exists.
  Result<std::string> prepare_codex_catalog(const Stored& next) const;

  // ---- Views and reads ------------------------------------------------------

  // The profile cards over a record and its files; writes nothing.
  Result<AgentProfile> view(AgentId agent, const Stored& record, const std::vector<RawFile>& files);
  Result<AgentProfile> get(AgentId agent);
  // Six entries in AgentId order; a failed agent gives a placeholder.
  std::vector<AgentProfile> list();
  // The files a switch to `kind` would give; a dry run that writes nothing.
  Result<std::vector<ProfileDocument>> documents(AgentId agent, std::string_view revision, ProfileKind kind);

  // ---- Edits ----------------------------------------------------------------

  Result<SiteDraft> draft(AgentId agent, std::string_view revision);
  Result<AgentProfile> save_advanced(AgentId agent, std::string_view revision, const std::optional<std::string>& key,
                                     std::string_view model, bool activate, const std::optional<json::Value>& advanced);
  // At most 80 characters ("INPUT_INVALID" before any lock).
  Result<AgentProfile> note(AgentId agent, std::string_view revision, ProfileKind kind, std::string_view note);
  Result<AgentProfile> migrate_backup(AgentId agent, std::string_view revision);

  // ---- Usage cache and gates ------------------------------------------------

  // The saved key for a usage query; "KEY_MISSING" when none is saved.
  Result<std::string> usage_key(AgentId agent, std::string_view revision);
  // Stores the outcomes of one usage query for `key` ("PROFILE_CONFLICT" when
  // the saved key changed meanwhile) and answers the view.
  Result<AgentProfile> record_usage(AgentId agent, std::string_view key, const Result<KeyUsage>& usage,
                                    const Result<RecentTokenUsage>& token_usage);
  // OpenCode's major unknown, never probed, or last probe 30 s old or more.
  bool needs_opencode_probe() const;
  void set_opencode_version(const std::optional<std::string>& version);
  std::uint64_t opencode_major() const { return opencode_major_.load(std::memory_order_relaxed); }
  void set_codex_catalog(std::optional<json::Value> models);
  const std::optional<json::Value>& codex_models() const { return codex_models_; }

  // The major version of an OpenCode version text ("1.4.2" -> 1; 0 when unusable).
  static std::uint64_t major_of(std::string_view version);

 private:
  // `read`, when given, holds the candidates as read_file read them (their
  // canonical paths and the library's metadata file).
  Result<std::optional<std::filesystem::path>> desktop_fifth(const std::vector<std::filesystem::path>& candidates,
                                                             const std::vector<RawFile>* read = nullptr);
  // "profiles.lock", `state` and (when `check`) the revision check.
  struct Locked;
  Result<Locked> open(AgentId agent, std::optional<std::string_view> revision);
  Status store_record(AgentId agent, const Stored& record);
  // The second half of store_record for a record staged meanwhile.
  Status place_record(AgentId agent, ortavi_infrastructure::profile_store::StagedRecord staged);
  // After `failure`, for an agent one of whose files does not read: the
  // stored record as it is and the current files, read under
  // "profiles.lock", with the reading error naming the file. None for any
  // other failure, or while a switch waits to be finished.
  struct Unreadable {
    Stored record;
    std::vector<RawFile> files;
    AppError error;
  };
  std::optional<Unreadable> unreadable_state(AgentId agent, const AppError& failure);
  // Rolls back a transaction after `cause`: the files in `touched` and, when
  // moved, the sessions. "PARTIAL_WRITE" when that fails.
  Status recover_in_process(AgentId agent, const Stored& wal, AppError cause, bool sessions_moved,
                            const std::vector<std::size_t>& touched);
  // The view after a committed switch: over the files re-read, else (a file
  // another program is half-way through saving) over the planned ones.
  Result<AgentProfile> committed_view(AgentId agent, const Stored& next, const std::vector<RawFile>& planned);
  ortavi_domain::Executable installation(AgentId agent) const;
  // The site plan of `next` over `current` (re-planned from the original
  // texts when `loaded` is applied); writes nothing.
  Result<SitePlan> plan_site(AgentId agent, const Stored& loaded, const Stored& next,
                             const std::vector<RawFile>& current);
  Result<bool> pending_changes(AgentId agent, const Stored& record, const std::vector<RawFile>& files,
                               const std::optional<SiteSettings>& found);
  bool codex_config_current(const Stored& record, const json::Value& doc);
  ortavi_platform::files::FileSystem& fs() const;
  const ortavi_platform::time::MonotonicClock& monotonic() const;

  ProfileServiceOptions options_;
  std::unique_ptr<ortavi_infrastructure::profile_store::ProfileStore> store_;
  std::unique_ptr<ortavi_infrastructure::profile_store::MasterKey> own_master_key_;
  std::optional<std::chrono::nanoseconds> last_opencode_probe_;  // on the monotonic clock
  std::optional<json::Value> codex_models_;
  std::map<AgentId, UsageCache> usage_;
  std::atomic<std::uint64_t> opencode_major_{0};
};

}  // namespace ortavi_application::profiles
