/*
 * Tests the move of old Codex sessions to one provider id, and the way back. Journal::prepare
 * plans from the threads table and the first line of each session file, backup copies the database
 * and the journal, apply(false) moves rows, headers and routes, and apply(true) undoes that.
 * CodexHome builds a real SQLite database with session files in a temp directory, and Snapshot
 * captures its state so a test can compare before with after. The fault tests first trace a run
 * that succeeds, then fail or kill a run on a matching home at each step in turn; they reset the
 * fault state around each armed run so that it cannot reach the next one.
 */
#include "ortavi_infrastructure/codex_sessions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform/uuid.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_infrastructure::codex_sessions {
namespace {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace sqlite = ortavi_platform::sqlite;
namespace fault = ortavi_platform::fault;
using ortavi_platform_testing::TempDir;

// These errors share one code and differ only in their message, so the message is what tells the
// cases apart in the tests below.
constexpr const char* kGeneral = "旧会话已被其他程序修改，切换未完成；已保留配置和会话恢复记录。";
constexpr const char* kUnsupported = "Codex 会话数据库版本尚不支持，未更改配置或历史。";
constexpr const char* kBusy = "Codex 正在写入会话，请稍后重试；原历史保留。";
constexpr const char* kBackupDir = "无法备份旧会话元数据，配置与历史未修改。";
constexpr const char* kIncomplete = "旧会话元数据不完整；原配置和历史未修改。";
constexpr const char* kNoRoom = "此旧会话的 provider 字段不能等长迁移；原历史与分页索引未修改。";

// Compared byte for byte with the text SQLite keeps in sqlite_master, so line breaks and blanks
// count. The trigger puts a routed thread back on its route when its provider changes to one of
// the listed ids or to the route's own source. With a route t1, corva, openai, a change to
// 'openai' becomes 'corva' again, while 'anthropic' stays. Its own UPDATE writes the route's
// provider, for which the WHEN clause is false, so it cannot set itself off again.
constexpr const char* kTriggerSql =
    "CREATE TRIGGER ortavi_session_route_update AFTER UPDATE OF model_provider ON threads\n"
    "WHEN EXISTS(SELECT 1 FROM ortavi_session_routes WHERE thread_id=NEW.id AND "
    "provider_id<>NEW.model_provider\n"
    " AND (NEW.model_provider IN ('openai','OpenAI','custom','corvana','corva') OR "
    "source_provider=NEW.model_provider))\n"
    "BEGIN UPDATE threads SET model_provider=(SELECT provider_id FROM ortavi_session_routes WHERE "
    "thread_id=NEW.id) WHERE id=NEW.id; END";

// Asks for the same code and for retryable each time; only the message is the caller's to choose.
void expect_error(const AppError& e, const char* message) {
  EXPECT_EQ(e.code, "CODEX_SESSION_SWITCH");
  EXPECT_EQ(e.message, message);
  EXPECT_TRUE(e.retryable);
}

// A header as Codex writes it.
std::string header_line(std::string_view id, std::string_view provider) {
  // The provider goes through json::write and so arrives quoted and escaped; the id is pasted in
  // as it is and must need no escaping. The closing line feed is part of the header, as it is in
  // what read_header returns.
  return std::string(R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")") +
         std::string(id) +
         R"(","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/work/app","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":null,"source":"cli","model_provider":)" +
         json::write(json::Value(std::string(provider))) + R"(,"git":{"branch":"main"}}})" + "\n";
}

// Two more lines that follow a header. Tests compare a moved file with new header plus kBody,
// which shows that nothing after the first line shifted or changed.
constexpr const char* kBody =
    R"({"timestamp":"2026-01-05T10:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})"
    "\n"
    R"({"timestamp":"2026-01-05T10:00:02.000Z","type":"event_msg","payload":{"type":"token_count"}})"
    "\n";

// A session file's bytes and modification time. The access time is left out:
// any read moves it (relatime moves it whenever it is older than the change
// time), so it is checked only right around write_header.
struct FileState {
  std::string bytes;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileState&) const = default;
};

// Equality covers all four parts, so "untouched" includes the schema and the files' modification
// times. An empty `routes` can mean no table or a table without rows; `schema` tells the two
// apart.
struct Snapshot {
  std::vector<std::string> rows;    // threads
  std::vector<std::string> routes;  // ortavi_session_routes, when present
  std::vector<std::string> schema;  // sqlite_master
  std::map<std::string, FileState> files;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  for (const auto& r : s.rows) os << "row " << r << "\n";
  for (const auto& r : s.routes) os << "route " << r << "\n";
  for (const auto& r : s.schema) os << "schema " << r << "\n";
  // Only the first line of each file is printed, to keep a failure readable. In a file without a
  // line feed, find gives npos and the whole content is printed.
  for (const auto& [p, f] : s.files) {
    os << "file " << fs::path(p).filename().string() << " mtime " << f.mtime_sec << "." << f.mtime_nsec << " size "
       << f.bytes.size() << " " << f.bytes.substr(0, f.bytes.find('\n')) << "\n";
  }
  return os;
}

// Puts "|" after every column, so two columns read "t1|openai|". A statement that cannot be
// prepared yields one row holding the error in angle brackets, which shows up as a difference and
// not as an empty result. A value that is neither text nor integer prints as NULL.
std::vector<std::string> dump(sqlite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  if (!st) return {"<" + st.error().detail + ">"};
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    std::string line;
    for (const auto& v : st->row().columns) {
      if (const auto* t = std::get_if<std::string>(&v))
        line += *t;
      else if (const auto* n = std::get_if<std::int64_t>(&v))
        line += std::to_string(*n);
      else
        line += "NULL";
      line += "|";
    }
    out.push_back(line);
  }
  return out;
}

// A Codex home: "state_5.sqlite" with a `threads` table and ".jsonl" session
// files whose times lie in the past.
class CodexHome {
 public:
  // `threads_table` replaces the whole CREATE TABLE statement, for tests of a schema that lacks
  // columns. `add` and `add_row` need id, rollout_path, source and model_provider, so they suit
  // the default table.
  explicit CodexHome(const char* threads_table = nullptr) {
    fs::create_directories(home_ / "sessions" / "2026" / "01" / "05");
    auto db = open();
    // The journal mode is kept in the database file, so later connections use WAL as well, and
    // -wal and -shm files can stand beside the database.
    EXPECT_TRUE(db.exec("PRAGMA journal_mode=WAL").ok());
    EXPECT_TRUE(db.exec(threads_table != nullptr
                            ? threads_table
                            : "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                              " created_at INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL,"
                              " model_provider TEXT NOT NULL, title TEXT NOT NULL DEFAULT '')")
                    .ok());
  }

  const fs::path& home() const { return home_; }
  fs::path db_path() const { return home_ / kDatabaseName; }

  // Opens with kCreate: this, or a helper built on it, would bring a new empty file into being
  // once the database has been removed. A test of its absence must look at the path alone.
  sqlite::Database open() const {
    auto db = sqlite::Database::open(db_path().string(), sqlite::kReadWrite | sqlite::kCreate);
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  void exec(const std::string& sql) const {
    auto db = open();
    auto st = db.exec(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().detail);
  }

  fs::path session(std::string_view id) const {
    return home_ / "sessions" / "2026" / "01" / "05" / ("rollout-" + std::string(id) + ".jsonl");
  }

  // A thread row and its session file.
  fs::path add(const std::string& id, const std::string& provider, const std::string& source = "cli",
               const std::optional<std::string>& header = std::nullopt) {
    // A given header replaces the generated one, so the row and the file can name different ids or
    // providers. kBody follows either way.
    fs::path file = session(id);
    write_session(file, header.value_or(header_line(id, provider)) + kBody);
    add_row(id, file.string(), provider, source);
    return file;
  }
  void add_row(const std::string& id, const std::string& rollout, const std::string& provider,
               const std::string& source = "cli") const {
    // Writes a row only. The rollout path is taken as text and need not exist, which lets tests
    // name a missing file, a link or a directory.
    auto db = open();
    EXPECT_TRUE(db.run("INSERT INTO threads(id,rollout_path,source,model_provider) VALUES(?,?,?,?)",
                       {id, rollout, source, provider})
                    .ok());
  }
  // Replaces the whole file. Each call stamps it one second later than the call before,
  // 1700000500, then 1700000501, so a rewrite shows in a Snapshot even when the bytes are the
  // same. The file must be closed before its times are set: the buffered write at fclose would
  // move them again.
  void write_session(const fs::path& file, const std::string& bytes) {
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    // Distinct times in the past, with nanoseconds.
    const std::array<timespec, 2> t = {timespec{1700000000 + stamp_, 123456789},
                                       timespec{1700000500 + stamp_, 987654321}};
    ++stamp_;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t.data(), 0), 0);
  }

  Snapshot snapshot() const {
    Snapshot s;
    auto db = open();
    s.rows = dump(db, "SELECT id,rollout_path,source,model_provider,title FROM threads ORDER BY id");
    s.schema = dump(db, "SELECT type,name,sql FROM sqlite_master ORDER BY name");
    // The routes table is absent before the first apply and after a full undo. Selecting from it
    // then would add an error row to the snapshot, so its presence is looked up first.
    const auto has = dump(db, "SELECT 1 FROM sqlite_master WHERE name='ortavi_session_routes'");
    if (!has.empty()) {
      s.routes = dump(db, "SELECT * FROM ortavi_session_routes ORDER BY thread_id");
    }
    // Only the sessions folder is walked; the database with its companion files and the backup
    // folder stay out of the comparison.
    for (const auto& e : fs::recursive_directory_iterator(home_ / "sessions")) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      s.files[e.path().string()] = FileState{TempDir::read(e.path()), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return s;
  }

  std::string provider_of(const std::string& id) const {
    auto db = open();
    auto row = db.query_row("SELECT model_provider FROM threads WHERE id=?", {id});
    if (!row || !row->has_value()) return "<none>";
    return (*row)->text(0).value_or("<null>");
  }
  // True when either the table or the trigger is there. A false answer therefore proves both gone,
  // while a true one does not prove both present.
  bool routes_exist() const {
    auto db = open();
    return !dump(db,
                 "SELECT name FROM sqlite_master WHERE name IN "
                 "('ortavi_session_routes','ortavi_session_route_update')")
                .empty();
  }
  std::string trigger_sql() const {
    auto db = open();
    auto row =
        db.query_row("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='ortavi_session_route_update'");
    if (!row || !row->has_value()) return "";
    return (*row)->text(0).value_or("");
  }

 private:
  TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ has to come first. The home
  // lies one level below the temp directory, which leaves room beside it for files that are
  // outside the home.
  fs::path home_ = tmp_.path() / "codex";
  int stamp_ = 0;
};

// `current` is the provider id that Codex's configuration names. After recording a failure this
// returns an empty Journal, so the calling test goes on without reaching into an empty optional.
Journal plan(const CodexHome& h, std::string_view current = "corva") {
  auto j = Journal::prepare(h.home(), current);
  EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().message);
  if (!j.ok() || !j->has_value()) {
    ADD_FAILURE() << "no journal";
    return {};
  }
  return **j;
}

// A home with three managed threads, one foreign and one of another source.
void populate(CodexHome& h) {
  // Row and header agree in each of these. A plan for "corva" takes t1, t2 and t3, so the sources
  // cli, vscode and unknown are accepted, and the ids openai, OpenAI and custom are all managed.
  // Tests built on this home count on three changes and three bindings.
  h.add("t1", "openai");
  h.add("t2", "OpenAI", "vscode");
  h.add("t3", "custom", "unknown");
  h.add("t4", "anthropic");       // foreign, unrouted: left alone
  h.add("t5", "openai", "exec");  // another source: left alone
}

// ---- planning --------------------------------------------------------------

TEST(CodexSessions, NoDatabaseNoJournalAndIdleJournalsTouchNothing) {
  TempDir tmp;
  auto none = Journal::prepare(tmp.path(), "corva");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Journal idle;
  // managed_threads is only a count: a journal without changes and bindings is idle even when it
  // says 3.
  idle.home = tmp.path();
  idle.managed_threads = 3;
  EXPECT_TRUE(idle.idle());
  EXPECT_TRUE(idle.backup().ok());
  EXPECT_TRUE(idle.apply(false).ok());
  EXPECT_TRUE(idle.apply(true).ok());
  // No database exists here, so an idle journal that opened or created one, or made a backup
  // folder, would show as an entry.
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  CodexHome h;  // a database without threads still gives a journal
  const Journal empty = plan(h);
  EXPECT_EQ(empty.managed_threads, 0u);
  EXPECT_TRUE(empty.idle());
  EXPECT_EQ(empty.provider, "corva");
  // The plan stores the resolved home, so the expected path has to be made canonical as well.
  EXPECT_EQ(empty.home, fs::canonical(h.home()));
}

TEST(CodexSessions, DatabaseWithoutTheColumnsIsUnsupported) {
  // The first four tables lack id, rollout_path, model_provider and source, in that order; the
  // last database has no threads table at all.
  const char* tables[] = {
      "CREATE TABLE threads(rollout_path TEXT, model_provider TEXT, source TEXT)",
      "CREATE TABLE threads(id TEXT, model_provider TEXT, source TEXT)",
      "CREATE TABLE threads(id TEXT, rollout_path TEXT, source TEXT)",
      "CREATE TABLE threads(id TEXT, rollout_path TEXT, model_provider TEXT)",
      "CREATE TABLE other(id TEXT)",
  };
  for (const char* t : tables) {
    SCOPED_TRACE(t);
    CodexHome h(t);
    auto j = Journal::prepare(h.home(), "corva");
    ASSERT_FALSE(j.ok());
    expect_error(j.error(), kUnsupported);
  }
}

TEST(CodexSessions, PlanPicksManagedThreadsInQueryOrder) {
  CodexHome h;
  populate(h);
  h.add("t6", "myprov");                                // the provider Codex's configuration names
  h.add_row("t7", h.session("t7").string(), "openai");  // session file missing: skipped
  const Snapshot before = h.snapshot();

  const Journal j = plan(h, "myprov");
  EXPECT_EQ(h.snapshot(), before);  // planning only reads
  EXPECT_EQ(j.provider, "corva");
  // t1, t2, t3 and t6. The missing t7 is not counted, and t6 is in only because "myprov" is passed
  // as the current id.
  EXPECT_EQ(j.managed_threads, 4u);
  EXPECT_EQ(j.bindings, (std::vector<std::string>{"t1", "t2", "t3", "t6"}));
  // The old ids keep their exact spelling, "OpenAI" included, because the undo has to write them
  // back unchanged.
  EXPECT_EQ(j.binding_sources, (std::map<std::string, std::string>{
                                   {"t1", "openai"}, {"t2", "OpenAI"}, {"t3", "custom"}, {"t6", "myprov"}}));
  EXPECT_TRUE(j.previous_bindings.empty());
  ASSERT_EQ(j.changes.size(), 4u);
  const Change& c = j.changes[0];
  EXPECT_EQ(c.id, "t1");
  EXPECT_EQ(c.path, h.session("t1"));
  EXPECT_EQ(c.provider_before, "openai");
  EXPECT_EQ(c.header_before, header_line("t1", "openai"));
  // With its quotes "openai" takes 8 bytes and "corva" 7, so one blank follows the closing quote.
  // The equal length is what allows the header to be overwritten in place without moving the lines
  // after it.
  std::string after = header_line("t1", "openai");
  after.replace(after.find("\"openai\""), 8, "\"corva\" ");
  EXPECT_EQ(c.header_after, after);
  EXPECT_EQ(j.changes[3].id, "t6");
  std::string t6 = header_line("t6", "myprov");
  t6.replace(t6.find("\"myprov\""), 8, "\"corva\" ");
  EXPECT_EQ(j.changes[3].header_after, t6);
}

TEST(CodexSessions, ShortProvidersTakeTheOneLetterForm) {
  struct Case {
    std::string header_provider;  // also what Codex's configuration names
    std::string current;
    std::string provider;
    std::string replaced;  // the header's value and blanks after the rewrite
  };
  // The new value with its quotes has to fit where the old one stood. "abc" takes 5 bytes and
  // "corva" needs 7, so the plan falls back to "c", 3 bytes and 2 blanks. "abcde" takes exactly 7,
  // and "corva" fits with no blank. A current id of "c" keeps "c" even where "corva" would fit.
  const std::vector<Case> cases = {
      {"abc", "abc", "c", R"("c"  )"},
      {"a", "a", "c", R"("c")"},
      {"abcd", "abcd", "c", R"("c"   )"},
      {"abcde", "abcde", "corva", R"("corva")"},
      {"openai", "c", "c", R"("c"     )"},
      {"openai", "corva", "corva", R"("corva" )"},
      {"openai", "openai", "corva", R"("corva" )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_provider + " / " + c.current);
    CodexHome h;
    // The row says openai in every case, so a change to the one-letter form can come only from the
    // header's own value or from the current id.
    h.add("t1", "openai", "cli", header_line("t1", c.header_provider));
    h.add("t2", "openai");
    const Journal j = plan(h, c.current);
    EXPECT_EQ(j.provider, c.provider);
    ASSERT_EQ(j.changes.size(), 2u);
    // Every header uses the final provider, the one planned first too.
    const std::string& after = j.changes[0].header_after;
    EXPECT_EQ(after.size(), j.changes[0].header_before.size());
    // The comma that follows in the header pins the number of blanks: one too many or too few and
    // the text is not found.
    EXPECT_NE(after.find(std::string(R"("model_provider":)") + c.replaced + ","), std::string::npos) << after;
    EXPECT_NE(j.changes[1].header_after.find("\"model_provider\":\"" + c.provider + "\""), std::string::npos);
  }
}

TEST(CodexSessions, RoutesDecideProviderAndPreviousBindings) {
  CodexHome h;
  h.add("t1", "openai");
  h.add("t2", "corva");
  h.add("t3", "c");
  h.exec(
      "CREATE TABLE ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT NOT NULL,"
      "source_provider TEXT NOT NULL DEFAULT '');"
      "INSERT INTO ortavi_session_routes VALUES('t2','corva','openai'),('t3','c','openai');");
  const Journal j = plan(h);
  // One route on "c" moves the whole plan to "c", although the current id is corva. t1 has no
  // route yet and becomes a new binding. t2 is routed to corva, so its old route goes into
  // previous_bindings for the undo. t3 is already where it should be and needs neither.
  EXPECT_EQ(j.provider, "c");
  EXPECT_EQ(j.managed_threads, 3u);
  EXPECT_EQ(j.bindings, std::vector<std::string>{"t1"});
  EXPECT_EQ(j.previous_bindings, (std::map<std::string, std::string>{{"t2", "corva"}}));
  ASSERT_EQ(j.changes.size(), 2u);  // t3 is already there
  EXPECT_EQ(j.changes[0].id, "t1");
  EXPECT_EQ(j.changes[1].id, "t2");
  EXPECT_EQ(j.changes[1].provider_before, "corva");
}

TEST(CodexSessions, UnsafeThreadsFailThePlan) {
  struct Case {
    const char* what;
    std::function<void(CodexHome&)> setup;
  };
  // Each setup makes the thread t1 unfit in one way, through its path, its route or its header.
  const std::vector<Case> cases = {
      {"symbolic link",
       [](CodexHome& h) {
         const fs::path target = h.add("t9", "anthropic");
         fs::create_symlink(target, h.session("t1"));
         h.add_row("t1", h.session("t1").string(), "openai");
       }},
      {"outside the home",
       [](CodexHome& h) {
         const fs::path outside = h.home().parent_path() / "elsewhere.jsonl";
         // The header is a good one for t1, so only the place of the file can refuse it.
         h.write_session(outside, header_line("t1", "openai"));
         h.add_row("t1", outside.string(), "openai");
       }},
      {"through a linked directory",
       [](CodexHome& h) {
         fs::create_directories(h.home().parent_path() / "out");
         h.write_session(h.home().parent_path() / "out" / "s.jsonl", header_line("t1", "openai"));
         // As text the path lies below the home, but the link leads out of it. Comparing path
         // prefixes would accept this file.
         fs::create_directory_symlink(h.home().parent_path() / "out", h.home() / "linked");
         h.add_row("t1", (h.home() / "linked" / "s.jsonl").string(), "openai");
       }},
      {"directory",
       [](CodexHome& h) {
         fs::create_directories(h.session("t1"));
         h.add_row("t1", h.session("t1").string(), "openai");
       }},
      {"foreign route",
       [](CodexHome& h) {
         h.add("t1", "openai");
         // This table has no source_provider column, the older form, so the route has to be read
         // without it.
         h.exec(
             "CREATE TABLE ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT);"
             "INSERT INTO ortavi_session_routes VALUES('t1','someone');");
       }},
      {"header of another thread", [](CodexHome& h) { h.add("t1", "openai", "cli", header_line("t2", "openai")); }},
      {"header provider foreign", [](CodexHome& h) { h.add("t1", "openai", "cli", header_line("t1", "anthropic")); }},
      {"header provider empty", [](CodexHome& h) { h.add("t1", "openai", "cli", header_line("t1", "")); }},
      {"header provider not a string",
       [](CodexHome& h) {
         std::string hl = header_line("t1", "openai");
         hl.replace(hl.find("\"openai\""), 8, "7");
         h.add("t1", "openai", "cli", hl);
       }},
      {"key twice",
       [](CodexHome& h) {
         std::string hl = header_line("t1", "openai");
         // The second "model_provider" lies inside the nested git object. That is legal JSON, yet
         // a header whose text holds the name twice is refused, since it would leave open which
         // one to rewrite.
         hl.replace(hl.find("\"branch\""), 8, "\"model_provider\"");
         h.add("t1", "openai", "cli", hl);
       }},
      {"escaped value",
       [](CodexHome& h) {
         std::string hl = header_line("t1", "openai");
         // The value decodes to openai, but it is spelled with an escape it does not need, and
         // such a spelling is refused.
         hl.replace(hl.find("\"openai\""), 8, "\"open\\u0061i\"");
         h.add("t1", "openai", "cli", hl);
       }},
      {"not JSON", [](CodexHome& h) { h.add("t1", "openai", "cli", std::string("{\"type\":\n")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodexHome h;
    // A good thread comes with each bad one: a single bad thread fails the whole plan and is not
    // just left out.
    h.add("t0", "openai");
    c.setup(h);
    auto j = Journal::prepare(h.home(), "corva");
    ASSERT_FALSE(j.ok());
    expect_error(j.error(), kGeneral);
  }
}

TEST(CodexSessions, IncompleteHeaderFailsThePlan) {
  // Neither content has a line feed, so neither holds a whole first line. The second is valid JSON
  // and is refused all the same.
  for (const std::string& content : {std::string(), std::string("{\"type\":\"session_meta\"}")}) {
    CodexHome h;
    h.add("t1", "openai", "cli", content);
    // The body lines would end the first line: write the file alone.
    h.write_session(h.session("t1"), content);
    auto j = Journal::prepare(h.home(), "corva");
    ASSERT_FALSE(j.ok());
    expect_error(j.error(), kIncomplete);
  }
}

// ---- headers -------------------------------------------------------------------

TEST(CodexSessions, ReadHeaderLimits) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::optional<std::string> header;  // nullopt: incomplete
  };
  // With its line feed this makes exactly kMaxHeaderBytes, the longest header accepted. One more
  // byte is refused, even though the line does end.
  const std::string big(kMaxHeaderBytes - 1, 'x');
  // 8191 and 8192 letters put the line feed at the very end of the first 8 KiB and right after it,
  // where a reader working in blocks of that size would most easily lose it; 9000 puts it well
  // inside the second block.
  const std::vector<Case> cases = {
      {"a\nb\n", "a\n"},
      {"\n", "\n"},
      {"", std::nullopt},
      {"no line feed", std::nullopt},
      {std::string(9000, 'y') + "\nrest", std::string(9000, 'y') + "\n"},
      {std::string(8191, 'z') + "\n", std::string(8191, 'z') + "\n"},
      {std::string(8192, 'z') + "\n", std::string(8192, 'z') + "\n"},
      {big + "\n" + "tail", big + "\n"},
      {big + "x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    const fs::path p = tmp.write("s.jsonl", c.content);
    auto h = read_header(p);
    if (c.header) {
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(*h, *c.header);
    } else {
      ASSERT_FALSE(h.ok());
      expect_error(h.error(), kIncomplete);
    }
  }
  auto missing = read_header(tmp / "missing.jsonl");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened is a different error from one whose first line does not end.
  expect_error(missing.error(), kGeneral);
}

TEST(CodexSessions, PatchHeaderRewritesAtEqualLength) {
  struct Case {
    std::string header;
    std::string provider;
    std::string expected;  // empty: the error message below
    const char* error = nullptr;
  };
  // Left open on purpose: each case that uses it closes both the payload and the outer object.
  const std::string meta = R"({"type":"session_meta","payload":{"id":"t1",)";
  // The value and the blanks after it form one field that keeps its width. `"openai"` and 3 blanks
  // are 11 bytes, which become `"c"` and 8 blanks. `"ab"` and 2 blanks are 6 bytes, too few for
  // the 7 of `"corva"`; a third blank makes it fit. The name must stand once in the text and
  // directly in the payload of a session_meta line. 1e400 exceeds the range of a double, so that
  // header is refused as a whole, while 1e5 passes.
  const std::vector<Case> cases = {
      {meta + R"("model_provider":"openai"}})"
              "\n",
       "corva",
       meta + R"("model_provider":"corva" }})"
              "\n"},
      {meta + R"("model_provider" :	"openai"   ,"x":1}})"
              "\n",
       "c",
       meta + R"("model_provider" :	"c"        ,"x":1}})"
              "\n"},
      {meta + R"("model_provider":"corva"}})"
              "\n",
       "corva",
       meta + R"("model_provider":"corva"}})"
              "\n"},
      {meta + R"("model_provider":"ab"  }})"
              "\n",
       "corva", "", kNoRoom},
      {meta + R"("model_provider":"ab"   }})"
              "\n",
       "corva",
       meta + R"("model_provider":"corva"}})"
              "\n"},
      {meta + R"("model_provider":"a\"b"}})"
              "\n",
       "c",
       meta + R"("model_provider":"c"   }})"
              "\n"},
      {meta + R"("model_provider":"a\/b"}})"
              "\n",
       "c", "", kGeneral},  // "/" needs no escape
      {meta + R"("model_provider":"x","model_provider":"y"}})"
              "\n",
       "c", "", kGeneral},
      {R"({"type":"session_meta","model_provider":"openai","payload":{"id":"t1"}})"
       "\n",
       "c", "", kGeneral},
      {R"({"type":"other","payload":{"id":"t1","model_provider":"openai"}})"
       "\n",
       "c", "", kGeneral},
      {R"({"type":"session_meta","payload":{"id":"t2","model_provider":"openai"}})"
       "\n",
       "c", "", kGeneral},
      {R"({"type":"session_meta","payload":{"id":"t1","model_provider":null}})"
       "\n",
       "c", "", kGeneral},
      {R"({"type":"session_meta","payload":{"id":"t1","model_provider":"openai"}} x)"
       "\n",
       "c", "", kGeneral},
      // Numbers, nested brackets inside strings, a name written with escapes.
      {meta + R"("n":1e400,"model_provider":"openai"}})"
              "\n",
       "c", "", kGeneral},
      {meta + R"("n":[1e5,{"a":"}]\"{"}],"model_provider":"openai"}})"
              "\n",
       "c",
       meta + R"("n":[1e5,{"a":"}]\"{"}],"model_provider":"c"     }})"
              "\n"},
      {meta + R"("s":"{\\","model_provider":"openai"}})"
              "\n",
       "c",
       meta + R"("s":"{\\","model_provider":"c"     }})"
              "\n"},
      {R"({"a":[{"payload":1}],"type":"session_meta","p\u0061yload":{"id":"t1","model_provider":"openai"}})"
       "\n",
       "c",
       R"({"a":[{"payload":1}],"type":"session_meta","p\u0061yload":{"id":"t1","model_provider":"c"     }})"
       "\n"},
      {R"({"type":"session_meta","payload":{"id":"t1","model\u005fprovider":"openai","git":{"model_provider":"openai"}}})"
       "\n",
       "c", "", kGeneral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The id is "t1" throughout, which is why the header of "t2" is refused.
    auto out = patch_header(c.header, "t1", c.provider);
    if (c.error == nullptr) {
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(*out, c.expected);
      EXPECT_EQ(out->size(), c.header.size());
    } else {
      ASSERT_FALSE(out.ok());
      expect_error(out.error(), c.error);
    }
  }
}

// Headers of many shapes (strings holding quotes, backslashes and brackets,
// nested containers, names written with escapes, blanks): a patched header
// reads as the header with only payload.model_provider changed; one whose
// text names "model_provider" twice is refused.
TEST(CodexSessions, PatchedHeadersReadAsBeforeButForTheProvider) {
  // The fixed seed produces the same headers on each run, so a round that fails can be looked at
  // again.
  std::mt19937 rng(20260105);
  const std::vector<std::string> blanks = {"", "", " ", "\t", "  \t "};
  auto blank = [&] { return blanks[rng() % blanks.size()]; };
  // Members of distinct names; the last names "payload" at the top level too.
  const std::vector<std::string> fillers = {R"("s":"a\"b")",
                                            R"("t":"}]\\")",
                                            R"("u":["{",{"payload":{"model_provider":1}}])",
                                            R"("v":{"w":[[],{}],"x":"\\\"["})",
                                            R"("n":-1.5e3)",
                                            R"("b":true,"z":null)",
                                            R"("\"payload\"":{})",
                                            R"("p\u0061yload":2)"};
  // Up to `most` distinct fillers, each after a comma.
  auto some = [&](std::size_t most, bool top) {
    // The last filler decodes to the name payload. Inside the payload object it is an ordinary
    // member, but at the top level it would be a second member of that name, so it is left out
    // there.
    std::vector<std::string> pool(fillers.begin(), fillers.end() - (top ? 1 : 0));
    std::shuffle(pool.begin(), pool.end(), rng);
    std::string out;
    // Takes 0 to `most` entries from the front of the shuffled pool, each once, so no name repeats
    // within one object.
    for (std::size_t k = rng() % (most + 1); k > 0; --k) out += "," + blank() + pool[k - 1];
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::string payload = "{" + blank() + R"("id":"t1")" + some(2, false) + "," + blank() +
                                R"("model_provider")" + blank() + ":" + blank() + R"("openai")" + blank() + "}";
    // Every seventh header spells the name with an escape, which a plain text search for "payload"
    // would miss.
    const std::string name = round % 7 == 0 ? R"("p\u0061yload")" : R"("payload")";
    const std::string header = "{" + blank() + R"("type")" + blank() + ":" + R"("session_meta")" + some(3, true) + "," +
                               blank() + name + blank() + ":" + blank() + payload + blank() + "}\n";
    const auto before = json::parse_strict(header);
    ASSERT_TRUE(before.ok()) << header;
    auto out = patch_header(header, "t1", "c");
    // Only the "u" filler writes the name with the value 1; the real field holds the string
    // openai.
    if (header.find(R"("model_provider":1)") != std::string::npos) {
      ASSERT_FALSE(out.ok()) << header;  // the name stands twice
      continue;
    }
    ASSERT_TRUE(out.ok()) << header;
    ASSERT_EQ(out->size(), header.size());
    auto after = json::parse_strict(*out);
    ASSERT_TRUE(after.ok()) << *out;
    EXPECT_EQ((*after)["payload"]["model_provider"], "c");
    (*after)["payload"]["model_provider"] = "openai";
    // The provider was put back in the parsed value, so any other difference the patch made would
    // show here.
    EXPECT_TRUE(json::equal(*after, *before)) << *out;
  }
}

// Follows links, like the snapshot does, and returns the same parts, so the two kinds of result
// can be compared.
FileState state_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return FileState{TempDir::read(p), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

TEST(CodexSessions, WriteHeaderInPlaceKeepsTimes) {
  CodexHome h;
  const fs::path file = h.add("t1", "openai");
  const std::string expected = header_line("t1", "openai");
  std::string replacement = expected;
  replacement.replace(replacement.find("\"openai\""), 8, "\"corva\" ");
  // An access time older than the change time: the read inside write_header
  // would move it.
  const std::array<timespec, 2> t = {timespec{1600000000, 111}, timespec{1600000100, 222}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t.data(), 0), 0);
  const struct stat st0 = stat_of(file);

  ASSERT_TRUE(write_header(file, expected, replacement).ok());
  // Taken before state_of reads the file below, since that read may move the access time.
  const struct stat st1 = stat_of(file);
  EXPECT_EQ(st1.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st1.st_atim.tv_nsec, 111);
  EXPECT_EQ(st1.st_mtim.tv_sec, 1600000100);
  EXPECT_EQ(st1.st_mtim.tv_nsec, 222);
  EXPECT_EQ(st1.st_ino, st0.st_ino);  // the same file, not a copy
  EXPECT_EQ(st1.st_size, st0.st_size);
  const FileState after = state_of(file);
  EXPECT_EQ(after.bytes, replacement + kBody);

  // A file that no longer begins with `expected` is left alone.
  auto stale = write_header(file, expected, replacement);
  // The arguments are the same as before, but the file now starts with `replacement`, so
  // `expected` no longer matches.
  ASSERT_FALSE(stale.ok());
  expect_error(stale.error(), kGeneral);
  EXPECT_EQ(state_of(file), after);
  // Here the expected header does match the file and only the lengths differ. Writing the longer
  // one in place would overwrite the first byte of the next line.
  auto unequal = write_header(file, replacement, replacement + " ");
  ASSERT_FALSE(unequal.ok());
  expect_error(unequal.error(), kGeneral);
  EXPECT_EQ(state_of(file), after);
  auto missing = write_header(h.home() / "none.jsonl", expected, replacement);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(h.home() / "none.jsonl"));
}

TEST(CodexSessions, FailedHeaderWriteIsRepaired) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  CodexHome h;
  const fs::path file = h.add("t1", "openai");
  const std::string expected = header_line("t1", "openai");
  std::string replacement = expected;
  replacement.replace(replacement.find("\"openai\""), 8, "\"corva\" ");
  // The first point fails the write of the new header, the second its flush. In either case the
  // caller gets an error and must find the old bytes in the file.
  for (const char* point : {"codex_sessions.header_write", "codex_sessions.header_sync"}) {
    SCOPED_TRACE(point);
    const FileState before = state_of(file);
    fault::reset();
    fault::only(point);
    fault::fail_at(1, EIO);
    auto st = write_header(file, expected, replacement);
    fault::reset();
    ASSERT_FALSE(st.ok());
    expect_error(st.error(), kGeneral);
    // Only the bytes are compared here; the modification time is left out.
    EXPECT_EQ(state_of(file).bytes, before.bytes);
  }
}

// ---- applying ----------------------------------------------------------------------

TEST(CodexSessions, ForwardThenReverseRestoresEverything) {
  CodexHome h;
  populate(h);
  const Snapshot before = h.snapshot();
  const Journal j = plan(h);
  // t4 and t5 are planned neither as changes nor as bindings, so the apply has to leave them as
  // they are.
  ASSERT_EQ(j.changes.size(), 3u);
  EXPECT_FALSE(h.routes_exist());

  ASSERT_TRUE(j.apply(false).ok());
  const Snapshot after = h.snapshot();
  EXPECT_EQ(h.provider_of("t1"), "corva");
  EXPECT_EQ(h.provider_of("t2"), "corva");
  EXPECT_EQ(h.provider_of("t3"), "corva");
  EXPECT_EQ(h.provider_of("t4"), "anthropic");
  EXPECT_EQ(h.provider_of("t5"), "openai");
  EXPECT_EQ(h.trigger_sql(), kTriggerSql);
  // The columns are thread, route and old provider. The old provider keeps its spelling, and the
  // trigger compares a row's new value with it.
  EXPECT_EQ(after.routes, (std::vector<std::string>{"t1|corva|openai|", "t2|corva|OpenAI|", "t3|corva|custom|"}));
  for (const Change& c : j.changes) {
    const FileState& b = before.files.at(c.path.string());
    const FileState& a = after.files.at(c.path.string());
    EXPECT_EQ(a.bytes, c.header_after + kBody);
    EXPECT_EQ(a.bytes.size(), b.bytes.size());
    // The new header is written without leaving a trace in the modification time.
    EXPECT_EQ(a.mtime_sec, b.mtime_sec);
    EXPECT_EQ(a.mtime_nsec, b.mtime_nsec);
  }
  EXPECT_EQ(after.files.at(h.session("t4").string()), before.files.at(h.session("t4").string()));

  // Codex switching a bound thread back to a generic id is held on the route.
  h.exec("UPDATE threads SET model_provider='openai' WHERE id='t1'");
  // 'openai' is one of the ids the trigger watches for, so the row is back on corva by the time it
  // is read.
  EXPECT_EQ(h.provider_of("t1"), "corva");
  h.exec("UPDATE threads SET model_provider='anthropic' WHERE id='t1'");
  // 'anthropic' is neither in the trigger's list nor the source of this route, so a deliberate
  // choice of another provider stands.
  EXPECT_EQ(h.provider_of("t1"), "anthropic");
  // A row left on 'anthropic' would match neither side of its planned change, and the next apply
  // would refuse it.
  h.exec("UPDATE threads SET model_provider='corva' WHERE id='t1'");

  ASSERT_TRUE(j.apply(false).ok());  // again: nothing changes
  EXPECT_EQ(h.snapshot(), after);

  ASSERT_TRUE(j.apply(true).ok());
  // Equality includes the schema, so the undo must also have dropped the routes table and the
  // trigger.
  EXPECT_EQ(h.snapshot(), before);
  EXPECT_FALSE(h.routes_exist());
  ASSERT_TRUE(j.apply(true).ok());  // again: nothing changes
  EXPECT_EQ(h.snapshot(), before);
}

TEST(CodexSessions, RoutesStayWhileOtherRoutesRemain) {
  CodexHome h;
  h.add("t1", "openai");
  const Journal first = plan(h);
  ASSERT_TRUE(first.apply(false).ok());
  h.add("t2", "openai");
  const Journal second = plan(h);
  // t1 has its route and its new header already, so the second plan consists of t2 alone.
  EXPECT_EQ(second.bindings, std::vector<std::string>{"t2"});
  EXPECT_EQ(second.changes.size(), 1u);
  ASSERT_TRUE(second.apply(false).ok());

  // Undoing the second switch takes away only the route it added. The table and the trigger must
  // outlive it, because t1 still depends on them; they go when the first switch is undone and no
  // route is left.
  ASSERT_TRUE(second.apply(true).ok());
  EXPECT_TRUE(h.routes_exist());
  EXPECT_EQ(h.trigger_sql(), kTriggerSql);
  EXPECT_EQ(h.provider_of("t2"), "openai");
  EXPECT_EQ(h.provider_of("t1"), "corva");
  ASSERT_TRUE(first.apply(true).ok());
  EXPECT_FALSE(h.routes_exist());
  EXPECT_EQ(h.provider_of("t1"), "openai");
}

TEST(CodexSessions, OldRoutesTableGainsItsSourceColumn) {
  CodexHome h;
  h.add("t1", "openai");
  h.add("t2", "corva");
  // The two-column form of the table. Applying adds source_provider, and rows from before get an
  // empty text there.
  h.exec(
      "CREATE TABLE ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT NOT NULL);"
      "INSERT INTO ortavi_session_routes VALUES('t2','corva');");
  const Journal j = plan(h);
  ASSERT_TRUE(j.apply(false).ok());
  const Snapshot s = h.snapshot();
  EXPECT_EQ(s.routes, (std::vector<std::string>{"t1|corva|openai|", "t2|corva||"}));
  ASSERT_TRUE(j.apply(true).ok());
  // The undo removes the route of t1 but not the added column: t2 still prints an empty third
  // value.
  EXPECT_EQ(h.snapshot().routes, std::vector<std::string>{"t2|corva||"});
  EXPECT_TRUE(h.routes_exist());
}

TEST(CodexSessions, ShortProviderMoveAndPreviousBindingUndo) {
  CodexHome h;
  // "abc" has no room for "corva", so the plan goes to "c". That also moves t2, which already had
  // a route to corva, and so needs its previous route remembered.
  h.add("t1", "abc", "cli", header_line("t1", "abc"));
  h.add("t2", "corva");
  h.exec(
      "CREATE TABLE ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT NOT NULL,"
      "source_provider TEXT NOT NULL DEFAULT '');"
      "INSERT INTO ortavi_session_routes VALUES('t2','corva','openai');");
  const Snapshot before = h.snapshot();
  const Journal j = plan(h, "abc");
  EXPECT_EQ(j.provider, "c");
  EXPECT_EQ(j.previous_bindings, (std::map<std::string, std::string>{{"t2", "corva"}}));
  ASSERT_TRUE(j.apply(false).ok());
  EXPECT_EQ(h.provider_of("t1"), "c");
  EXPECT_EQ(h.provider_of("t2"), "c");
  // The source of t2 stays openai through the move: only the provider of an existing route
  // changes, not where the thread came from.
  EXPECT_EQ(h.snapshot().routes, (std::vector<std::string>{"t1|c|abc|", "t2|c|openai|"}));
  ASSERT_TRUE(j.apply(true).ok());
  // Everything is back; the trigger stays because a route remains.
  Snapshot back = h.snapshot();
  EXPECT_EQ(back.rows, before.rows);
  EXPECT_EQ(back.routes, before.routes);
  EXPECT_EQ(back.files, before.files);
  // This home began with a routes table but no trigger, so the schemas differ after the undo and
  // are left out of the comparisons above.
  EXPECT_EQ(h.trigger_sql(), kTriggerSql);
}

TEST(CodexSessions, ChangedSincePlanningIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<void(CodexHome&)> change;
  };
  // Each case alters t2 or t3 after the plan was made. t1 still matches, so a refusal must not
  // leave it moved. In the header case "custom" is as long as the "OpenAI" it replaces, so only
  // the content gives the change away.
  const std::vector<Case> cases = {
      {"row provider", [](CodexHome& h) { h.exec("UPDATE threads SET model_provider='x' WHERE id='t2'"); }},
      {"row path", [](CodexHome& h) { h.exec("UPDATE threads SET rollout_path='/x' WHERE id='t2'"); }},
      {"row gone", [](CodexHome& h) { h.exec("DELETE FROM threads WHERE id='t2'"); }},
      {"header", [](CodexHome& h) { h.write_session(h.session("t2"), header_line("t2", "custom") + kBody); }},
      {"foreign route",
       [](CodexHome& h) {
         h.exec(
             "CREATE TABLE ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT NOT "
             "NULL,source_provider TEXT NOT NULL DEFAULT '');"
             "INSERT INTO ortavi_session_routes VALUES('t3','someone','');");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodexHome h;
    populate(h);
    const Journal j = plan(h);
    c.change(h);
    // The changed home is the state to keep: refusing must neither go on with the move nor repair
    // what another program did.
    const Snapshot changed = h.snapshot();
    auto st = j.apply(false);
    ASSERT_FALSE(st.ok());
    expect_error(st.error(), kGeneral);
    EXPECT_EQ(h.snapshot(), changed);
  }
}

TEST(CodexSessions, VanishedDatabaseIsAnErrorNotANewFile) {
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  // In WAL mode the database can have two companion files; all three go, so nothing of it is left.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(h.db_path().string() + suffix);
  auto st = j.apply(true);
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), kGeneral);
  // Asks the path and not the fixture, whose helpers would create the file by opening it.
  EXPECT_FALSE(fs::exists(h.db_path()));
}

// Every fault point of a forward apply, in turn: a failure there leaves the
// database and every header as before.
TEST(CodexSessions, FailureAnywhereInApplyLeavesEverythingAsBefore) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  for (bool reverse : {false, true}) {
    CodexHome probe_home;
    populate(probe_home);
    // A probe home finds out which fault points a successful apply passes, and in what order. The
    // homes used below are filled the same way, so point n there is the one named in the trace.
    const Journal probe = plan(probe_home);
    if (reverse) {
      ASSERT_TRUE(probe.apply(false).ok());
    }
    fault::reset();
    fault::set_trace(true);
    ASSERT_TRUE(probe.apply(reverse).ok());
    const std::vector<std::string> points = fault::trace();
    fault::reset();
    // Guards against a trace so short that the loop below would check next to nothing.
    ASSERT_GE(points.size(), 5u);

    for (std::size_t n = 1; n <= points.size(); ++n) {
      SCOPED_TRACE(std::string(reverse ? "reverse " : "forward ") + points[n - 1] + " #" + std::to_string(n));
      CodexHome h;
      populate(h);
      const Journal j = plan(h);
      if (reverse) {
        ASSERT_TRUE(j.apply(false).ok());
      }
      // In the reverse round this is the moved state: an undo that fails must leave the move
      // complete and not half taken back.
      const Snapshot before = h.snapshot();
      fault::reset();
      fault::fail_at(n, EIO);
      auto st = j.apply(reverse);
      // Disarmed before the undo below, which passes fault points of its own.
      fault::reset();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code, "CODEX_SESSION_SWITCH");
      EXPECT_EQ(h.snapshot(), before);
      // Undoing after the failure (as recovery does) reaches the start state.
      if (!reverse) {
        ASSERT_TRUE(j.apply(true).ok());
        EXPECT_EQ(h.snapshot(), before);
      }
    }
  }
}

// A process killed in the middle of a forward apply: the reverse apply of
// recovery brings everything back.
TEST(CodexSessions, CrashMidApplyIsUndoneByReverse) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  CodexHome probe_home;
  populate(probe_home);
  fault::reset();
  fault::set_trace(true);
  // Tracing starts before the plan, while the child below only applies. The count fits the child
  // as long as planning passes no fault point; otherwise the last rounds would end with status 0
  // and fail the test.
  ASSERT_TRUE(plan(probe_home).apply(false).ok());
  const std::size_t count = fault::trace().size();
  fault::reset();

  for (std::size_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    CodexHome h;
    populate(h);
    const Journal j = plan(h);
    const Snapshot before = h.snapshot();
    // The kill has to hit another process. The parent keeps its own copy of the journal and plays
    // the part of recovery.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fault::reset();
      fault::kill_at(n);
      (void)j.apply(false);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Either the signal itself or 137, which is 128 + 9, the usual status for SIGKILL. A status of
    // 0 would mean that point n was not reached.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 137));
    // The journal may meet rows and headers on either side of their change, depending on where the
    // child stopped, and the undo must cope with each mixture.
    ASSERT_TRUE(j.apply(true).ok());
    // Bytes and rows are back. A kill between a header's write and the
    // setting back of its times leaves the time of that write: the times are
    // set back only by the process that wrote it.
    const Snapshot back = h.snapshot();
    EXPECT_EQ(back.rows, before.rows);
    EXPECT_EQ(back.routes, before.routes);
    EXPECT_EQ(back.schema, before.schema);
    ASSERT_EQ(back.files.size(), before.files.size());
    for (const auto& [path, f] : before.files) EXPECT_EQ(back.files.at(path).bytes, f.bytes);
  }
}

TEST(CodexSessions, DatabaseHeldByCodexGivesTheBusyMessage) {
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  const Snapshot before = h.snapshot();
  // `ready` tells the parent that the child holds the lock; `release` lets the parent end the
  // wait. No byte is sent on the second pipe: closing its write end wakes the child's poll. For
  // that the child must close its own copy of that end, or it would wait the full 10 s.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto db = sqlite::Database::open(h.db_path().string(), sqlite::kReadWrite);
    // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would hold nothing until
    // the first write.
    if (!db || !db->exec("BEGIN IMMEDIATE").ok()) ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    // Held until the parent says so, at most 10 s.
    pollfd p{release[0], POLLIN, 0};
    ::poll(&p, 1, 10000);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // If the child fails to get the lock it exits, its end of the pipe closes, and this read returns
  // 0 instead of waiting. That works because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = j.apply(false, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), kBusy);
  // A little under the 300 ms allowed, to leave room for timer slack. It shows that apply waited
  // for the lock and did not give up at the first refusal.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(h.snapshot(), before);
  EXPECT_TRUE(j.apply(false).ok());  // once Codex lets go
}

// ---- backup -------------------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks away the file type and keeps only the permission bits, so the result compares directly
  // with 0700 or 0600.
  return st.st_mode & 07777;
}

TEST(CodexSessions, BackupCopiesDatabaseAndJournalOwnerOnly) {
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  // With a mask of 0 nothing is taken away from the modes asked for, so owner-only permissions
  // have to come from the backup code itself. The mask belongs to the whole process and is put
  // back before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto st = j.backup();
  auto second = j.backup();
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(second.ok());

  const fs::path root = h.home() / kBackupDirName;
  EXPECT_EQ(mode_of(root), 0700u);
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root)) dirs.push_back(e.path());
  // Two backups of one journal get a directory each; the second does not replace the first.
  ASSERT_EQ(dirs.size(), 2u);
  for (const fs::path& d : dirs) {
    // A UUID in text form: 32 hex digits and 4 hyphens. Parsing and printing it again shows that
    // the name is in the canonical spelling.
    EXPECT_EQ(d.filename().string().size(), 36u);
    EXPECT_EQ(d.filename().string(),
              ortavi_platform::uuid::to_string(*ortavi_platform::uuid::parse(d.filename().string())));
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(mode_of(d / "state.sqlite"), 0600u);
    auto copy = sqlite::Database::open((d / "state.sqlite").string(), sqlite::kReadOnly);
    ASSERT_TRUE(copy.ok());
    // The old provider ids are still there, as the backup was taken before anything was applied.
    EXPECT_EQ(dump(*copy, "SELECT id,model_provider FROM threads ORDER BY id"),
              (std::vector<std::string>{"t1|openai|", "t2|OpenAI|", "t3|custom|", "t4|anthropic|", "t5|openai|"}));
    const std::string meta = TempDir::read(d / "metadata.json");
    // The journal file is the compact form exactly, with no line feed added at the end.
    EXPECT_EQ(meta, json::write(*to_compact(j)));
    EXPECT_NE(meta.back(), '\n');
  }
}

TEST(CodexSessions, BackupDirectoryIsNeverWiderThanOwnerOnly) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  const mode_t old_mask = ::umask(0);
  fault::reset();
  // Makes the step that sets the mode fail. Whatever is left under the backup folder must already
  // be at 0700, so the narrow mode cannot depend on that step.
  fault::only("codex_sessions.backup_mode");
  fault::fail_at(1, EPERM);
  auto st = j.backup();
  fault::reset();
  ::umask(old_mask);
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), kGeneral);
  for (const auto& e : fs::recursive_directory_iterator(h.home() / kBackupDirName)) {
    EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
  }
}

// Killed at every step of a backup: the next start removes whatever temp
// file the stop left, and keeps the backups.
TEST(CodexSessions, ABackupCutShortLeavesNoTempFileAfterTheNextStart) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  CodexHome probe_home;
  populate(probe_home);
  fault::reset();
  fault::set_trace(true);
  ASSERT_TRUE(plan(probe_home).backup().ok());
  const std::size_t count = fault::trace().size();
  fault::reset();
  ASSERT_GT(count, 0u);
  const std::string prefix(ortavi_platform::files::kTempPrefix);
  // Lists each entry below `root` whose name begins with the temp prefix. An early kill can come
  // before the backup folder exists, and then the list is empty.
  auto temps_in = [&](const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  };
  // Counts the stops that did leave a temp file. Without at least one, the cleaning below would
  // have had nothing to do and the test would prove little.
  std::size_t cut_with_temp = 0;
  for (std::size_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    CodexHome h;
    populate(h);
    const Journal j = plan(h);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fault::reset();
      fault::kill_at(n);
      (void)j.backup();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 137));
    const fs::path root = h.home() / kBackupDirName;
    if (!temps_in(root).empty()) ++cut_with_temp;
    std::size_t dirs_before = 0;
    if (fs::exists(root)) dirs_before = static_cast<std::size_t>(std::distance(fs::directory_iterator(root), {}));
    // Runs in the parent, as a later start of the program would, and must cope with a home that
    // has no backup folder yet.
    remove_backup_leftovers(h.home());
    EXPECT_EQ(temps_in(root), std::vector<std::string>{});
    if (fs::exists(root)) {
      // Only temp files go. A directory from a backup that was cut short stays, so the number of
      // directories is the same.
      EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(root), {})), dirs_before);
    }
  }
  EXPECT_GT(cut_with_temp, 0u);  // some stop did leave one
  // A complete backup is left whole.
  CodexHome h;
  populate(h);
  ASSERT_TRUE(plan(h).backup().ok());
  remove_backup_leftovers(h.home());
  for (const auto& d : fs::directory_iterator(h.home() / kBackupDirName)) {
    EXPECT_TRUE(fs::exists(d.path() / "metadata.json"));
    EXPECT_TRUE(fs::exists(d.path() / "state.sqlite"));
  }
}

TEST(CodexSessions, BackupFailures) {
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  {  // the backup folder's place is taken by a file
    FILE* f = std::fopen((h.home() / kBackupDirName).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto st = j.backup();
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), kBackupDir);
  fs::remove(h.home() / kBackupDirName);

  Journal bad = j;
  // The byte 0xff cannot occur in UTF-8, and the journal file is JSON text, so this path cannot be
  // stored and the backup has to fail.
  bad.changes[0].path = std::string("/tmp/\xff.jsonl");
  auto not_utf8 = bad.backup();
  ASSERT_FALSE(not_utf8.ok());
  expect_error(not_utf8.error(), kGeneral);
}

// Every step of a backup failing in turn: none leaves a directory behind.
TEST(CodexSessions, FailedBackupLeavesNoDirectory) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  fault::reset();
  fault::set_trace(true);
  ASSERT_TRUE(j.back_up().ok());
  const std::vector<std::string> trace = fault::trace();
  fault::reset();
  // The same home is used for all rounds, so the backup of the probe run must go before a round
  // can expect an empty folder.
  fs::remove_all(h.home() / kBackupDirName);
  ASSERT_GE(trace.size(), 4u);
  for (std::uint64_t n = 1; n <= trace.size(); ++n) {
    SCOPED_TRACE(trace[n - 1]);
    fault::reset();
    fault::fail_at(n, EIO);
    auto b = j.back_up();
    fault::reset();
    if (b.ok()) {
      // A late flush that failed after its rename still keeps the backup.
      ASSERT_TRUE(b->has_value());
      // Cleared away for the same reason: the next round checks that the folder is empty.
      fs::remove_all((*b)->dir);
      continue;
    }
    const fs::path root = h.home() / kBackupDirName;
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root)) << "a backup directory stayed";
  }
}

// ---- compact form, journal file -------------------------------------------------------

// A journal in the compact form reads its headers back from the session
// files, whichever side of the move they are on.
TEST(CodexSessions, CompactFormReadsTheHeadersBackFromEitherSide) {
  CodexHome h;
  populate(h);
  const Snapshot start = h.snapshot();
  const Journal j = plan(h);
  ASSERT_EQ(j.changes.size(), 3u);
  auto compact = to_compact(j);
  ASSERT_TRUE(compact.ok()) << compact.error().message;
  const std::string text = json::write(*compact);
  // Every header contains session_meta, so finding the word anywhere would mean that a header was
  // stored in full.
  EXPECT_EQ(text.find("session_meta"), std::string::npos) << "a header was stored whole";
  // Both headers agree up to and including the opening quote, so the first difference is one byte
  // after it. From there 7 bytes differ, `openai"` against `corva"` and a blank, and then both go
  // on with the same comma. Only those bytes are kept, as hex.
  EXPECT_EQ((*compact)["changes"][0]["differ_at"], j.changes[0].header_before.find("\"openai\"") + 1);
  EXPECT_EQ((*compact)["changes"][0]["before"], "6f70656e616922");  // openai"
  EXPECT_EQ((*compact)["changes"][0]["after"], "636f7276612220");   // corva" and a blank

  auto before = from_json(*json::parse_strict(text));
  ASSERT_TRUE(before.ok()) << before.error().message;
  // The files still hold the old headers here; after the apply they hold the new ones. Both
  // readings must rebuild the same journal, with both headers whole.
  EXPECT_EQ(*before, j);
  ASSERT_TRUE(j.apply(false).ok());
  auto after = from_json(json::Record::parse(text));
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, j);
  // Undoes with the journal that was read back, not the planned one, which is how a later process
  // would do it.
  ASSERT_TRUE(after->apply(true).ok());
  EXPECT_EQ(h.snapshot(), start);
}

// A session file that holds neither side of its change, and every other
// form of a file that is not the planned one, refuses the whole journal.
TEST(CodexSessions, CompactFormRefusesAHeaderThatIsNeitherSide) {
  struct Case {
    const char* name;
    std::function<void(CodexHome&, const fs::path&)> edit;
  };
  // Edits the file in place, without CodexHome's past times. `from` must occur in the file, as a
  // position of npos would make replace throw.
  auto rewrite = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::string bytes = TempDir::read(file);
    bytes.replace(bytes.find(from), from.size(), to);
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // "qwerty" is as long as "openai", so neither the file size nor the text around the value gives
  // it away. 40 bytes end inside the first line. A change outside the provider counts too,
  // although the compact form does not store the header whole.
  const std::vector<Case> cases = {
      {"a byte outside the provider", [&](CodexHome&, const fs::path& f) { rewrite(f, "/work/app", "/work/apq"); }},
      {"a third provider of the same length",
       [&](CodexHome&, const fs::path& f) { rewrite(f, "\"openai\"", "\"qwerty\""); }},
      {"the file cut short", [&](CodexHome&, const fs::path& f) { fs::resize_file(f, 40); }},
      {"the file gone", [&](CodexHome&, const fs::path& f) { fs::remove(f); }},
      {"a link to a copy",
       [&](CodexHome& h, const fs::path& f) {
         // The bytes behind the link are the same as before, so it is being a link that refuses
         // the file.
         const fs::path copy = h.home() / "copy.jsonl";
         fs::copy_file(f, copy);
         fs::remove(f);
         fs::create_symlink(copy, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexHome h;
    populate(h);
    const Journal j = plan(h);
    const std::string text = json::write(*to_compact(j));
    // The same text is accepted before the edit, so the refusal below comes from the edit alone.
    ASSERT_TRUE(from_json(*json::parse_strict(text)).ok());
    c.edit(h, h.session("t1"));
    auto r = from_json(*json::parse_strict(text));
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), kGeneral);
  }
}

// The write-ahead entry names the backup's journal file; the file is
// written once, flushed, and read back only with its digest.
TEST(CodexSessions, EntryNamesTheBackupsJournalFile) {
  CodexHome h;
  populate(h);
  const Journal j = plan(h);
  auto b = j.back_up();
  ASSERT_TRUE(b.ok()) << b.error().message;
  ASSERT_TRUE(b->has_value());
  const Backup& backup = **b;
  EXPECT_EQ(backup.dir.parent_path(), h.home() / kBackupDirName);
  EXPECT_EQ(backup.journal_file, backup.dir / "metadata.json");
  const std::string file = TempDir::read(backup.journal_file);
  // The digest covers the exact bytes of the journal file, so formatting counts as much as
  // content.
  EXPECT_EQ(backup.sha256, ortavi_platform::digest::sha256_hex(file));

  // With a backup, the entry holds only a path and a digest and stays small however many threads
  // move.
  auto entry = stored_entry(j, backup);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(json::write(*entry), R"({"journal_file":")" + backup.journal_file.string() + R"(","journal_sha256":")" +
                                     backup.sha256 + R"("})");
  auto loaded = load(*entry);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, j);

  // A journal file changed since, or gone, is refused.
  {
    std::string changed = file;
    // Skips the quote and the "t", turning "t1" into "t9". Length and JSON syntax stay as they
    // were.
    changed[changed.find("\"t1\"") + 2] = '9';
    FILE* f = std::fopen(backup.journal_file.c_str(), "wb");
    std::fwrite(changed.data(), 1, changed.size(), f);
    std::fclose(f);
    auto r = load(*entry);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), kGeneral);
  }
  ASSERT_TRUE(discard_backup(*entry).ok());
  EXPECT_FALSE(fs::exists(backup.dir));
  // Only this backup's own directory goes; the folder that holds them all stays.
  EXPECT_TRUE(fs::exists(h.home() / kBackupDirName));
  // Discarding twice succeeds, so a caller that was interrupted can simply do it again.
  EXPECT_TRUE(discard_backup(*entry).ok()) << "gone already";
  {
    auto r = load(*entry);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), kGeneral);
  }

  // Without a backup (an idle journal) the entry is the journal inline, in
  // the form earlier entries had; discarding it touches nothing.
  Journal idle;
  idle.home = h.home();
  auto inline_entry = stored_entry(idle, std::nullopt);
  ASSERT_TRUE(inline_entry.ok());
  // The inline entry is the full form of to_json, not the compact one, and load accepts it without
  // a backup.
  EXPECT_EQ(*inline_entry, *to_json(idle));
  EXPECT_EQ(*load(*inline_entry), idle);
  EXPECT_TRUE(discard_backup(*inline_entry).ok());

  // Only a directory of the backups' folder is ever removed.
  TempDir other;
  fs::create_directories(other.path() / "keep");
  // discard_backup deletes a directory with its contents, so the directory has to lie in the
  // backup folder of a Codex home. One that does not is refused and left in place.
  EXPECT_FALSE(discard_backup(Backup{other.path() / "keep", other.path() / "keep" / "metadata.json", ""}).ok());
  EXPECT_TRUE(fs::exists(other.path() / "keep"));
}

// ---- stored form ----------------------------------------------------------------------

Journal sample() {
  // The headers are stand-alone samples of equal length; no file belongs to them. The route ids t9
  // and t10 are chosen for their order: as bytes "t10" sorts before "t9".
  Journal j;
  j.home = "/Users/me/.codex";
  j.changes.push_back(
      Change{"t1", "/Users/me/.codex/sessions/a.jsonl", "openai", "{\"p\":\"openai\"}\n", "{\"p\":\"corva\" }\n"});
  j.managed_threads = 2;
  j.bindings = {"t1"};
  j.provider = "corva";
  j.previous_bindings = {{"t9", "c"}, {"t10", "c"}};
  j.binding_sources = {{"t1", "openai"}};
  return j;
}

TEST(CodexSessions, StoredFormCompactAndPretty) {
  auto rec = to_json(sample());
  ASSERT_TRUE(rec.ok());
  // The members appear in this fixed order, not sorted, while the keys inside the two maps are
  // sorted. A header is stored as a string, with its line feed escaped.
  EXPECT_EQ(
      json::write(*rec),
      R"({"home":"/Users/me/.codex","changes":[{"id":"t1","path":"/Users/me/.codex/sessions/a.jsonl",)"
      R"("provider_before":"openai","header_before":"{\"p\":\"openai\"}\n","header_after":"{\"p\":\"corva\" }\n"}],)"
      R"("managed_threads":2,"bindings":["t1"],"provider":"corva","previous_bindings":{"t10":"c","t9":"c"},)"
      R"("binding_sources":{"t1":"openai"}})");
  EXPECT_EQ(json::write(*rec, true).rfind("{\n  \"home\": \"/Users/me/.codex\",\n  \"changes\": [\n", 0), 0u);
  // The journal file's form keeps both maps' keys in ascending byte order too.
  auto compact = to_compact(sample());
  ASSERT_TRUE(compact.ok());
  const std::string compact_text = json::write(*compact);
  // The closing brace at the end also pins binding_sources as the last member.
  EXPECT_NE(compact_text.find(R"("previous_bindings":{"t10":"c","t9":"c"},"binding_sources":{"t1":"openai"}})"),
            std::string::npos)
      << compact_text;

  // Round trip through the text, in both value models.
  auto text = json::write(*rec, true);
  auto value = json::parse_strict(text);
  ASSERT_TRUE(value.ok());
  auto back = from_json(*value);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample());
  auto back2 = from_json(json::Record::parse(text));
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(*back2, sample());
}

TEST(CodexSessions, StoredFormReadsTheByteArrayAndDefaults) {
  const std::string header = "{\"p\":\"x\"}\n";
  json::Value bytes = json::Value::array();
  // Each byte becomes a number from 0 to 255. Through a plain char, bytes above 127 could come out
  // negative.
  for (unsigned char b : header) bytes.push_back(b);
  // Leaves out provider, bindings and both maps, and adds a member that nobody knows. Reading it
  // must fill in the defaults and pass over the extra one.
  json::Value v = {{"home", "/h"},
                   {"managed_threads", 1},
                   {"changes", json::Value::array({{{"id", "t"},
                                                    {"path", "/h/s.jsonl"},
                                                    {"provider_before", "openai"},
                                                    {"header_before", bytes},
                                                    {"header_after", bytes}}})},
                   {"unknown", true}};
  auto j = from_json(v);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->changes[0].header_before, header);
  EXPECT_EQ(j->provider, "corva");
  EXPECT_TRUE(j->bindings.empty());
  EXPECT_TRUE(j->previous_bindings.empty());
  EXPECT_TRUE(j->binding_sources.empty());

  // Bytes that are not UTF-8 are kept as the array.
  Journal odd = *j;
  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop.
  odd.changes[0].header_before = std::string("\xff\x00\n", 3);
  auto rec = to_json(odd);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)["changes"][0]["header_before"], json::Record::parse("[255,0,10]"));
  EXPECT_EQ(*from_json(*rec), odd);

  // The members without a default. Each is removed in turn from a value that was just accepted, so
  // its absence alone causes the refusal.
  const std::vector<std::string> refused = {"home",
                                            "managed_threads",
                                            "changes",
                                            "changes.id",
                                            "changes.path",
                                            "changes.provider_before",
                                            "changes.header_before",
                                            "changes.header_after"};
  for (const std::string& drop : refused) {
    SCOPED_TRACE(drop);
    json::Value w = v;
    if (drop.rfind("changes.", 0) == 0) {
      // "changes." has 8 characters; the rest is the name of the member within the entry.
      w["changes"][0].erase(drop.substr(8));
    } else {
      w.erase(drop);
    }
    auto r = from_json(w);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), kGeneral);
  }
  // A negative and a fractional count, a number one above the largest byte, and an object where
  // the list belongs.
  for (
      const char* bad :
      {R"({"home":"/h","managed_threads":-1,"changes":[]})", R"({"home":"/h","managed_threads":1.5,"changes":[]})",
       R"({"home":"/h","managed_threads":1,"changes":[{"id":"t","path":"/p","provider_before":"o","header_before":[256],"header_after":[]}]})",
       R"({"home":"/h","managed_threads":1,"changes":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_json(*json::parse_strict(bad)).ok());
  }
  Journal not_utf8 = sample();
  // A header has the byte array to fall back on, but the home does not, so a home that is not
  // UTF-8 cannot be stored.
  not_utf8.home = std::string("/h/\xfe");
  EXPECT_FALSE(to_json(not_utf8).ok());
}

// The record of a large switch stays far below the 64 MiB limit of the
// application's own records even inline: headers are stored as strings.
TEST(CodexSessions, StoredFormOfALargeHomeIsCompact) {
  Journal j;
  j.home = "/Users/me/.codex";
  const std::string pad(8192 - 200, 'i');
  for (int i = 0; i < 500; ++i) {
    // The number has 12 digits for every i, which gives each id the 36 characters of a UUID.
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i);
    std::string h = header_line(id, "openai");
    // Fills every header to exactly 8192 bytes. `"base":"` and `",` add 10 bytes of their own,
    // which is the 10 subtracted. `pad` holds 7992 letters, enough as long as the plain header is
    // at least 190 bytes long.
    h.insert(h.find("\"instructions\":null"), "\"base\":\"" + pad.substr(0, 8192 - h.size() - 10) + "\",");
    ASSERT_EQ(h.size(), 8192u);
    std::string after = *patch_header(h, id, "corva");
    j.changes.push_back(
        Change{id, "/Users/me/.codex/sessions/2026/01/05/rollout-" + id + ".jsonl", "openai", h, after});
    j.bindings.push_back(id);
    j.binding_sources[id] = "openai";
  }
  j.managed_threads = 500;
  json::Record record = {{"pending", {{"sessions", *to_json(j)}}}};
  const std::size_t size = json::write(record, true).size();
  RecordProperty("pretty_record_bytes", std::to_string(size));
  // Two headers of 8192 bytes for 500 threads make 8192000 bytes, just under these 10 MiB. Stored
  // as number arrays, each "i" would take at least 4 bytes, "105" and a comma, and the record
  // would go far beyond the limit.
  EXPECT_LT(size, 10u * 1024 * 1024);
  EXPECT_GT(size, 500u * 8192 * 2);

  // The journal file holds neither header: a few hundred bytes a thread.
  const std::size_t compact = json::write(*to_compact(j)).size();
  RecordProperty("journal_file_bytes", std::to_string(compact));
  // 512 bytes a thread, 256000 in all, against more than 16 KiB a thread for the full form.
  EXPECT_LT(compact, 500u * 512);
}

// ---- many threads: the headers are read and flushed from several threads -----

// More threads than flush threads, so every flush thread takes several.
constexpr int kMany = 2 * static_cast<int>(kFlushThreads) + 1;

// Starting at 100 keeps three digits up to i = 899, so the ids sort as text in the same order as
// their numbers, and the tests can pair changes[i] with many_id(i).
std::string many_id(int i) { return "m" + std::to_string(100 + i); }

void populate_many(CodexHome& h) {
  // Two different old ids alternate, so an undo that wrote one provider back to all the rows would
  // show.
  for (int i = 0; i < kMany; ++i) h.add(many_id(i), i % 2 == 0 ? "openai" : "custom");
}

TEST(CodexSessions, ManyThreadsMoveAndComeBack) {
  CodexHome h;
  populate_many(h);
  const Snapshot before = h.snapshot();
  const Journal j = plan(h);
  ASSERT_EQ(j.changes.size(), static_cast<std::size_t>(kMany));
  for (int i = 0; i < kMany; ++i) EXPECT_EQ(j.changes[i].id, many_id(i));  // query order kept
  ASSERT_TRUE(j.apply(false).ok());
  for (int i = 0; i < kMany; ++i) {
    EXPECT_EQ(h.provider_of(many_id(i)), "corva");
    EXPECT_EQ(read_header(h.session(many_id(i))).value(), j.changes[i].header_after);
  }
  const Snapshot after = h.snapshot();
  ASSERT_TRUE(j.apply(false).ok());
  EXPECT_EQ(h.snapshot(), after);
  ASSERT_TRUE(j.apply(true).ok());
  // Includes the modification times, each file having its own, so times swapped between files
  // would be noticed as well.
  EXPECT_EQ(h.snapshot(), before);
  ASSERT_TRUE(j.apply(true).ok());
  EXPECT_EQ(h.snapshot(), before);
}

// With few descriptors to spare, apply keeps only some files open from their
// check to their write and opens the others again.
TEST(CodexSessions, ManyThreadsMoveWithFewDescriptorsToSpare) {
  CodexHome h;
  for (int i = 0; i < 3 * kMany; ++i) h.add(many_id(i), "openai");
  const Snapshot before = h.snapshot();
  const Journal j = plan(h);
  ASSERT_EQ(j.changes.size(), static_cast<std::size_t>(3 * kMany));
  // Lowering the limit would hold for the rest of the test process, so it happens in a child. The
  // child answers through its exit status, since a failed assertion there would not reach the
  // parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lowest free descriptor counts those in use; half the limit stays
    // free for the flush threads and the database.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // If the lowest free descriptor is 5, the limit is 2 * (5 + 32) = 74, and half of that is 37.
    const rlim_t limit = 2 * (static_cast<rlim_t>(lowest) + 32);
    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // A process may set its soft limit only up to the hard one.
    rl.rlim_cur = std::min(limit, rl.rlim_max);
    // Makes sure there are more files than half the limit. Otherwise all of them could stay open
    // and the reopening would go untested.
    const bool fewer = limit / 2 < 3 * static_cast<rlim_t>(kMany);
    const bool ok = fewer && ::setrlimit(RLIMIT_NOFILE, &rl) == 0 && j.apply(false).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const Change& c : j.changes) {
    EXPECT_EQ(h.provider_of(c.id), "corva");
    EXPECT_EQ(read_header(c.path).value(), c.header_after);
  }
  ASSERT_TRUE(j.apply(true).ok());
  EXPECT_EQ(h.snapshot(), before);
}

// A failure at any one of the flushes, early, in the middle or last, or at a
// row update, puts every header back and leaves the database as it was.
TEST(CodexSessions, ManyThreadsFailingAnywhereLeaveEverythingAsBefore) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points not compiled in";
  struct Case {
    const char* point;
    std::uint64_t hit;
  };
  // For kFlushThreads = 4, kMany is 9: the first flush fails, then the 6th header write, then the
  // last of the 9 flushes, when all the other headers are done, and finally the 4th row update.
  const Case cases[] = {
      {"codex_sessions.header_sync", 1},
      {"codex_sessions.header_write", kFlushThreads + 2},
      {"codex_sessions.header_sync", kMany},
      {"codex_sessions.apply_change", kMany / 2},
  };
  for (bool reverse : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reverse ? "reverse " : "forward ") + c.point + " #" + std::to_string(c.hit));
      CodexHome h;
      populate_many(h);
      const Journal j = plan(h);
      if (reverse) {
        ASSERT_TRUE(j.apply(false).ok());
      }
      const Snapshot before = h.snapshot();
      fault::reset();
      fault::only(c.point);
      fault::fail_at(c.hit, EIO);
      auto st = j.apply(reverse);
      fault::reset();
      ASSERT_FALSE(st.ok());
      expect_error(st.error(), kGeneral);
      // The headers moved before the failure must be back, with their times, and so must the rows.
      EXPECT_EQ(h.snapshot(), before);
    }
  }
}

// Planning reads the files from several threads, yet the failure reported
// is the one of the first failing thread in the query's order.
TEST(CodexSessions, ManyThreadsPlanFailsAtTheFirstBadThreadInOrder) {
  const std::string unterminated = R"({"type":"session_meta","payload":{"id":"x"}})";
  for (bool incomplete_first : {true, false}) {
    SCOPED_TRACE(incomplete_first);
    CodexHome h;
    // The two bad threads change places between the rounds. With kMany = 9 they stand at 3 and 6,
    // and the error must be that of the one at 3, whichever thread happened to finish reading
    // first.
    const int incomplete_at = incomplete_first ? kMany / 3 : 2 * kMany / 3;
    const int foreign_at = incomplete_first ? 2 * kMany / 3 : kMany / 3;
    for (int i = 0; i < kMany; ++i) {
      const std::string id = many_id(i);
      if (i == foreign_at) {
        // The header names no provider: the thread fails while it is read.
        h.add(id, "openai", "cli",
              R"({"type":"session_meta","payload":{"id":")" + id +
                  R"(","model_provider":1}})"
                  "\n");
      } else {
        h.add(id, "openai");
      }
      // No line feed at all: the first line never ends.
      if (i == incomplete_at) h.write_session(h.session(id), unterminated);
    }
    auto j = Journal::prepare(h.home(), "corva");
    ASSERT_FALSE(j.ok());
    expect_error(j.error(), incomplete_first ? kIncomplete : kGeneral);
  }
}

// A header provider late in the query that forces the one-letter id patches
// every header for it, also those read before it.
TEST(CodexSessions, ManyThreadsALateShortProviderPatchesAllForIt) {
  CodexHome h;
  for (int i = 0; i + 1 < kMany; ++i) h.add(many_id(i), "openai");
  const std::string last = many_id(kMany - 1);
  // Comes last in the query and names a provider with no room for "corva", so the need for "c"
  // shows only at the end.
  h.add(last, "abc", "cli", header_line(last, "abc"));
  const Journal j = plan(h, "abc");
  EXPECT_EQ(j.provider, "c");
  ASSERT_EQ(j.changes.size(), static_cast<std::size_t>(kMany));
  for (const Change& c : j.changes) {
    // Patches the old header afresh for "c" and compares. A header still patched for "corva" from
    // an earlier pass would differ.
    auto again = patch_header(c.header_before, c.id, "c");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(c.header_after, *again) << c.id;
  }
}

}  // namespace
}  // namespace ortavi_infrastructure::codex_sessions
