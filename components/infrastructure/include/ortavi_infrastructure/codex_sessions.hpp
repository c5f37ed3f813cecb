// Moving Codex's saved conversations ("threads") to the relay's provider id
// and back.
//
// Codex keeps each thread twice: a row of `threads` in "state_5.sqlite" in
// its home, and a session file whose first line (the session header) names
// the thread's model provider. A switch plans the move with
// `Journal::prepare` (read only), copies the database and the plan away with
// `backup`, then `apply(false)` moves the threads and `apply(true)` moves
// them back. Both directions accept every thread in either state, so
// repeating an `apply`, or undoing one that was cut short or never ran, is
// safe: recovery relies on that.
//
// The database and the files are Codex's, and Codex may be running: every
// write is checked against the plan, headers are rewritten in place at equal
// length (only the differing bytes) with their times set back, and all of it
// happens inside one immediate SQLite transaction.
//
// Every error is CODEX_SESSION_SWITCH (retryable) with one of seven messages.
// Planning reads the session files from several threads too; its failures
// count in the thread query's order, as if each thread were read in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/files.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::codex_sessions {

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

// Codex's database, beside its config.toml.
inline constexpr const char* kDatabaseName = "state_5.sqlite";
// Where backups go, under the Codex home.
inline constexpr const char* kBackupDirName = "ortavi-session-backups";
// A session header is at most this long, its line feed included.
inline constexpr std::size_t kMaxHeaderBytes = 1048576;
// How long every connection waits for Codex to release its database.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// apply reads and flushes session headers from at most this many threads at
// once: the flushes dominate a switch, and a disk completes several together.
inline constexpr unsigned kFlushThreads = 16;
// A journal file is read back whole; this bounds it (some four million
// threads).
inline constexpr std::uint64_t kMaxJournalFileBytes = std::uint64_t{1} << 31;

// The relay's provider id, "corva"; "c" is its one-letter form where
// "corva" does not fit into a header.
std::string_view default_provider();

// Where back_up put a journal: the write-ahead record names the journal
// file (and its digest) in place of holding the journal itself.
struct Backup {
  std::filesystem::path dir;           // <home>/ortavi-session-backups/<uuid>
  std::filesystem::path journal_file;  // dir / "metadata.json"
  std::string sha256;                  // of the journal file's bytes, hex
};

// One thread to move.
struct Change {
  std::string id;
  std::filesystem::path path;   // the row's rollout_path
  std::string provider_before;  // the row's model_provider when planned
  std::string header_before;    // the header as planned, line feed included
  std::string header_after;     // the same with payload.model_provider = provider
  bool operator==(const Change&) const = default;
};

// The plan of one switch. A plain value, never changed after prepare.
struct Journal {
  std::filesystem::path home;  // canonical
  std::vector<Change> changes;
  std::uint64_t managed_threads = 0;
  std::vector<std::string> bindings;                     // managed threads without a route
  std::string provider = "corva";                        // "corva" or "c"
  std::map<std::string, std::string> previous_bindings;  // thread -> earlier own route
  std::map<std::string, std::string> binding_sources;    // thread -> header provider
  bool operator==(const Journal&) const = default;

  // The plan for `home` (the directory of Codex's config.toml) while Codex's
  // configuration names `current`. None when there is no database; a journal
  // (maybe with nothing to do) whenever there is one. Only reads.
  static Result<std::optional<Journal>> prepare(const std::filesystem::path& home, std::string_view current);

  // True when there is nothing to move (backup and apply then do nothing).
  bool idle() const { return changes.empty() && bindings.empty() && previous_bindings.empty(); }

  // Copies the database ("state.sqlite", 0600) and this journal in its
  // compact form ("metadata.json", flushed) into a fresh 0700 directory
  // under <home>/ortavi-session-backups/. A failure removes the directory
  // again. Nothing to do (and no directory) when idle.
  Result<std::optional<Backup>> back_up() const;
  // back_up, keeping nothing of its answer.
  Status backup() const;

  // Moves the threads to `provider` (reverse false) or back (reverse true)
  // in one immediate transaction. On failure the database and every header
  // are as before the call. `busy` is how long to wait for Codex. Headers
  // are read and flushed from up to kFlushThreads threads while the rows
  // are updated; every rewritten header is flushed before COMMIT. Between
  // checking the headers and writing them it keeps at most half the
  // process's descriptor limit open.
  Status apply(bool reverse, std::chrono::milliseconds busy = kBusyTimeout) const;
};

// Removes the temporary files a stop in the middle of `backup` left in the
// backup directories under `home` (the journal's, written through
// atomic_write; they name the sessions). The backups themselves stay. Run
// under the profile store's lock, like every backup.
void remove_backup_leftovers(const std::filesystem::path& home);

// The full stored form, as write-ahead entries of earlier versions held it
// inline: members in declaration order, the maps with sorted keys. Headers
// are written as JSON strings (they are UTF-8 JSON lines); bytes that are
// not UTF-8 fall back to an array of integers 0-255. Fails for a path that
// is not UTF-8.
Result<ortavi_platform::json::Record> to_json(const Journal& journal);
// The compact form, written to the backup's "metadata.json": each change
// keeps its header's length and SHA-256 and only the range in which its two
// headers differ (`header_bytes`, `header_sha256`, `differ_at`, `before`,
// `after`, the last two in hex) in place of both headers: a few hundred
// bytes a thread whatever the headers' size. Fails for a path that is not
// UTF-8 and for headers of unequal length.
Result<ortavi_platform::json::Record> to_compact(const Journal& journal);
// Reads every form: either header form inline, or the compact form, whose
// headers are read back from the session files (each file must begin with
// the header of one side of its change, else the general message).
// `home`, `changes` and `managed_threads` are required; missing `bindings`,
// `previous_bindings`, `binding_sources` read as empty and a missing
// `provider` as "corva"; other members are ignored.
Result<Journal> from_json(const ortavi_platform::json::Value& stored);
Result<Journal> from_json(const ortavi_platform::json::Record& stored);

// What a write-ahead entry keeps of a journal: the journal inline when it
// has no backup (it is idle then), else the backup's journal file by path
// and digest ({"journal_file", "journal_sha256"}). Fails for a path that
// is not UTF-8.
Result<ortavi_platform::json::Record> stored_entry(const Journal& journal, const std::optional<Backup>& backup);
// The journal a write-ahead entry names: inline in any form, or read from
// its journal file (at most kMaxJournalFileBytes), which must still have
// its digest (else the general message).
Result<Journal> load(const ortavi_platform::json::Record& entry);
// Removes the backup a write-ahead entry names (nothing for an inline
// journal, or when it is gone already): a switch that did not happen keeps
// no backup. Only a directory directly under <home>/ortavi-session-backups
// is ever removed.
Status discard_backup(const ortavi_platform::json::Record& entry);
Status discard_backup(const Backup& backup);

// The session header of a file: its bytes up to and including the first line
// feed, read through an 8 KiB buffer and never beyond 1 MiB.
Result<std::string> read_header(const std::filesystem::path& path);

// The header with payload.model_provider set to `provider`, at exactly the
// same length: the old value and the blanks after it are overwritten. Fails
// when the header is not a session_meta of `thread_id`, names the key twice,
// writes the value in an unusual form, or has no room for `provider`.
Result<std::string> patch_header(std::string_view header, std::string_view thread_id, std::string_view provider);

// Rewrites the start of `path` from `expected` to `replacement` (of equal
// length) in place, writing only the differing range, flushed; the file's
// access and modification times are set back unless its size changed
// meanwhile. Fails, touching nothing, when the file does not begin with
// `expected`. The bytes are written and flushed through `fs`.
Status write_header(const std::filesystem::path& path, std::string_view expected, std::string_view replacement,
                    ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

}  // namespace ortavi_infrastructure::codex_sessions
