// Construction, file sets, loading an agent (`state`), the revision and the
// in-memory gates.
#include "ortavi_application/profile_service.hpp"

#include <algorithm>

#include "ortavi_adapters/claude_desktop.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_infrastructure/claude_desktop.hpp"
#include "ortavi_infrastructure/codex_sessions.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/uuid.hpp"
#include "profile_agent_lock.hpp"
#include "profile_errors.hpp"
#include "profile_locked.hpp"

namespace ortavi_application::profiles {

namespace store_ns = ortavi_infrastructure::profile_store;
namespace fs_std = std::filesystem;

ProfileService::ProfileService(ProfileServiceOptions options) : options_(std::move(options)) {
  store_ = options_.keychain ? std::make_unique<store_ns::ProfileStore>(options_.directory, *options_.keychain)
                             : std::make_unique<store_ns::ProfileStore>(options_.directory);
  codex_models_ = options_.codex_models;
  if (options_.opencode_version) opencode_major_.store(major_of(*options_.opencode_version));
}

ProfileService::ProfileService(DiscoveryContext context, fs_std::path directory)
    : ProfileService(ProfileServiceOptions{.context = std::move(context),
                                           .directory = std::move(directory),
                                           .installation = {},
                                           .codex_models = {},
                                           .opencode_version = {}}) {}

ProfileService::~ProfileService() = default;

ortavi_platform::files::FileSystem& ProfileService::fs() const {
  return options_.fs ? *options_.fs : ortavi_platform::files::system();
}

const ortavi_platform::time::MonotonicClock& ProfileService::monotonic() const {
  return options_.monotonic ? *options_.monotonic : ortavi_platform::time::steady_clock();
}

ortavi_domain::Executable ProfileService::installation(AgentId agent) const {
  return options_.installation ? options_.installation(agent) : options_.context.executable(agent);
}

// ---------------------------------------------------------------------------
// File sets

Result<std::optional<fs_std::path>> ProfileService::desktop_fifth(const std::vector<fs_std::path>& candidates,
                                                                  const std::vector<RawFile>* read) {
  std::optional<fs_std::path> fifth;
  if (candidates.empty()) return fifth;
  // The record keeps canonical paths: compare it with the candidates as
  // `read_file` would place them (a symlinked home or library directory).
  std::vector<fs_std::path> canon;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (read != nullptr) {
      canon.push_back((*read)[i].path);
      continue;
    }
    ORTAVI_ASSIGN(fs_std::path p, canonical_path(candidates[i], fs()));
    canon.push_back(std::move(p));
  }
  ORTAVI_ASSIGN(auto stored, store_->original_paths(id_name(AgentId::claude_desktop)));
  bool from_record = false;
  std::optional<fs_std::path> recorded;
  if (stored) {
    const auto& original = *stored;
    const std::size_t n = std::min<std::size_t>(original.size(), 4);
    if (canon.size() == n && std::equal(canon.begin(), canon.end(), original.begin())) {
      from_record = true;
      if (original.size() > 4) recorded = original[4];
    }
  }
  if (from_record) {
    if (!recorded) return fifth;
    fifth = candidates[0].parent_path() / recorded->filename();
  } else {
    if (candidates.size() < 4) return fifth;
    std::optional<RawFile> read_now;
    if (read == nullptr) {
      ORTAVI_ASSIGN(read_now, read_file(candidates[3], fs()));
    }
    const RawFile& meta = read != nullptr ? (*read)[3] : *read_now;
    if (!meta.text) return fifth;
    ORTAVI_ASSIGN(json::Value doc, ortavi_adapters::patches::data(*meta.text, "json"));
    if (!doc.is_object() || !doc.contains("appliedId") || !doc["appliedId"].is_string()) return fifth;
    const std::string id = doc["appliedId"].get<std::string>();
    if (id == ortavi_adapters::claude_desktop::kProfileId) return fifth;
    auto uuid = ortavi_platform::uuid::parse(id);
    if (!uuid) return conflict();
    // Ids compare as the file name is built: lowercase, hyphenated.
    const std::string name = ortavi_platform::uuid::to_string(*uuid);
    if (name == ortavi_adapters::claude_desktop::kProfileId) return fifth;
    fifth = candidates[0].parent_path() / (name + ".json");
  }
  auto stem = fifth->stem().string();
  if (fifth->extension() != ".json" || !ortavi_platform::unicode::is_valid_utf8(stem) ||
      !ortavi_platform::uuid::parse(stem)) {
    return conflict();
  }
  ORTAVI_ASSIGN(fs_std::path placed, canonical_path(*fifth, fs()));
  // A recorded fifth file must be the library's file of that name.
  if (recorded && placed != *recorded) return conflict();
  // Our own profile named in another case is our own profile, not a fifth.
  if (placed == canon[0]) return std::optional<fs_std::path>();
  return fifth;
}

namespace {

Result<std::vector<fs_std::path>> candidates_of(const DiscoveryContext& context, AgentId agent) {
  std::vector<fs_std::path> c = context.candidates(agent);
  if (c.empty()) return service_error("HOME_UNAVAILABLE", "无法确定当前用户的配置目录。");
  return c;
}

}  // namespace

Result<std::vector<fs_std::path>> ProfileService::paths(AgentId agent) {
  ORTAVI_ASSIGN(std::vector<fs_std::path> c, candidates_of(options_.context, agent));
  switch (agent) {
    case AgentId::codex:
      return std::vector<fs_std::path>{c[0], c[0].parent_path() / "auth.json"};
    case AgentId::opencode: {
      // An empty or relative OPENCODE_CONFIG is not a path: the pair rule holds.
      if (options_.context.variable_path("OPENCODE_CONFIG") || c.size() < 2) return std::vector<fs_std::path>{c[0]};
      for (std::size_t i = 2; i-- > 0;) {
        ortavi_platform::files::FileStatus st;
        if (fs().stat(c[i], &st) == 0) return std::vector<fs_std::path>{c[i]};
      }
      // Neither exists: the one the backup names (a file of ours the user
      // deleted), so that switching back brings it back.
      ORTAVI_ASSIGN(auto record, store_->read(id_name(AgentId::opencode)));
      if (record && record->original && record->original->size() == 1) {
        for (std::size_t i = 0; i < 2; ++i) {
          auto placed = canonical_path(c[i], fs());
          if (placed.ok() && *placed == (*record->original)[0].path) return std::vector<fs_std::path>{c[i]};
        }
      }
      return std::vector<fs_std::path>{c[0]};
    }
    case AgentId::deepseek_harness: {
      fs_std::path home = c[0].parent_path();
      if (home.empty() || home == c[0]) return conflict();
      fs_std::path desktop = home / "profiles" / "desktop";
      if (ortavi_infrastructure::regular_file_at(desktop / "package.json") ||
          ortavi_infrastructure::regular_file_at(desktop / "cordis.patch.yml")) {
        c.push_back(desktop / "cordis.patch.yml");
      }
      return c;
    }
    case AgentId::claude_desktop: {
      ORTAVI_ASSIGN(auto fifth, desktop_fifth(c));
      if (fifth) c.push_back(*fifth);
      return c;
    }
    default:
      return std::vector<fs_std::path>{c[0]};
  }
}

Result<std::vector<RawFile>> ProfileService::current(AgentId agent) {
  std::vector<RawFile> out;
  if (agent == AgentId::claude_desktop) {
    // The four files read first tell the fifth: their canonical paths and
    // the library's metadata need not be taken again.
    ORTAVI_ASSIGN(std::vector<fs_std::path> c, candidates_of(options_.context, agent));
    out.reserve(c.size() + 1);
    for (const auto& p : c) {
      ORTAVI_ASSIGN(RawFile f, read_file(p, fs()));
      out.push_back(std::move(f));
    }
    ORTAVI_ASSIGN(auto fifth, desktop_fifth(c, &out));
    if (fifth) {
      ORTAVI_ASSIGN(RawFile f, read_file(*fifth, fs()));
      out.push_back(std::move(f));
    }
    return out;
  }
  ORTAVI_ASSIGN(auto list, paths(agent));
  out.reserve(list.size());
  for (const auto& p : list) {
    ORTAVI_ASSIGN(RawFile f, read_file(p, fs()));
    out.push_back(std::move(f));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loading an agent

namespace {

bool same_paths(const std::vector<RawFile>& a, const std::vector<RawFile>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const RawFile& x, const RawFile& y) { return x.path == y.path; });
}

std::vector<RawFile> after_files(const std::vector<AppliedFile>& applied) {
  std::vector<RawFile> out;
  for (const auto& a : applied) out.push_back(a.after);
  return out;
}

// Claude Desktop: a record whose backup matches an older layout is moved
// onto the current file set.
void rebase_desktop_targets(const DiscoveryContext& context, Stored& record, const std::vector<RawFile>& current,
                            ortavi_platform::files::FileSystem& fs) {
  if (!record.original || same_paths(*record.original, current)) return;
  const auto& original = *record.original;
  const std::size_t n = std::min<std::size_t>(original.size(), 4);
  for (const auto& layout : ortavi_infrastructure::claude_desktop::legacy_path_sets(context)) {
    if (layout.size() != n) continue;
    bool match = true;
    // The record's paths are canonical; so must the layout's be.
    for (std::size_t i = 0; i < n && match; ++i) {
      auto placed = canonical_path(layout[i], fs);
      match = placed.ok() && *placed == original[i].path;
    }
    if (!match) continue;
    std::vector<RawFile> next_original;
    for (const auto& cur : current) {
      auto it = std::find_if(original.begin(), original.end(), [&](const RawFile& o) { return o.path == cur.path; });
      next_original.push_back(it != original.end() ? *it : cur);
    }
    std::optional<std::vector<AppliedFile>> next_applied;
    if (record.applied) {
      next_applied.emplace();
      for (const auto& cur : current) {
        auto it = std::find_if(record.applied->begin(), record.applied->end(),
                               [&](const AppliedFile& a) { return a.after.path == cur.path; });
        next_applied->push_back(it != record.applied->end() ? *it : AppliedFile{cur, cur, "json", {}});
      }
    }
    record.retired_desktop_targets.push_back(RetiredDesktopTargets{original, record.applied});
    record.original = std::move(next_original);
    record.applied = std::move(next_applied);
    return;
  }
}

// Claude Desktop: our own profile named in upper case in "_meta.json" was
// once taken for the user's fifth file, so a record may list it twice. The
// fifth entry was never edited; the first one holds the edits.
void drop_own_profile_twice(Stored& record) {
  if (!record.original || record.original->size() != 5 || (*record.original)[4].path != (*record.original)[0].path) {
    return;
  }
  record.original->pop_back();
  if (record.applied && record.applied->size() == 5 &&
      (*record.applied)[4].after.path == (*record.applied)[0].after.path) {
    record.applied->pop_back();
  }
}

}  // namespace

Result<Loaded> ProfileService::state(AgentId agent) {
  // A stop while a record or a catalog was being replaced leaves the temp
  // file of atomic_write; nothing else would ever remove it, and every
  // writer of the profile directory holds the lock our caller holds.
  remove_stale_temps(store_->path(id_name(agent)), fs());
  remove_stale_temps(store_->catalog_path(""), fs());
  if (agent == AgentId::codex) {
    // So does a stop during the sessions backup, beside the copy it made.
    auto codex_files = paths(agent);
    if (codex_files.ok() && !codex_files->empty()) {
      ortavi_infrastructure::codex_sessions::remove_backup_leftovers(codex_files->front().parent_path());
    }
  }
  ORTAVI_ASSIGN(auto stored, store_->read(id_name(agent)));
  Stored record = stored ? std::move(*stored) : fresh_record(agent);
  if (record.pending) {
    // The recorded files may lie elsewhere than today's set: lock both, one
    // lock per real file (today's paths may reach the recorded ones through
    // a symbolic link).
    ORTAVI_ASSIGN(auto today, paths(agent));
    std::vector<fs_std::path> set;
    for (const auto& p : today) {
      ORTAVI_ASSIGN(fs_std::path placed, canonical_path(p, fs()));
      if (std::find(set.begin(), set.end(), placed) == set.end()) set.push_back(std::move(placed));
    }
    for (const auto& f : record.pending->before) {
      if (std::find(set.begin(), set.end(), f.path) == set.end()) set.push_back(f.path);
    }
    ORTAVI_ASSIGN(auto lock, lock_agent(agent, set));
    ORTAVI_TRY(recover(agent, record));
  }
  if (agent == AgentId::codex) {
    if (!record.advanced.is_object()) record.advanced = json::Value::object();
    record.advanced["use_official_account"] = false;
  }
  ORTAVI_ASSIGN(auto files, current(agent));

  if (agent == AgentId::deepseek_harness && record.original && record.original->size() == 2 && files.size() == 3) {
    const auto& o = *record.original;
    if (o[0].path != files[0].path || o[1].path != files[1].path) return conflict();
    if (record.applied) {
      const auto& a = *record.applied;
      if (a.size() != 2 || a[0].after.path != files[0].path || a[1].after.path != files[1].path) return conflict();
      record.applied->push_back(AppliedFile{files[2], files[2], "yaml", {}});
    }
    record.original->push_back(files[2]);
  }
  if (agent == AgentId::claude_desktop) {
    drop_own_profile_twice(record);
    rebase_desktop_targets(options_.context, record, files, fs());
  }

  ORTAVI_ASSIGN(auto found, import_existing_site(agent, files, options_.relay_origin));
  // A stale save of the relay text after a switch back brings entries of
  // ours back: they are ours again, and switching back reverts them anew.
  // The save may be of one file of several (Claude Desktop's library), so
  // the relay need not read whole again. A record stored so (`applied` the
  // same as `reverted`) is judged again from the files.
  if (record.reverted && record.original && (!record.applied || *record.applied == *record.reverted)) {
    auto held = reappears(agent, files, *record.reverted, record.earlier, options_.relay_origin);
    if (held.ok()) record.applied = *held ? record.reverted : std::nullopt;
  }
  if (!record.has_saved_draft) {
    std::optional<SiteSettings> reference = found;
    if (record.applied) {
      ORTAVI_ASSIGN(auto r, import_existing_site(agent, after_files(*record.applied), options_.relay_origin));
      reference = std::move(r);
    }
    if (record.key.empty()) {
      record.has_saved_draft = false;
    } else {
      record.has_saved_draft = !reference || record.key != reference->key || record.model != reference->model;
    }
  }
  // The saved key and model change only through our own edits: a relay
  // setting found in the files is adopted only while none is saved.
  if (found && record.key.empty()) {
    record.key = found->key;
    record.model = found->model;
  }
  if (record.original && !same_paths(*record.original, files)) {
    return service_error("PROFILE_TARGET_CHANGED", "当前配置目录与备份目标不同。请恢复原来的配置目录后再切换。");
  }
  return Loaded{std::move(record), std::move(files)};
}

std::string ProfileService::revision(const Stored& record, const std::vector<RawFile>& current) {
  ortavi_platform::digest::Sha256 h;
  std::uint8_t gen[8];
  for (int i = 0; i < 8; ++i) gen[i] = static_cast<std::uint8_t>(record.generation >> (8 * i));
  h.update(gen, sizeof gen);
  h.update(digest(record.key));
  h.update(record.model);
  for (const auto& f : current) {
    h.update(ortavi_platform::unicode::to_utf8_lossy(f.path.string()));
    const char present = f.text ? 1 : 0;
    h.update(&present, 1);
    if (f.text) h.update(digest(*f.text));
  }
  return h.finish_hex();
}

Status ProfileService::verify(const Stored& record, const std::vector<RawFile>& current, std::string_view expected) {
  if (revision(record, current) != expected) return conflict();
  return {};
}

Result<ProfileService::Locked> ProfileService::open(AgentId agent, std::optional<std::string_view> expected) {
  ORTAVI_ASSIGN(auto lock, store_->lock());
  ORTAVI_ASSIGN(Loaded loaded, state(agent));
  if (expected) ORTAVI_TRY(verify(loaded.record, loaded.files, *expected));
  return Locked{std::move(lock), std::move(loaded)};
}

Status ProfileService::store_record(AgentId agent, const Stored& record) {
  ORTAVI_ASSIGN(bool waiting, store_->needs_migration(id_name(agent)));
  if (waiting) return service_error("BACKUP_MIGRATION_REQUIRED", kMigrationText);
  return store_->write_json(id_name(agent), record);
}

Status ProfileService::place_record(AgentId agent, ortavi_infrastructure::profile_store::StagedRecord staged) {
  ORTAVI_ASSIGN(bool waiting, store_->needs_migration(id_name(agent)));
  if (waiting) return service_error("BACKUP_MIGRATION_REQUIRED", kMigrationText);
  return store_->place(std::move(staged));
}

// ---------------------------------------------------------------------------
// Gates

std::uint64_t ProfileService::major_of(std::string_view version) {
  std::string_view head = version.substr(0, std::min(version.find('.'), version.size()));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : head) {
    if (ch < '0' || ch > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

bool ProfileService::needs_opencode_probe() const {
  if (opencode_major() == 0 || !last_opencode_probe_) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonic().now() - *last_opencode_probe_);
  return elapsed.count() > 29;
}

void ProfileService::set_opencode_version(const std::optional<std::string>& version) {
  last_opencode_probe_ = monotonic().now();
  opencode_major_.store(version ? major_of(*version) : 0, std::memory_order_relaxed);
}

void ProfileService::set_codex_catalog(std::optional<json::Value> models) { codex_models_ = std::move(models); }

}  // namespace ortavi_application::profiles
