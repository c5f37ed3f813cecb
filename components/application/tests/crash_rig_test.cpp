// The crash rig (see crash_rig.hpp), and the checks of its own parts: the
// child driver and the keychain the child shares with the next process.
#include "crash_rig.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_infrastructure/profile_store_master_key.hpp"
#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "profile_fixture.hpp"

namespace crash_test {

namespace crash = ortavi_platform_testing::crash;
namespace sqlite = ortavi_platform::sqlite;
using ortavi_application::profiles::ProfileKind;
using ortavi_application::profiles::ProfileServiceOptions;

namespace {

using profile_test::kKey;
constexpr const char* kNewKey = "sk-relay-fedcba9876543210";
constexpr const char* kNewModel = "gpt-5";
constexpr const char* kDesktopProfile = "a1b2c3d4-0000-4000-8000-000000000001";
const std::set<std::string> kManaged = {"m1", "m2"};  // the threads a switch moves
// ... and the bulk of a large home.
bool managed(const std::string& id) { return kManaged.contains(id) || (id.size() > 1 && id[0] == 'b'); }
// The threads of a large home, their headers 8 KiB long.
constexpr int kLargeHome = 64;
// The size counts the newline that header_line() puts at the end, so the first line of a bulk
// session file is exactly 8192 bytes.
constexpr std::size_t kBulkHeader = 8192;

std::string read_text(const fs::path& p) { return ortavi_platform_testing::TempDir::read(p); }

// A missing file gives nullopt, and so does a symbolic link, because symlink_status() looks at the
// entry itself. A caller can thus tell "absent" from "empty".
std::optional<std::string> read_optional(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  return read_text(p);
}

// Builds the first line of a session file as one JSON object. The arguments go in unescaped, so
// they must hold no quotes or backslashes. codex_database() looks for the "cwd" member when it
// pads a header.
std::string header_line(const std::string& id, const std::string& source, const std::string& provider) {
  return R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/work/app","source":")" + source + R"(","model_provider":")" + provider +
         R"(","git":{"branch":"main"}}})" + "\n";
}

// Reduces a service result to one short string, "ok" or the error code, which a child can hand
// back to its parent and the checks can compare.
std::string answer(const ortavi_platform::Result<ortavi_application::profiles::AgentProfile>& r) {
  return r.ok() ? "ok" : r.error().code;
}

// Text that does not parse becomes a null record instead of an exception. The callers test
// is_object() or walk the value, so a damaged record simply has no members for them.
json::Record parse_record(const std::string& text) {
  auto v = json::Record::parse(text, nullptr, false);
  return v.is_discarded() ? json::Record() : v;
}

// Overwrites, in place and at any depth, the values that differ from run to run, so that two
// records of equal meaning dump to equal text. A member is blanked only when it is a string;
// otherwise the walk goes on into it.
void blank(json::Record& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "key_ref" && it.value().is_string()) {
        it.value() = "<ref>";
      } else if (it.key() == "journal_file" && it.value().is_string()) {
        // In a backup directory of a fresh name each run.
        it.value() = "<journal file>";
      } else if (it.key() == "stamp" && it.value().is_string()) {
        // content hash ":" time ":" path: the time changes with every copy.
        std::string s = it.value().get<std::string>();
        // With "ab12:1700:/home/f" the colons are at 4 and 9, and the result is "ab12:*:/home/f":
        // the hash and path still count in a comparison, the time does not. Only the first two
        // colons matter, so a path may hold more of them. A stamp with fewer than two stays as it
        // is.
        const auto a = s.find(':');
        const auto b = a == std::string::npos ? a : s.find(':', a + 1);
        if (b != std::string::npos) it.value() = s.substr(0, a) + ":*" + s.substr(b);
      } else {
        blank(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) blank(e);
  }
}

// Collects the string value of each key_ref in the record, wherever it is nested. The set merges
// duplicates, so two entries naming one key count as one reference.
void refs_in(const json::Record& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "key_ref" && it.value().is_string())
        out.insert(it.value().get<std::string>());
      else
        refs_in(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) refs_in(e, out);
  }
}

// An absent record, one that does not parse and one whose "pending" is null all count as having
// nothing pending.
bool has_pending(const std::optional<std::string>& record) {
  if (!record) return false;
  auto v = parse_record(*record);
  return v.is_object() && v.contains("pending") && !v["pending"].is_null();
}

// Reads the provider from the first line only, as the session header is one JSON line. A file
// without a newline is parsed whole. No file, bad JSON or a missing member gives nullopt, which
// cannot equal a thread's provider in check_codex().
std::optional<std::string> header_provider(const std::optional<std::string>& file) {
  if (!file) return std::nullopt;
  auto v = json::Value::parse(file->substr(0, file->find('\n')), nullptr, false);
  if (v.is_discarded() || !v.contains("payload") || !v["payload"].contains("model_provider")) return std::nullopt;
  return v["payload"]["model_provider"].get<std::string>();
}

// Reads the database and the session files its rows point to into one comparable value. It opens
// without the create flag, so a missing database gives nullopt. Write access matters after a kill:
// SQLite must be able to roll back a journal the dead process left.
std::optional<CodexState> codex_state(const fs::path& codex_home) {
  auto db = sqlite::Database::open((codex_home / "state_5.sqlite").string(), sqlite::kReadWrite);
  if (!db.ok()) return std::nullopt;
  CodexState s;
  // Runs one query and returns its rows as text. A statement that cannot be prepared gives no
  // rows, and an error while stepping ends them, so a caller that indexes a row with at() throws
  // on an empty result.
  auto all = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto st = db->prepare(sql);
    if (!st.ok()) return rows;
    while (st->step().value_or(false)) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        const auto r = st->row();
        auto n = r.integer(i);
        // Text is taken first, then an integer in decimal, and anything else reads as "NULL".
        row.push_back(r.text(i).value_or(n ? std::to_string(*n) : "NULL"));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  // Puts a bar after each column, so that the rows "a", "bc" and "ab", "c" give different strings.
  auto joined = [](const std::vector<std::string>& row) {
    std::string out;
    for (const auto& c : row) out += c + "|";
    return out;
  };
  // A sound database answers with the single row "ok", which is what check_codex() compares with;
  // further findings are appended and break the match.
  for (const auto& r : all("PRAGMA integrity_check")) s.integrity += r.at(0);
  // The dump holds the schema and the rows, both in a fixed order, so that equal contents give
  // equal text wherever SQLite placed them in the file. SQLite's own tables are left out below.
  for (const auto& m : all("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    s.dump += joined(m) + "\n";
    if (m[0] == "table" && m[1].rfind("sqlite_", 0) != 0) {
      for (const auto& r : all("SELECT * FROM \"" + m[1] + "\" ORDER BY 1")) s.dump += "  " + joined(r) + "\n";
    }
    if (m[0] == "table" && m[1] == "ortavi_session_routes") s.routes_table = true;
    if (m[0] == "trigger" && m[1] == "ortavi_session_route_update") s.routes_trigger = true;
  }
  // Counted only when the table exists: without it the query gives no rows and at(0) would throw.
  // The count stays at its initial value then.
  if (s.routes_table) s.routes = std::stoll(all("SELECT COUNT(*) FROM ortavi_session_routes").at(0).at(0), nullptr);
  // The three named columns come first so that they have known indexes whatever the table's own
  // order is. The star adds the full row again, so Thread::row also shows a change in a column not
  // named here.
  for (const auto& r : all("SELECT id, model_provider, rollout_path, * FROM threads")) {
    Thread t;
    t.provider = r[1];
    t.file = read_optional(r[2]);
    t.row = joined(r);
    s.threads[r[0]] = t;
  }
  return s;
}

// Makes the database and session files of a Codex home in the given journal mode. An ASSERT here
// leaves only this function, so prepare() asks for fatal failures after the call.
void codex_database(const fs::path& codex_home, const char* mode, int bulk) {
  auto db = sqlite::Database::open((codex_home / "state_5.sqlite").string(), sqlite::kReadWrite | sqlite::kCreate);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec(std::string("PRAGMA journal_mode=") + mode).ok());
  ASSERT_TRUE(db->exec("CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                       " created_at INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL,"
                       " model_provider TEXT NOT NULL, title TEXT NOT NULL DEFAULT '')")
                  .ok());
  struct Row {
    const char* id;
    const char* source;
    const char* provider;
    bool file;
  };
  // Two managed threads, one run by "exec", one of another provider, and
  // one whose session file is gone.
  const Row rows[] = {{"m1", "cli", "openai", true},
                      {"m2", "vscode", "openai", true},
                      {"e1", "exec", "openai", true},
                      {"f1", "cli", "ollama", true},
                      {"x1", "cli", "openai", false}};
  for (const Row& r : rows) {
    // The path goes into the row even when no file is written: thread x1 then points to a file
    // that does not exist.
    const fs::path file = codex_home / "sessions" / (std::string("rollout-") + r.id + ".jsonl");
    if (r.file) {
      ortavi_platform_testing::write_file(file, header_line(r.id, r.source, r.provider) +
                                                    R"({"type":"event_msg","payload":{"type":"token_count"}})"
                                                    "\n");
    }
    ASSERT_TRUE(db->run("INSERT INTO threads(id,rollout_path,source,model_provider,title) VALUES(?,?,?,?,?)",
                        {std::string(r.id), file.string(), std::string(r.source), std::string(r.provider),
                         std::string("thread ") + r.id})
                    .ok());
  }
  // One transaction covers the bulk rows, so 64 inserts cost one commit instead of 64. With bulk
  // at 0 it is empty.
  ASSERT_TRUE(db->exec("BEGIN").ok());
  for (int i = 0; i < bulk; ++i) {
    const std::string id = "b" + std::to_string(i);
    const fs::path file = codex_home / "sessions" / ("rollout-" + id + ".jsonl");
    std::string header = header_line(id, "cli", "openai");
    // The 18 is the fixed text around the filler: 16 characters for the member name, its quotes,
    // the colon and the opening quote, and 2 for the closing quote and comma. A 180-byte header
    // gets 8192 - 180 - 18 = 7994 filler bytes. The filler goes before "cwd", so model_provider
    // ends up near the end of the long line.
    header.insert(header.find("\"cwd\""),
                  "\"instructions\":\"" + std::string(kBulkHeader - header.size() - 18, 'i') + "\",");
    EXPECT_EQ(header.size(), kBulkHeader);
    ortavi_platform_testing::write_file(file, header + R"({"type":"event_msg","payload":{"type":"token_count"}})"
                                                       "\n");
    ASSERT_TRUE(db->run("INSERT INTO threads(id,rollout_path,source,model_provider,title) VALUES(?,?,?,?,?)",
                        {id, file.string(), std::string("cli"), std::string("openai"), "thread " + id})
                    .ok());
  }
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

// Returns a copy of the value, or nullopt for a missing key. Two missing entries compare equal,
// which lets the checks treat "no such file" as a state like another.
template <class Map>
std::optional<typename Map::mapped_type> find(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Cuts the text to 200 bytes, so a failure message does not print a whole 8 KiB header.
std::string show(const std::optional<std::string>& s) { return s ? "\"" + s->substr(0, 200) + "\"" : "(absent)"; }

}  // namespace

// The name becomes part of label() and so of the rig's directory; two steps with the same name
// would share one tree.
const char* step_name(Step s) {
  switch (s) {
    case Step::first_switch:
      return "first_switch";
    case Step::switch_back:
      return "switch_back";
    case Step::save_activate:
      return "save_activate";
    case Step::second_switch:
      return "second_switch";
  }
  return "?";
}

// Each case lists the files that exist before the first switch, and for Codex the journal mode and
// the number of bulk threads. The files are compared as bytes, so the CRLF line ends, comments and
// uneven spaces count: a rollback that tidied them would fail.
std::vector<AgentCase> agent_cases() {
  const std::string& codex_config = profile_test::kCodexConfig;
  const std::string desktop = "Library/Application Support/";
  return {
      // auth.json is absent before the switch.
      {"codex_wal", AgentId::codex, {{".codex/config.toml", codex_config}}, "wal"},
      {"codex_delete", AgentId::codex, {{".codex/config.toml", codex_config}}, "delete"},
      // A large home: many more threads, whose headers a record could not hold.
      {"codex_large", AgentId::codex, {{".codex/config.toml", codex_config}}, "wal", kLargeHome},
      {"claude_code", AgentId::claude_code, {{".claude/settings.json", profile_test::kClaudeSettings}}},
      {"opencode", AgentId::opencode, {{".config/opencode/opencode.jsonc", profile_test::kOpenCodeJsonc}}},
      // The credentials file is absent; the desktop profile is the third file.
      {"deepseek_harness",
       AgentId::deepseek_harness,
       {{".dsh/cordis.patch.yml", "# harness patch\r\n- id: other\r\n  config:\r\n    a: 1 # note\r\n"},
        {".dsh/profiles/desktop/package.json", "{}\n"},
        {".dsh/profiles/desktop/cordis.patch.yml", "# desktop\n- id: mine\n  config:\n    b: 2\n"}}},
      // models.json is absent before the switch.
      {"workbuddy", AgentId::workbuddy, {}},
      // The user's own configuration library entry is the fifth file.
      {"claude_desktop",
       AgentId::claude_desktop,
       {{desktop + "Claude/claude_desktop_config.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n"},
        {desktop + "Claude-3p/configLibrary/_meta.json", std::string("{\"appliedId\": \"") + kDesktopProfile + "\"}\n"},
        {desktop + "Claude-3p/configLibrary/" + kDesktopProfile + ".json", "{\n  \"name\": \"mine\" \n}\n"}}},
  };
}

// ---------------------------------------------------------------------------
// Rig

Rig::Rig(const AgentCase& c, Step step, const std::string& place, home_layout::Layout layout)
    : case_(c), step_(step), layout_(layout), clock_(ortavi_platform::time::UtcTime::from_unix(1800000000).value()) {
  // The root depends on the case, step, layout and place. Absolute paths under it are stored in
  // the Codex database, so a saved tree is good only when it goes back to the same root.
  root_ = crash::fixed_root(label() + place);
  // The saved start state lies beside the root, not in it, so wiping or restoring the root does
  // not touch it.
  start_ = root_.string() + ".start";
  // The keychain file is inside the root, so restore() takes keys back together with the files and
  // the record that names them.
  keychain_ = std::make_unique<ortavi_platform_testing::FileKeychain>(root_ / "keychain");
}

Rig::~Rig() {
  // The error code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove_all(start_, ec);
  fs::remove(root_.parent_path(), ec);  // only once empty
}

// Gives for example "codex_wal.first_switch"; the layout is added only when it is not the plain
// one.
std::string Rig::label() const {
  std::string out = std::string(case_.name) + "." + step_name(step_);
  if (layout_ != home_layout::Layout::plain) out += std::string(".") + home_layout::name(layout_);
  return out;
}

std::unique_ptr<ProfileService> fixture_service(const fs::path& home, const fs::path& bin, const fs::path& profiles,
                                                ortavi_platform::keychain::Keychain* keychain) {
  // The home, program directory, profile directory and keychain all come from the arguments, and
  // the installation check, model list and version are fixed values. The outcome thus does not
  // hang on what is installed on the machine running the tests.
  ProfileServiceOptions o{.context = ortavi_infrastructure::DiscoveryContext(home, {}, {bin}),
                          .directory = profiles,
                          .keychain = keychain,
                          .master_key = nullptr,
                          .monotonic = nullptr,
                          .fs = nullptr,
                          .relay_origin = ORTAVI_RELAY_ORIGIN,
                          .installation = profile_test::installed,
                          .codex_models = profile_test::codex_models(),
                          .opencode_version = std::string("1.4.2")};
  return std::make_unique<ProfileService>(std::move(o));
}

// Builds a new service for each call, so a step takes over no memory from the one before and finds
// its state on disk, as a new process would.
std::unique_ptr<ProfileService> Rig::service() const {
  return fixture_service(home(), root_ / "bin", profiles(), keychain_.get());
}

// Builds the state the tested step starts from and saves a copy of it. It must succeed before
// restore() has anything to put back. Each failure is reported here, and false tells the caller to
// stop.
bool Rig::prepare() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove_all(start_, ec);
  if (std::string err = home_layout::lay_out(root_, home(), layout_); !err.empty()) {
    ADD_FAILURE() << err;
    return false;
  }
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "data");
  for (const auto& [rel, text] : case_.files) ortavi_platform_testing::write_file(home() / rel, text);
  if (case_.codex_journal) {
    fs::create_directories(home() / ".codex");
    codex_database(home() / ".codex", case_.codex_journal, case_.bulk_threads);
    // A failed ASSERT inside codex_database() has returned from that function only; without this
    // test the rig would go on with half a database.
    if (::testing::Test::HasFatalFailure()) return false;
  }
  {
    // The block ends this service before the steps below make their own.
    auto svc = service();
    auto p = svc->get(case_.agent);
    if (!p.ok()) {
      ADD_FAILURE() << label() << ": get: " << p.error().display();
      return false;
    }
    // Stores the first key without activating the profile; the fifth argument is true where
    // save_activate wants both. The revision is the one just read by get().
    auto saved = svc->save_advanced(case_.agent, p->revision, std::string(kKey), p->model, false, std::nullopt);
    if (!saved.ok()) {
      ADD_FAILURE() << label() << ": save: " << saved.error().display();
      return false;
    }
  }
  // The steps that must come first: second_switch needs a switch and a switch back, switch_back
  // and save_activate need one switch, and first_switch starts from the plain saved profile.
  std::vector<Step> before;
  if (step_ == Step::switch_back || step_ == Step::save_activate) before = {Step::first_switch};
  if (step_ == Step::second_switch) before = {Step::first_switch, Step::switch_back};
  for (Step s : before) {
    if (std::string a = run_step(s); a != "ok") {
      ADD_FAILURE() << label() << ": preparing " << step_name(s) << ": " << a;
      return false;
    }
  }
  // Copied last, so the saved tree already holds the effects of the preparing steps, including
  // their keychain items.
  if (std::string err = crash::copy_tree(root_, start_); !err.empty()) {
    ADD_FAILURE() << err;
    return false;
  }
  return true;
}

void Rig::restore() {
  if (std::string err = crash::restore_tree(start_, root_); !err.empty()) ADD_FAILURE() << err;
}

// Runs one step in this process and returns "ok" or an error code. The revision is read anew each
// time, as the step before may have changed it. If that read fails, its code is the answer and the
// step is not tried.
std::string Rig::run_step(Step s) {
  auto svc = service();
  auto p = svc->get(case_.agent);
  if (!p.ok()) return p.error().code;
  switch (s) {
    case Step::first_switch:
    case Step::second_switch:
      return answer(svc->switch_to(case_.agent, p->revision, ProfileKind::site));
    case Step::switch_back:
      return answer(svc->switch_to(case_.agent, p->revision, ProfileKind::original));
    case Step::save_activate:
      // Saves a different key and model and activates them in one call, so key, record and agent
      // files all change in a single operation.
      return answer(svc->save_advanced(case_.agent, p->revision, std::string(kNewKey), kNewModel, true, std::nullopt));
  }
  return "?";
}

std::string Rig::operate() { return run_step(step_); }

// The opposite of a switch back is a switch to the site profile; the other three steps are undone
// by a switch to the original.
std::string Rig::undo() { return run_step(step_ == Step::switch_back ? Step::first_switch : Step::switch_back); }

std::string Rig::get() { return answer(service()->get(case_.agent)); }

// Sorts what is on disk into groups that are judged by different rules: plain files by their
// bytes, temp files by whether they may still exist, Harness locks by their owner, and Codex data
// through the database. A path that lands in the wrong group would be held to the wrong rule.
Snapshot Rig::snapshot() const {
  Snapshot s;
  const std::string prefix(ortavi_platform::files::kTempPrefix);
  // Returns true for a temp file, by its name prefix, so that the caller leaves it out of the
  // plain files. The file is noted in the given list, and also in bad_temps when its mode is not
  // 0600.
  auto temp = [&](const fs::path& p, std::vector<std::string>& into, const std::string& rel) {
    if (p.filename().string().rfind(prefix, 0) != 0) return false;
    into.push_back(rel);
    // The replaced file a checked replacement keeps has that file's own mode.
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      // A kept file is recognised from its neighbours: if some entry of the same directory has
      // this path as its kept path, the mode test does not apply.
      if (ortavi_platform::files::kept_path(e.path()) == p) return true;
    }
    struct stat st {};
    // The mask takes in the setuid, setgid and sticky bits too. An entry that can no longer be
    // examined counts as bad as well.
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) s.bad_temps.push_back(rel);
    return true;
  };
  // Directory links followed: a dotfiles tree is linked into the home.
  for (auto it = fs::recursive_directory_iterator(home(), fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(home()).string();
    const std::string name = p.filename().string();
    // The 15 is the length of ".workbuddy.lock", so a directory needs a name before that suffix to
    // match. The walk still goes into the directory; its contents are dropped further down by
    // their path.
    if (it->is_directory() && name.size() > 15 && name.ends_with(".workbuddy.lock")) continue;
    // The entry itself is examined, so a link to a file is not recorded as a file. Files behind a
    // linked directory are still reached, because the walk follows such links.
    if (!fs::is_regular_file(fs::symlink_status(p))) continue;
    // The copies themselves are not recorded: their directory has a new name in each run, so they
    // could not match the golden run.
    if (rel.rfind(".codex/ortavi-session-backups/", 0) == 0) {
      // A backup cut short leaves its temp file beside the copy.
      temp(p, s.temps, rel);
      continue;
    }
    if (temp(p, s.temps, rel)) continue;
    // These are compared elsewhere. codex_state() reads the session files and the database, and
    // the name prefix also covers SQLite's side files such as -wal and -journal, whose bytes may
    // differ for equal contents.
    if (rel.rfind(".codex/sessions/", 0) == 0 || name.rfind("state_5.sqlite", 0) == 0 ||
        rel.find(".workbuddy.lock/") != std::string::npos) {
      continue;
    }
    // A lock may rightly outlive a killed child, so it is listed for clear_locks() and
    // check_recovered() instead of being compared as a file.
    if (case_.agent == AgentId::deepseek_harness && name.ends_with(".lock")) {
      s.harness_locks.push_back(rel);
      continue;
    }
    s.files[rel] = read_text(p);
  }
  if (fs::exists(profiles())) {
    for (const auto& e : fs::recursive_directory_iterator(profiles())) {
      // The result is not needed here: the call is made for what it adds to profile_temps and
      // bad_temps.
      temp(e.path(), s.profile_temps, fs::relative(e.path(), profiles()).string());
    }
  }
  s.record = read_optional(profiles() / (ortavi_application::profiles::id_name(case_.agent) + ".json"));
  if (case_.codex_journal) s.codex = codex_state(home() / ".codex");
  return s;
}

// The accounts kept under the profile key service. check_keys() compares them with key_refs(), so
// items of other services must stay out or they would count as orphans.
std::set<std::string> Rig::key_items() const {
  std::set<std::string> out;
  for (const auto& [id, password] : ortavi_platform_testing::FileKeychain(root_ / "keychain").items()) {
    if (id.first == ortavi_infrastructure::profile_store::kKeyService) out.insert(id.second);
  }
  return out;
}

// The keys the stored record names, including those inside a pending entry. Without a record the
// set is empty, and each item in the keychain is then unreferenced.
std::set<std::string> Rig::key_refs() const {
  std::set<std::string> out;
  auto record = read_optional(profiles() / (ortavi_application::profiles::id_name(case_.agent) + ".json"));
  if (record) refs_in(parse_record(*record), out);
  return out;
}

// ---------------------------------------------------------------------------
// Records

std::string normalized_record(const std::string& text) {
  json::Record v = parse_record(text);
  blank(v);
  return v.dump();
}

// Drops the pending entry from text that normalized_record() made. What remains can be compared
// across a record that was written ahead and one that has been settled.
std::string without_pending(const std::string& normalized) {
  json::Record v = json::Record::parse(normalized, nullptr, false);
  if (v.is_object()) v.erase("pending");
  return v.dump();
}

// ---------------------------------------------------------------------------
// Matrix

// Two kills in one run may leave one orphan keychain item each.
struct Kills {
  // Raises the number of allowed orphans to 2 for as long as the object lives. The destructor also
  // runs on an early return, so the larger allowance cannot leak into a later single kill. It sets
  // 1 instead of the former value, so these objects must not be nested.
  explicit Kills(int& k) : k_(k) { k_ = 2; }
  ~Kills() { k_ = 1; }
  int& k_;
};

// Must run before the other Matrix checks: they measure against the start, end, undone and
// write-ahead states and the trace recorded here. The operation runs in a traced child, the undo
// in this process.
bool Matrix::golden() {
  rig_.restore();
  stale_locks_.clear();
  start_ = rig_.snapshot();
  // Items that no record names at the start are remembered, so that check_keys() does not blame a
  // later kill for them.
  for (const auto& item : rig_.key_items()) {
    if (!rig_.key_refs().contains(item)) start_orphans_.insert(item);
  }
  crash::Arm arm;
  arm.trace = true;
  auto out = spawner_.run(arm, kOperate);
  if (!out.finished || out.answer != "ok") {
    ADD_FAILURE() << rig_.label() << ": the golden run answered " << out.answer << " (status " << out.status << ")";
    return false;
  }
  trace_ = out.trace;
  end_ = rig_.snapshot();
  // If start and end had the same files, "either old or new" would hold for an operation that did
  // nothing.
  EXPECT_NE(end_.files, start_.files) << rig_.label() << ": the operation changed no file";
  EXPECT_FALSE(has_pending(end_.record));
  if (std::string a = rig_.undo(); a != "ok") {
    ADD_FAILURE() << rig_.label() << ": undo of the golden run answered " << a;
    return false;
  }
  // Kept as a state of its own: a later undo is compared with this undo, not with the start.
  back_ = rig_.snapshot();
  // The write-ahead record, as a kill right after storing it leaves it.
  auto at = std::find(trace_.begin(), trace_.end(), "profile.pending_stored");
  // Without this entry in the trace ahead_ stays empty, and a record with a pending entry then
  // matches no known kind.
  if (at != trace_.end()) {
    rig_.restore();
    stale_locks_.clear();
    crash::Arm k;
    // Hits are counted from 1 and the trace from 0: an entry found at index 11 is hit 12.
    k.kill_at = static_cast<std::uint64_t>(at - trace_.begin()) + 1;
    auto killed = spawner_.run(k, kOperate);
    EXPECT_TRUE(killed.killed);
    auto record = rig_.snapshot().record;
    EXPECT_TRUE(has_pending(record)) << rig_.label();
    if (record) ahead_ = normalized_record(*record);
  }
  return !::testing::Test::HasFailure();
}

// Names the known state a record is in, after run-dependent values are blanked. A missing record
// is a start state only if there was none at the start. The start is tried first, so it wins if
// start and committed records are alike.
Matrix::Kind Matrix::record_kind(const std::optional<std::string>& record) const {
  if (!record) return start_.record ? Kind::none : Kind::start;
  const std::string n = normalized_record(*record);
  if (start_.record && n == normalized_record(*start_.record)) return Kind::start;
  if (end_.record && n == normalized_record(*end_.record)) return Kind::committed;
  if (ahead_ && n == *ahead_) return Kind::ahead;
  return Kind::none;
}

// Checks both directions. Each reference must resolve at any moment, even right after a kill, so a
// key has to be stored before a record names it. The reverse is looser: a kill may leave an item
// no record names, up to the given number.
void Matrix::check_keys(const std::string& where, int kills) {
  const auto items = rig_.key_items();
  const auto refs = rig_.key_refs();
  for (const auto& r : refs)
    EXPECT_TRUE(items.contains(r)) << where << ": key reference " << r << " resolves to nothing";
  int orphans = 0;
  // Each comparison adds 0 or 1. With items k1, k2 and k3, a record naming k2, and k1 unreferenced
  // from the start, only k3 counts, which one kill allows.
  for (const auto& i : items) orphans += !refs.contains(i) && !start_orphans_.contains(i);
  EXPECT_LE(orphans, kills) << where << ": keychain items no record names";
}

// Applies two standards. Right after a kill each managed thread may be old or new, independently
// of the others. After recovery the whole database must equal the start or the committed one, as
// the record decided.
void Matrix::check_codex(const std::string& where, const Snapshot& s, bool recovered, bool committed) {
  if (!start_.codex) return;
  ASSERT_TRUE(s.codex) << where << ": the Codex database cannot be opened";
  const CodexState& now = *s.codex;
  const CodexState& old = *start_.codex;
  const CodexState& fresh = *end_.codex;
  EXPECT_EQ(now.integrity, "ok") << where;
  // The table and its trigger must come and go together, and the next check wants the table to
  // exist exactly when it holds rows.
  EXPECT_EQ(now.routes_table, now.routes_trigger) << where << ": routes table and trigger apart";
  EXPECT_EQ(now.routes_table, now.routes > 0) << where << ": routes table without rows";
  ASSERT_EQ(now.threads.size(), old.threads.size()) << where;
  for (const auto& [id, was] : old.threads) {
    // A thread that has gone missing becomes an empty one, so it shows up as failed expectations
    // with its id in the message.
    const Thread t = find(now.threads, id).value_or(Thread{});
    const Thread& will = fresh.threads.at(id);
    EXPECT_EQ(t.file.has_value(), was.file.has_value()) << where << " " << id;
    // The length must hold even when the provider in the header has changed.
    if (t.file && was.file) {
      EXPECT_EQ(t.file->size(), was.file->size()) << where << " " << id << ": size changed";
    }
    // Threads outside the managed set must keep their provider, file and row unchanged, at each
    // stage.
    if (!managed(id)) {
      EXPECT_EQ(t, was) << where << ": unmanaged thread " << id << " touched";
      continue;
    }
    // The header and the row are tested apart, since a kill may fall between the two writes. Only
    // recovery has to bring them together.
    EXPECT_TRUE(t.file == was.file || t.file == will.file) << where << " " << id << ": header " << show(t.file);
    EXPECT_TRUE(t.provider == was.provider || t.provider == will.provider) << where << " " << id << ": " << t.provider;
    if (recovered) {
      EXPECT_EQ(header_provider(t.file), std::optional(t.provider))
          << where << ": thread " << id << " row and header disagree";
    }
  }
  if (recovered) {
    const CodexState& want = committed ? fresh : old;
    EXPECT_EQ(now.dump, want.dump) << where
                                   << (committed ? ": not the committed database" : ": not the start database");
    EXPECT_EQ(now.threads, want.threads) << where;
  }
}

// Checks the state as the dead child left it, before anything repairs it: no file may be half
// written, and the record must be in a known state.
void Matrix::check_killed(const std::string& where) {
  const Snapshot s = rig_.snapshot();
  // Paths from all three states are joined, so a file that was created, deleted or unexpectedly
  // added is looked at too.
  std::set<std::string> paths;
  for (const Files* f : std::initializer_list<const Files*>{&start_.files, &end_.files, &s.files}) {
    for (const auto& [rel, text] : *f) paths.insert(rel);
  }
  for (const auto& rel : paths) {
    const auto now = find(s.files, rel);
    const auto old = find(start_.files, rel);
    const auto fresh = find(end_.files, rel);
    // Absence is compared like contents. A file the operation creates may be missing or complete;
    // part of its text matches neither side and fails.
    EXPECT_TRUE(now == old || now == fresh) << where << ": " << rel << " is neither old nor new: " << show(now);
  }
  // The message, and with it front(), is evaluated only when the check fails, so front() is not
  // called on an empty list.
  EXPECT_TRUE(s.bad_temps.empty()) << where << ": temp file not 0600: " << s.bad_temps.front();
  EXPECT_NE(record_kind(s.record), Kind::none) << where << ": record is none of old, write-ahead, committed:\n"
                                               << show(s.record);
  check_keys(where, kills_);
  check_codex(where, s, false, false);
}

// Removes nothing: it checks that each Harness lock names a killed child, and notes the locks that
// may still be there after recovery. It must run between the kill and the recovery, while the
// pending entry still shows whether there is something to recover.
void Matrix::clear_locks(const std::string& where, int pid, int earlier) {
  // A WorkBuddy lock the killed child left is ours, its owner gone: the
  // next start takes it at once, at whatever age.
  if (rig_.agent().agent != AgentId::deepseek_harness) return;
  const Snapshot s = rig_.snapshot();
  for (const auto& rel : s.harness_locks) {
    const std::string owner = read_text(rig_.home() / rel);
    // A lock holds the process id and a newline, so child 4312 leaves "4312\n". After two kills
    // the lock may come from either child; 0 for the earlier one means there was none.
    EXPECT_TRUE(owner == std::to_string(pid) + "\n" || (earlier != 0 && owner == std::to_string(earlier) + "\n"))
        << where << ": " << rel << " names " << owner << ", not the killed child " << pid;
    // With nothing to recover nothing takes them over before the next switch.
    if (!has_pending(s.record)) stale_locks_.insert(rel);
  }
}

// Lets the record decide which way recovery went, then holds everything else to that choice. The
// result tells kill_at() whether the operation still has to be redone.
bool Matrix::check_recovered(const std::string& where) {
  const Snapshot s = rig_.snapshot();
  EXPECT_FALSE(has_pending(s.record)) << where << ": pending left";
  // An absent record gives an empty string, which matches no stored record, as even a null one
  // dumps to "null".
  const std::string n = s.record ? without_pending(normalized_record(*s.record)) : "";
  const bool committed = end_.record && n == without_pending(normalized_record(*end_.record));
  // A rollback may end in the start record, in the write-ahead record with its pending entry taken
  // out, or in no record if there was none. The second form need not equal the first.
  const bool old = (start_.record && n == without_pending(normalized_record(*start_.record))) ||
                   (ahead_ && n == without_pending(*ahead_)) || (!s.record && !start_.record);
  EXPECT_TRUE(committed || old) << where << ": record after recovery:\n" << show(s.record);
  if (committed) {
    EXPECT_EQ(s.files, end_.files) << where << ": committed record but not every file new";
  } else {
    EXPECT_EQ(s.files, start_.files) << where << ": rolled back but not every file old";
  }
  EXPECT_TRUE(s.temps.empty()) << where << ": temp file left: " << s.temps.front();
  EXPECT_TRUE(s.bad_temps.empty()) << where;
  EXPECT_TRUE(s.profile_temps.empty()) << where
                                       << ": temp file left in the profile directory: " << s.profile_temps.front();
  // A lock may remain only if clear_locks() noted that nothing was pending when it was left.
  for (const auto& rel : s.harness_locks) {
    EXPECT_TRUE(stale_locks_.contains(rel)) << where << ": Harness lock left: " << rel;
  }
  check_keys(where, kills_);
  check_codex(where, s, true, committed);
  return committed;
}

// Holds the operation to its own answer. "ok" means all new and committed, PARTIAL_WRITE means the
// pending entry is still there for a later recovery, and any other code means the files are old
// and nothing is pending.
void Matrix::check_answer(const std::string& where, const std::string& answer) {
  const Snapshot s = rig_.snapshot();
  if (answer == "ok") {
    EXPECT_EQ(s.files, end_.files) << where << ": success but not every file new";
    EXPECT_EQ(record_kind(s.record), Kind::committed) << where << ": success but not committed";
  } else if (answer == "PARTIAL_WRITE") {
    EXPECT_TRUE(has_pending(s.record)) << where << ": PARTIAL_WRITE without the pending entry";
  } else {
    EXPECT_EQ(s.files, start_.files) << where << ": " << answer << " but not every file old";
    EXPECT_FALSE(has_pending(s.record)) << where << ": " << answer << " with pending left";
    EXPECT_NE(record_kind(s.record), Kind::committed) << where << ": " << answer << " but committed";
  }
}

// The full life of one kill: die at hit n, check the remains, recover, redo if rolled back, then
// undo. n counts from 1 and must lie within the golden trace, or at() throws.
void Matrix::kill_at(std::uint64_t n) {
  const std::string where = rig_.label() + " kill at " + std::to_string(n) + " (" + trace_.at(n - 1) + ")";
  rig_.restore();
  stale_locks_.clear();
  crash::Arm arm;
  arm.kill_at = n;
  auto out = spawner_.run(arm, kOperate);
  ASSERT_TRUE(out.killed) << where << ": not killed (answer " << out.answer << ", status " << out.status << ")";
  ++tally_.runs;
  // The set counts a hit once even if it is killed repeatedly, while runs grows each time.
  killed_hits_.insert(n);
  tally_.hits = killed_hits_.size();
  check_killed(where);
  clear_locks(where, out.pid);
  const bool committed = recover(where);
  // Redo and undo on a state already found wrong would only bury the first failure under others.
  if (::testing::Test::HasFailure()) return;
  // A committed operation is already at its end state. A rolled back one must now run through and
  // reach the same files and threads, so both paths meet before the undo.
  if (!committed) {
    ASSERT_EQ(rig_.operate(), "ok") << where << ": redo";
    const Snapshot again = rig_.snapshot();
    EXPECT_EQ(again.files, end_.files) << where << ": redo";
    if (again.codex) {
      EXPECT_EQ(again.codex->threads, end_.codex->threads) << where << ": redo";
    }
  }
  ASSERT_EQ(rig_.undo(), "ok") << where << ": undo";
  const Snapshot back = rig_.snapshot();
  EXPECT_EQ(back.files, back_.files) << where << ": undo";
  // By now at least one further switch has run, which must have taken over a lock the dead child
  // left.
  EXPECT_TRUE(back.harness_locks.empty()) << where << ": a stale Harness lock outlived the switches";
  stale_locks_.clear();
  if (back.codex) {
    EXPECT_EQ(back.codex->threads, back_.codex->threads) << where << ": undo";
  }
}

// Only sets the stage for a second kill: it neither checks the remains nor adds to the tally. The
// child's id is kept, because second_kill() may find a lock of this first child.
bool Matrix::killed_unlocked(const crash::Arm& arm, const std::string& where) {
  rig_.restore();
  stale_locks_.clear();
  auto out = spawner_.run(arm, kOperate);
  EXPECT_TRUE(out.killed) << where << ": not killed (answer " << out.answer << ", status " << out.status << ")";
  unlocked_pid_ = out.killed ? out.pid : 0;
  if (out.killed) clear_locks(where, out.pid);
  return out.killed;
}

// Recovery is a plain get in a new, unarmed child. It must finish with "ok" before the state is
// judged.
bool Matrix::recover(const std::string& where) {
  auto out = spawner_.run({}, kGet);
  EXPECT_TRUE(out.finished) << where << ": the recovery child crashed (status " << out.status << ")";
  EXPECT_EQ(out.answer, "ok") << where << ": recovery";
  return check_recovered(where + ", recovered");
}

// Kills the operation at n, then kills its recovery at each chosen hit. A first pass traces a
// whole recovery to learn how many hits it has; pick then receives the hit and that count and may
// skip some.
void Matrix::kill_recovery(std::uint64_t n, const std::function<bool(std::uint64_t, std::uint64_t)>& pick) {
  const std::string where = rig_.label() + " kill at " + std::to_string(n) + " (" + trace_.at(n - 1) + ")";
  crash::Arm first;
  first.kill_at = n;
  if (!killed_unlocked(first, where)) return;
  crash::Arm traced;
  traced.trace = true;
  auto rec = spawner_.run(traced, kGet);
  ASSERT_TRUE(rec.finished && rec.answer == "ok") << where << ": recovery answered " << rec.answer;
  const std::uint64_t count = rec.trace.size();
  const Kills two(kills_);
  for (std::uint64_t m = 1; m <= count; ++m) {
    if (!pick(m, count)) continue;
    const std::string at = where + ", recovery killed at " + std::to_string(m) + " (" + rec.trace[m - 1] + ")";
    // The recovery changes the state it works on, so the tree is restored and the first kill
    // repeated for each m.
    if (!killed_unlocked(first, at)) return;
    crash::Arm second;
    second.kill_at = m;
    if (!second_kill(second, kGet, at)) return;
  }
}

// Kills a child in the state the caller has prepared, then checks the remains and a full recovery.
// unlocked_pid_ must already hold the first child's id, or 0. False tells the caller's loop to
// stop.
bool Matrix::second_kill(const crash::Arm& arm, std::size_t body, const std::string& at) {
  auto k = spawner_.run(arm, body);
  EXPECT_TRUE(k.killed) << at << ": not killed (answer " << k.answer << ")";
  if (!k.killed) return false;
  ++tally_.runs;
  ++tally_.two_level;
  check_killed(at);
  clear_locks(at, k.pid, unlocked_pid_);
  recover(at);
  return !::testing::Test::HasFailure();
}

// Makes hit n fail with the given error, checks the answer, then repeats the run with a kill at
// later hits. This reaches the code that runs after an error, which the golden trace does not
// contain.
void Matrix::fail_then_kill(std::uint64_t n, int err, const std::function<bool(std::uint64_t, std::uint64_t)>& pick) {
  const std::string where = rig_.label() + " fail at " + std::to_string(n) + " (" + trace_.at(n - 1) + ")";
  crash::Arm failing;
  failing.fail_at = n;
  failing.fail_errno = err;
  failing.trace = true;
  rig_.restore();
  stale_locks_.clear();
  auto out = spawner_.run(failing, kOperate);
  ASSERT_TRUE(out.finished) << where << ": crashed (status " << out.status << ")";
  check_answer(where, out.answer);
  // This answer leaves a pending entry behind, which the next get has to settle.
  if (out.answer == "PARTIAL_WRITE") recover(where);
  failing.trace = false;
  const Kills two(kills_);
  // With 30 hits and a failure at 12 there are 18 later ones, so r runs from 1 to 18 and the kills
  // fall on 13 to 30. If nothing follows the failure the count is 0; the comparison keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t count = out.trace.size() > n ? out.trace.size() - n : 0;
  for (std::uint64_t r = 1; r <= count; ++r) {
    if (!pick(r, count)) continue;
    const std::string at = where + ", killed at " + std::to_string(n + r) + " (" + out.trace[n + r - 1] + ")";
    rig_.restore();
    stale_locks_.clear();
    // Only one child dies in each round, so no lock of an earlier one may be accepted.
    unlocked_pid_ = 0;
    // The kill is added to the same failure, so the child takes the same path up to the hit where
    // it dies.
    crash::Arm arm = failing;
    arm.kill_at = n + r;
    if (!second_kill(arm, kOperate, at)) return;
  }
}

// ---------------------------------------------------------------------------
// The rig's own parts

namespace {

TEST(CrashRig, ChildReportsAnswerAndTraceOrDiesAtTheArmedHit) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  auto body = [] {
    for (int i = 0; i < 3; ++i) (void)FAULT_POINT("test.step");
    return std::string("done");
  };
  crash::Arm traced;
  traced.trace = true;
  auto all = crash::run(traced, body);
  ASSERT_TRUE(all.finished);
  EXPECT_EQ(all.answer, "done");
  EXPECT_EQ(all.trace, (std::vector<std::string>{"test.step", "test.step", "test.step"}));
  crash::Arm kill;
  // The second of three hits ends the child, so it gives no answer.
  kill.kill_at = 2;
  auto killed = crash::run(kill, body);
  EXPECT_TRUE(killed.killed);
  EXPECT_FALSE(killed.finished);
  crash::Arm fail;
  fail.fail_at = 3;
  fail.fail_errno = EIO;
  auto failed = crash::run(fail, [] {
    int got = 0;
    // got keeps the value of the last hit, so the answer shows that the third one returned the
    // armed error.
    for (int i = 0; i < 3; ++i) got = FAULT_POINT("test.step");
    return std::to_string(got);
  });
  EXPECT_EQ(failed.answer, std::to_string(EIO));
}

TEST(CrashRig, SpawnerRunsEachBodyInAFreshChild) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  int calls = 0;  // the helper's copy: every child starts from zero
  crash::Spawner spawner({[&] { return std::to_string(++calls) + ":" + std::to_string(FAULT_POINT("test.step")); },
                          [] { return std::to_string(::getpid()); }});
  crash::Arm fail;
  fail.fail_at = 1;
  fail.fail_errno = EIO;
  fail.trace = true;
  // Both rounds must answer with a count of 1. If the children shared the counter, the second
  // would answer 2.
  for (int i = 0; i < 2; ++i) {
    auto out = spawner.run(fail, 0);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.answer, "1:" + std::to_string(EIO));
    EXPECT_EQ(out.trace, std::vector<std::string>{"test.step"});
  }
  crash::Arm kill;
  kill.kill_at = 1;
  auto killed = spawner.run(kill, 0);
  EXPECT_TRUE(killed.killed);
  EXPECT_GT(killed.pid, 0);
  auto pid = spawner.run({}, 1);
  // The body reports its own process id, which proves that the pid given to the lock checks is
  // that of the child which ran it.
  EXPECT_EQ(pid.answer, std::to_string(pid.pid));
  // The counter was captured by reference, yet the increments happened in other processes and this
  // copy stays at 0.
  EXPECT_EQ(calls, 0);
}

TEST(CrashRig, KeychainFileIsSharedWithTheChildAndSurvivesItsKill) {
  ortavi_platform_testing::TempDir tmp;
  ortavi_platform_testing::FileKeychain kc(tmp.path() / "keychain");
  ASSERT_TRUE(kc.set("svc", "a", "one").ok());
  // The child ends itself with SIGKILL, which runs no destructors or exit handlers. What the
  // parent finds afterwards must have reached the file during the calls themselves.
  auto out = crash::run({}, [&] {
    ortavi_platform_testing::FileKeychain child(tmp.path() / "keychain");
    (void)child.set("svc", "b", std::string("two\0bytes\n", 10));
    (void)child.remove("svc", "a");
    ::kill(::getpid(), SIGKILL);
    return std::string();
  });
  EXPECT_TRUE(out.killed);
  EXPECT_FALSE(kc.get("svc", "a").ok());
  auto b = kc.get("svc", "b");
  ASSERT_TRUE(b.ok());
  // The value is 10 bytes long with a zero byte in the middle and a newline at the end, so storage
  // that cut at either would lose part of it.
  EXPECT_EQ(b->view(), std::string_view("two\0bytes\n", 10));
  EXPECT_TRUE(ortavi_platform::keychain::is_not_found(kc.remove("svc", "a").failure()));
}

TEST(CrashRig, TreeComesBackWithModesAndTimes) {
  ortavi_platform_testing::TempDir tmp;
  const fs::path a = tmp.path() / "a";
  ortavi_platform_testing::write_file(a / "d" / "f", "bytes");
  ::chmod((a / "d" / "f").c_str(), 0640);
  // The first entry is the access time and the second the modification time. The odd nanoseconds
  // would show a copy that keeps whole seconds only.
  const timespec old[2] = {{1000, 5}, {2000, 7}};
  ::utimensat(AT_FDCWD, (a / "d" / "f").c_str(), old, 0);
  ASSERT_EQ(crash::copy_tree(a, tmp.path() / "b"), "");
  // One file is changed and one added, so the restore has to put back old contents and also remove
  // what the saved tree does not have.
  ortavi_platform_testing::write_file(tmp.path() / "b" / "d" / "f", "changed");
  ortavi_platform_testing::write_file(tmp.path() / "b" / "extra", "x");
  ASSERT_EQ(crash::restore_tree(a, tmp.path() / "b"), "");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "b" / "d" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(read_text(tmp.path() / "b" / "d" / "f"), "bytes");
  EXPECT_FALSE(fs::exists(tmp.path() / "b" / "extra"));
}

}  // namespace
}  // namespace crash_test
