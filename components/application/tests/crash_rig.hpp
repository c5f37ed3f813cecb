// The crash matrix of the switch: a fixture home at a fixed path, one
// operation of one agent run in a forked child killed at each fault-point
// hit (or failing one and killed during the rollback), a recovery child, and
// the on-disk invariants checked after every kill and every recovery.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "home_layout.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_platform/time.hpp"
#include "ortavi_platform_testing/crash_driver.hpp"
#include "ortavi_platform_testing/file_keychain.hpp"

namespace crash_test {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
using ortavi_application::profiles::AgentId;
using ortavi_application::profiles::ProfileService;
using Files = std::map<std::string, std::string>;  // path under the home -> bytes

// What a run leaves of one Codex thread.
struct Thread {
  std::string row;                  // every column of its row
  std::string provider;             // the row's model_provider
  std::optional<std::string> file;  // the session file's bytes (nullopt: absent)
  bool operator==(const Thread&) const = default;
};

// The Codex database as the invariants look at it.
struct CodexState {
  std::string integrity;  // PRAGMA integrity_check
  std::string dump;       // schema and every row
  std::map<std::string, Thread> threads;
  bool routes_table = false;
  bool routes_trigger = false;
  std::int64_t routes = 0;  // rows of the routes table
};

// Everything the invariants compare, taken from disk.
struct Snapshot {
  Files files;                             // the agent's files (leftovers apart)
  std::vector<std::string> temps;          // temp files of ours under the home
  std::vector<std::string> bad_temps;      // ... of another mode than 0600
  std::vector<std::string> profile_temps;  // ... in the profile directory
  std::optional<std::string> record;       // the agent's record text
  std::optional<CodexState> codex;
  std::vector<std::string> harness_locks;  // lock files left beside the Harness files
};

enum class Step { first_switch, switch_back, save_activate, second_switch };
const char* step_name(Step s);

// One agent's fixture: the files written before anything else, and whether
// it has a Codex database (and in which journal mode).
struct AgentCase {
  const char* name;
  AgentId agent;
  Files files;
  const char* codex_journal = nullptr;  // "wal" or "delete"
  int bulk_threads = 0;                 // more managed threads ("b0", "b1", ...) with 8 KiB headers
};
std::vector<AgentCase> agent_cases();

// A profile service as the app makes one, over `home`, the executables in
// `bin` and the records in `profiles`, with the fixture's installations.
std::unique_ptr<ProfileService> fixture_service(const fs::path& home, const fs::path& bin, const fs::path& profiles,
                                                ortavi_platform::keychain::Keychain* keychain);

// The fixed root of one scenario: home/, data/profiles/, bin/ and the
// keychain file, the start saved beside it and restored before every run.
class Rig {
 public:
  // `place` names the fixed directory apart from the label, for tests that
  // may run beside the matrix's own run of the same scenario; `layout` is
  // how the home lies on disk.
  Rig(const AgentCase& c, Step step, const std::string& place = "",
      home_layout::Layout layout = home_layout::Layout::plain);
  ~Rig();

  // Builds the start of the scenario and saves it; false with a failure added.
  bool prepare();
  // Puts the start back.
  void restore();
  // A service as a fresh process makes it: file keychain, injected clock,
  // catalog source and OpenCode version.
  std::unique_ptr<ProfileService> service() const;

  // The scenario's operation and its undo ("ok" or the error code).
  std::string operate();
  std::string undo();
  // The recovery an interrupted switch gets from the next start.
  std::string get();

  Snapshot snapshot() const;
  // The keychain items of the profile store and the references the record
  // holds; orphans are items no reference names.
  std::set<std::string> key_items() const;
  std::set<std::string> key_refs() const;

  const AgentCase& agent() const { return case_; }
  Step step() const { return step_; }
  std::string label() const;
  fs::path home() const { return root_ / "home"; }
  fs::path profiles() const { return root_ / "data" / "profiles"; }

 private:
  std::string run_step(Step s);
  AgentCase case_;
  Step step_;
  home_layout::Layout layout_;
  fs::path root_;
  fs::path start_;
  ortavi_platform::time::ManualClock clock_;
  std::unique_ptr<ortavi_platform_testing::FileKeychain> keychain_;
};

// Run counts of one matrix, for the report.
struct Tally {
  std::uint64_t runs = 0;       // children killed
  std::uint64_t hits = 0;       // distinct hits killed at
  std::uint64_t two_level = 0;  // of the runs, those of two levels
};

// The matrix over one rig: golden trace, then the chosen kills.
class Matrix {
 public:
  explicit Matrix(Rig& rig) : rig_(rig), spawner_({[this] { return rig_.operate(); }, [this] { return rig_.get(); }}) {}
  // The golden run: trace, end state, undo state, the write-ahead record.
  bool golden();
  const std::vector<std::string>& trace() const { return trace_; }

  // Kill at hit n, check, recover, check, redo and undo.
  void kill_at(std::uint64_t n);
  // Kill at hit n, then kill the recovery at each of its hits chosen by
  // `pick` (index, count), then recover.
  void kill_recovery(std::uint64_t n, const std::function<bool(std::uint64_t, std::uint64_t)>& pick);
  // Fail hit n with an errno, check the answer, then kill the rollback at
  // each of its hits chosen by `pick`.
  void fail_then_kill(std::uint64_t n, int err, const std::function<bool(std::uint64_t, std::uint64_t)>& pick);

  const Tally& tally() const { return tally_; }

 private:
  enum class Kind { start, ahead, committed, none };
  Kind record_kind(const std::optional<std::string>& record) const;
  // After a kill: every file old or new, record one of three, keys resolve.
  void check_killed(const std::string& where);
  // The Harness locks a kill left name the killed child, and stay: the next
  // operation that needs them takes them over (a recovery at once; without
  // a pending entry, the next switch). A stale WorkBuddy lock is aged. After
  // a second kill they may still name the first killed child (`earlier`,
  // 0 for none): the second died before it took them over.
  void clear_locks(const std::string& where, int pid, int earlier = 0);
  // Restores the start, kills the operation as armed and clears its locks.
  bool killed_unlocked(const ortavi_platform_testing::crash::Arm& arm, const std::string& where);
  // The recovery child, then the checks after recovery; true when committed.
  bool recover(const std::string& where);
  // The second kill of a two-level run (body `body` as armed), its checks,
  // locks and recovery; false once a check failed.
  bool second_kill(const ortavi_platform_testing::crash::Arm& arm, std::size_t body, const std::string& at);
  // After recovery: no pending, all old or all new as the record says.
  // True when committed.
  bool check_recovered(const std::string& where);
  void check_keys(const std::string& where, int kills);
  void check_codex(const std::string& where, const Snapshot& s, bool recovered, bool committed);
  // A finished child's answer: success committed; error old or PARTIAL_WRITE.
  void check_answer(const std::string& where, const std::string& answer);

  static constexpr std::size_t kOperate = 0;
  static constexpr std::size_t kGet = 1;

  Rig& rig_;
  ortavi_platform_testing::crash::Spawner spawner_;  // children of the operation and of get
  std::vector<std::string> trace_;
  Snapshot start_;
  Snapshot end_;
  Snapshot back_;
  std::optional<std::string> ahead_;  // the write-ahead record, normalised
  std::set<std::string> start_orphans_;
  Tally tally_;
  std::set<std::uint64_t> killed_hits_;
  std::set<std::string> stale_locks_;  // left by a kill with nothing to recover
  int kills_ = 1;                      // kills in the current run
  int unlocked_pid_ = 0;               // the child killed_unlocked last killed
};

// The record with its volatile parts blanked: keychain references and the
// times inside file stamps.
std::string normalized_record(const std::string& text);
// The normalised record without its pending entry.
std::string without_pending(const std::string& normalized);

// The cases of `all` that are (sample) or are not in the sample. The sample
// is instantiated under Agents/ and the rest under Full/, which scripts/test
// leaves out unless ORTAVI_CRASH_FULL=1: a case outside the sample would
// only start a process to skip.
template <class Case, class InSample>
std::vector<Case> sample_part(std::vector<Case> all, InSample in_sample, bool sample) {
  std::erase_if(all, [&](const Case& c) { return static_cast<bool>(in_sample(c)) != sample; });
  return all;
}

}  // namespace crash_test
