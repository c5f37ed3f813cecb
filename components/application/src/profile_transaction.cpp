// The write transaction of a switch and its recovery.
//
// Order of durable steps: write-ahead record stored, sessions moved, each
// file written and read back, committed record stored. Until the write-ahead
// record is stored nothing of the agent has changed; after it, any failure
// is undone here, and a stop in between is undone by the next `state`.
//
// What waits on what: the committed record is flushed beside its file while
// the sessions move and the files are written; the files' directories are
// flushed once each after the last file, and only then is the committed
// record renamed into place, so a power loss never keeps it without them.
#include <algorithm>
#include <cerrno>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_application/profile_plan.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform/fault.hpp"
#include "profile_agent_lock.hpp"
#include "profile_errors.hpp"

namespace ortavi_application::profiles {

namespace sessions = ortavi_infrastructure::codex_sessions;
namespace fs_std = std::filesystem;
namespace files = ortavi_platform::files;
using ortavi_infrastructure::profile_store::StagedRecord;

#define PROFILE_ASSIGN_OR_IMPL(tmp, decl, expr, on_error) \
  auto tmp = (expr);                                      \
  if (!tmp.ok()) {                                        \
    AppError err = std::move(tmp).error();                \
    on_error;                                             \
  }                                                       \
  decl = std::move(tmp).value()
// ORTAVI_ASSIGN with a handler for the error (named `err`).
#define ORTAVI_ASSIGN_OR(decl, expr, on_error) \
  PROFILE_ASSIGN_OR_IMPL(ORTAVI_CONCAT(profile_r_, __LINE__), decl, expr, on_error)

namespace {

AppError fault_error() { return service_error("WRITE_FAILED", "配置文件写入失败，原件保留。"); }

AppError partial_write() {
  return service_error(
      "PARTIAL_WRITE",
      "配置未全部完成，自动恢复被文件变动或权限问题阻止。已保留恢复记录，请关闭占用文件的程序后重新检测。");
}

// The record was renamed into place; only the directory flush failed.
bool synced_late(const Status& s) { return !s.ok() && is(s.error(), Code::write_sync_failed); }

std::vector<fs_std::path> paths_of(const std::vector<RawFile>& files) {
  std::vector<fs_std::path> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Codex with managed sessions: the planned config.toml must keep a route
// for the provider id the sessions are kept under. Switching back, an
// original that names another provider (its own, or a relay entry under an
// id of its own) gets that route added.
Status check_codex_provider(const Stored& next, std::vector<RawFile>& planned, const Journal& journal) {
  if (planned.empty()) return {};
  RawFile& config = planned[0];
  ORTAVI_ASSIGN(json::Value doc, parsed(AgentId::codex, planned, 0));
  json::Value provider = ortavi_adapters::codex_setting(doc, "model_provider");
  const bool routed = provider.is_string() && provider.get<std::string>() == journal.provider;
  if (routed) return {};
  if (next.applied) return conflict();
  ORTAVI_ASSIGN(std::string text,
                ortavi_adapters::patches::codex_original_route(config.text.value_or(""), journal.provider));
  config.text = std::move(text);
  return {};
}

// The entries a record keeps after a recovery that left user-saved files
// (`theirs`) in place over a half-finished switch to the site profile: those
// files take the entries they were written with, the others (back at their
// earlier texts) the ones that describe those. None without a plan to take
// them from.
std::optional<std::vector<AppliedFile>> kept_entries_of(const Stored& record, const Pending& p,
                                                        const std::vector<bool>& theirs) {
  const Stored& commit = *p.commit;
  const std::size_t n = theirs.size();
  if (!commit.applied || commit.applied->size() != n || !commit.original) return std::nullopt;
  if (record.applied && record.applied->size() != n) return std::nullopt;
  std::vector<AppliedFile> entries;
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back(theirs[i] || !record.applied ? (*commit.applied)[i] : (*record.applied)[i]);
  }
  return entries;
}

}  // namespace

Status ProfileService::transaction(AgentId agent, Stored loaded, const Stored& next,
                                   const std::vector<RawFile>& current, std::vector<RawFile> planned,
                                   const std::optional<Journal>& journal) {
  // A plan that does not cover the record's files one for one would drop files.
  if (planned.size() != current.size() || (next.applied && next.applied->size() != planned.size())) {
    return conflict();
  }
  if (journal && journal->managed_threads != 0) {
    ORTAVI_TRY(check_codex_provider(next, planned, *journal));
  }
  ORTAVI_ASSIGN(auto agent_lock, lock_agent(agent, paths_of(current)));

  Stored wal = std::move(loaded);
  {
    Stored commit = next;
    commit.pending.reset();
    wal.pending = Pending{current, planned, std::move(commit), std::nullopt};
  }
  const Stored& commit = *wal.pending->commit;
  {
    // Undoing the first switch of an agent leaves no record behind.
    ortavi_platform::files::FileStatus st;
    wal.pending->no_record = fs().stat(store_->path(id_name(agent)), &st) == ENOENT;
  }

  for (std::size_t i = 0; i < current.size(); ++i) {
    ORTAVI_ASSIGN(RawFile again, read_file(current[i].path, fs()));
    if (again.stamp != current[i].stamp) return conflict();
  }
  // The journal goes into the backup, flushed, once; the record names it.
  std::optional<sessions::Backup> backup;
  if (journal) {
    ORTAVI_ASSIGN(backup, journal->back_up());
    ORTAVI_ASSIGN_OR(auto entry, sessions::stored_entry(*journal, backup), {
      if (backup) (void)sessions::discard_backup(*backup);
      return err;
    });
    wal.pending->sessions = std::move(entry);
  }
  if (Status stored = store_record(agent, wal); !stored.ok()) {
    // Only the directory flush failed: the write-ahead record is in place,
    // so the loaded record must go back before the error is answered.
    if (!synced_late(stored)) {
      if (backup) (void)sessions::discard_backup(*backup);
      return stored;
    }
    return recover_in_process(agent, wal, std::move(stored).error(), false, {});
  }
  if (FAULT_POINT("profile.pending_stored") != 0) {
    // Nothing of the agent is touched yet; only the record must go back.
    return recover_in_process(agent, wal, fault_error(), false, {});
  }

  // The record to commit, flushed meanwhile; dropped (its temporary file
  // removed) before any rollback.
  std::optional<StagedRecord> staged;
  {
    ORTAVI_ASSIGN_OR(StagedRecord s, store_->stage_json(id_name(agent), commit),
                     return recover_in_process(agent, wal, std::move(err), false, {}));
    staged = std::move(s);
  }
  // The new texts flushed side by side, and beside the record, before the
  // first one is placed; recovery removes any a stop leaves behind.
  std::vector<const RawFile*> changing;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].text != current[i].text) changing.push_back(&planned[i]);
  }
  std::vector<files::StagedReplacement> ahead = stage_files(changing, fs());
  auto undo = [&](AppError cause, bool moved, const std::vector<std::size_t>& written) {
    staged.reset();
    ahead.clear();
    return recover_in_process(agent, wal, std::move(cause), moved, written);
  };

  bool sessions_moved = false;
  if (journal) {
    Status moved = journal->apply(false);
    // A failed apply has rolled itself back: nothing to move back then.
    if (!moved.ok()) return undo(std::move(moved).error(), false, {});
    sessions_moved = true;
    if (FAULT_POINT("profile.sessions_moved") != 0) {
      return undo(fault_error(), true, {});
    }
  }

  std::vector<std::size_t> touched;
  std::vector<fs_std::path> written_dirs;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].text == current[i].text) continue;
    ORTAVI_ASSIGN_OR(RawFile now, read_file(current[i].path, fs()),
                     return undo(std::move(err), sessions_moved, touched));
    if (now.stamp != current[i].stamp) return undo(conflict(), sessions_moved, touched);
    touched.push_back(i);
    // The file just read is the one to replace (when the plan names it so).
    const RawFile* read = planned[i].path == current[i].path ? &now : nullptr;
    const WriteSteps steps{files::DirectoryFlush::by_caller, &ahead[touched.size() - 1], read};
    if (Status w = write_file(planned[i], current[i].text, fs(), steps); !w.ok()) {
      // A conflict leaves nothing of ours in the file: it holds what the
      // other program saved, and recovery must not count it as ours.
      if (is(w.error(), Code::profile_conflict)) touched.pop_back();
      return undo(std::move(w).error(), sessions_moved, touched);
    }
    written_dirs.push_back(planned[i].path.parent_path());
    if (FAULT_POINT("profile.file_written") != 0) {
      return undo(fault_error(), sessions_moved, touched);
    }
    ORTAVI_ASSIGN_OR(RawFile back, read_file(planned[i].path, fs()),
                     return undo(std::move(err), sessions_moved, touched));
    if (back.text != planned[i].text) {
      return undo(service_error("WRITE_VERIFY_FAILED", "配置写入后的校验失败。"), sessions_moved, touched);
    }
  }
  if (auto flushed = files::sync_directories(fs(), written_dirs); !flushed.ok()) {
    return undo(ortavi_infrastructure::profile_store::write_failure(flushed.failure()), sessions_moved, touched);
  }
  Status c = place_record(agent, std::move(*staged));
  staged.reset();
  if (!c.ok()) {
    // The committed record is in place when only the directory flush failed:
    // rolling the files back under it would leave them older than it says.
    if (synced_late(c)) return {};
    return recover_in_process(agent, wal, std::move(c).error(), sessions_moved, touched);
  }
  return {};
}

Status ProfileService::recover_in_process(AgentId agent, const Stored& wal, AppError cause, bool sessions_moved,
                                          const std::vector<std::size_t>& touched) {
  // Only what this transaction wrote (or was writing) is checked and put
  // back: a file it never reached keeps whatever it holds.
  Stored record = wal;
  Pending& p = *record.pending;
  for (std::size_t i = 0; i < p.after.size() && i < p.before.size(); ++i) {
    if (std::find(touched.begin(), touched.end(), i) == touched.end()) p.after[i] = p.before[i];
  }
  if (!sessions_moved) p.sessions.reset();
  Status undone = recover(agent, record);
  // Undone apart from files another program saved meanwhile, which stay.
  const bool done = undone.ok() || is(undone.error(), Code::recovery_conflict);
  // The switch did not happen: its backup goes (recover took it when the
  // sessions had moved).
  if (done && wal.pending->sessions) (void)sessions::discard_backup(*wal.pending->sessions);
  if (undone.ok()) return cause;
  if (done) return undone;
  return partial_write();
}

Status ProfileService::recover(AgentId agent, Stored& record) {
  if (!record.pending) return {};
  const Pending p = *record.pending;
  const std::size_t n = std::min(p.before.size(), p.after.size());
  auto differs = [&](std::size_t i) { return p.before[i].text != p.after[i].text; };
  // A file holding neither text was saved by another program since: it
  // stays as it is, and the rest is undone around it.
  std::vector<bool> theirs(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (!differs(i)) continue;
    // A stop inside a checked replacement leaves the file it kept; a save
    // of another program in it goes back in place first.
    std::vector<std::string_view> ours;
    if (p.before[i].text) ours.push_back(*p.before[i].text);
    if (p.after[i].text) ours.push_back(*p.after[i].text);
    if (ortavi_platform::files::settle_kept(fs(), p.before[i].path, ours)) theirs[i] = true;
    if (FAULT_POINT("profile.recover_kept") != 0) return fault_error();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!differs(i) || theirs[i]) continue;
    ORTAVI_ASSIGN(RawFile now, read_file(p.before[i].path, fs()));
    if (now.text != p.before[i].text && now.text != p.after[i].text) theirs[i] = true;
  }
  if (p.sessions) {
    ORTAVI_ASSIGN(Journal journal, sessions::load(*p.sessions));
    ORTAVI_TRY(journal.apply(true));
    if (FAULT_POINT("profile.recover_sessions") != 0) return fault_error();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!differs(i) || theirs[i]) continue;
    ORTAVI_ASSIGN(RawFile now, read_file(p.before[i].path, fs()));
    if (now.text != p.before[i].text) {
      Status w = write_file(p.before[i], now.text, fs());
      if (!w.ok() && is(w.error(), Code::profile_conflict)) {
        theirs[i] = true;  // saved again meanwhile; the save stays
        continue;
      }
      ORTAVI_TRY(std::move(w));
      if (FAULT_POINT("profile.recover_file") != 0) return fault_error();
    }
  }
  // A stop inside atomic_write leaves its temporary file; it may hold keys.
  for (std::size_t i = 0; i < n; ++i) remove_stale_temps(p.before[i].path, fs());
  record.pending.reset();
  // A file the user saved meanwhile stays; while it may still hold entries
  // of ours, the record keeps the original and those entries, so that
  // switching back can revert them.
  bool keep_original = false;
  if (std::find(theirs.begin(), theirs.end(), true) != theirs.end()) {
    if (auto entries = kept_entries_of(record, p, theirs)) {
      std::vector<RawFile> now;
      bool unread = false;
      for (std::size_t i = 0; i < n && !unread; ++i) {
        auto f = read_file(p.before[i].path, fs());
        if (f.ok()) now.push_back(std::move(*f));
        unread = !f.ok();
      }
      keep_original = unread;
      // A file the user deleted holds nothing of ours: its deletion stays,
      // and switching back does not bring it back.
      for (std::size_t i = 0; !unread && i < n; ++i) {
        if (theirs[i] && !now[i].text) (*entries)[i] = AppliedFile{now[i], now[i], (*entries)[i].format, {}};
      }
      if (!unread) {
        auto back = restore_files(agent, now, *entries, options_.relay_origin);
        keep_original = !back.ok();
        for (std::size_t i = 0; back.ok() && i < n; ++i) keep_original |= theirs[i] && (*back)[i].text != now[i].text;
      }
      if (keep_original) {
        if (!record.original) record.original = p.commit->original;
        record.applied = std::move(*entries);
        if (p.commit->codex_catalog) record.codex_catalog = p.commit->codex_catalog;
      }
    }
  }
  if (p.no_record && !keep_original) {
    ORTAVI_ASSIGN(bool waiting, store_->needs_migration(id_name(agent)));
    if (waiting) return service_error("BACKUP_MIGRATION_REQUIRED", kMigrationText);
    ORTAVI_TRY(store_->remove(id_name(agent)));
  } else {
    ORTAVI_TRY(store_record(agent, record));
  }
  // Undone for good: the switch's backup goes with its entry.
  if (p.sessions) (void)sessions::discard_backup(*p.sessions);
  std::string kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!theirs[i]) continue;
    if (!kept.empty()) kept += "\n";
    kept += ortavi_infrastructure::path_text(p.before[i].path);
  }
  if (kept.empty()) return {};
  return service_error("RECOVERY_CONFLICT", "上次切换未完成，且配置已被外部修改。恢复记录已保留，请检查配置原文。")
      .with_detail(kept);
}

}  // namespace ortavi_application::profiles
