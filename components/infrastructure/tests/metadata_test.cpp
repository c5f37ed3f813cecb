/*
 * Exercises a settings repository that keeps one row of JSON in a SQLite file, checking results
 * through the repository and through separate raw connections to the same file. A test gets its
 * own temporary directory, in some cases plants a database that stops at migration 1, then opens
 * the repository, which applies what is still pending. An update names the revision the caller
 * last saw: a match raises it by one, a mismatch is a conflict. The stored text is compared byte
 * for byte, and errors by code and in places by message and retry flag, so a change to either
 * shows up here.
 */
#include "ortavi_infrastructure/metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace md = ortavi_infrastructure::metadata;
namespace sqlite = ortavi_platform::sqlite;
using ortavi_platform_testing::TempDir;

namespace {

// The create flag matters to make_v1, which opens a path where no file exists yet.
constexpr int kRw = sqlite::kReadWrite | sqlite::kCreate;

// For tests in which opening has to succeed. EXPECT_TRUE records a failure without stopping, and
// value() is taken regardless, so a test that expects a refusal calls MetadataRepository::open
// itself and looks at the result.
md::MetadataRepository open_repo(const std::filesystem::path& p) {
  auto r = md::MetadataRepository::open(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return std::move(r).value();
}

// Opens a new connection on every call, so what it reads has gone through the file and not through
// anything the repository object holds.
sqlite::Database raw(const std::filesystem::path& p) {
  return std::move(sqlite::Database::open(p.string(), kRw)).value();
}

// The row as stored: (revision column, data text).
std::pair<std::int64_t, std::string> row(const std::filesystem::path& p) {
  auto db = raw(p);
  // The outer dereference unwraps the result and the arrow reaches the row, so row id 1 has to
  // exist by now: either the repository or make_v1 must have created it.
  auto r = db.query_row("SELECT revision, data FROM app_settings WHERE id=1");
  return {*(*r)->integer(0), *(*r)->text(1)};
}

// Key order and the absence of spaces are part of the expectation, because the result is compared
// with the stored column as plain text. The relay origin is a string literal macro that joins its
// neighbours at compile time. For example, defaults_json(6, "en") starts with
// {"revision":6,"scanOnStartup":true.
std::string defaults_json(std::uint64_t revision = 0, const char* locale = "en") {
  return "{\"revision\":" + std::to_string(revision) +
         ",\"scanOnStartup\":true,\"rememberPage\":true,\"lastRoute\":\"/home\",\"locale\":\"" + locale +
         "\",\"inferenceBaseUrl\":\"" ORTAVI_RELAY_ORIGIN "\",\"defaultModel\":\"gpt-6-astra\"}";
}

// A database as an earlier version left it: migration 1 only.
void make_v1(const std::filesystem::path& p, std::int64_t revision, const std::string& data) {
  // Returns void because the ASSERT macros need it; a failed one leaves this helper, not the
  // calling test. The revision column and the revision inside data are separate arguments, and
  // nothing here makes them agree, which the overflow test relies on.
  auto db = raw(p);
  // CHECK(id=1) limits the table to a single row, which is why the tests can later run UPDATE
  // app_settings without a WHERE clause.
  ASSERT_TRUE(db.exec("CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY);"
                      "INSERT INTO schema_migrations VALUES(1);"
                      "CREATE TABLE app_settings(id INTEGER PRIMARY KEY CHECK(id=1), "
                      "revision INTEGER NOT NULL, data TEXT NOT NULL);")
                  .ok());
  // Binding the values lets the JSON keep its quotes without any escaping in the SQL.
  ASSERT_TRUE(db.run("INSERT INTO app_settings VALUES(1,?1,?2)", {revision, data}).ok());
}

std::vector<std::int64_t> migrations(const std::filesystem::path& p) {
  auto db = raw(p);
  // Sorted in the query, so comparing with {1, 2} doesn't depend on the order in which the rows
  // were inserted.
  auto st = db.prepare("SELECT version FROM schema_migrations ORDER BY version");
  std::vector<std::int64_t> out;
  while (*st->step()) out.push_back(*st->row().integer(0));
  return out;
}

// A new file records both migrations just as an upgraded one does, so a later open finds nothing
// pending and leaves the locale alone.
TEST(SettingsStore, AFreshFileGetsTablesMigrationsAndDefaults) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  auto repo = open_repo(p);
  auto s = repo.get_settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->revision, 0u);
  EXPECT_TRUE(s->scan_on_startup);
  EXPECT_TRUE(s->remember_page);
  EXPECT_EQ(s->last_route, "/home");
  EXPECT_EQ(s->locale, "en");
  EXPECT_EQ(s->inference_base_url, ORTAVI_RELAY_ORIGIN);
  EXPECT_EQ(s->default_model, "gpt-6-astra");
  // The complete default text is already on disk at revision 0; the values read above are not
  // merely filled in while reading.
  EXPECT_EQ(row(p), std::make_pair(std::int64_t{0}, defaults_json()));
  EXPECT_EQ(migrations(p), (std::vector<std::int64_t>{1, 2}));
  // WAL mode is kept in the database file itself, so a connection the repository knows nothing
  // about reports it as well.
  auto mode = raw(p).query_row("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->text(0), "wal");
}

// Opens the same file three times. Version 2 turns zh-CN at revision 5 into en at revision 6 and
// is recorded; a zh-CN chosen afterwards is the user's own and has to survive the next open.
TEST(SettingsStore, MigrationTwoMovesTheLocaleBackOnce) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  make_v1(p, 5, defaults_json(5, "zh-CN"));
  {
    // The block ends this repository before the file is opened again, so the next one starts from
    // what is on disk.
    auto repo = open_repo(p);
    auto s = repo.get_settings();
    EXPECT_EQ(s->locale, "en");
    // The migration counts as a change of the settings, so a caller that still holds revision 5
    // would get a conflict instead of overwriting it.
    EXPECT_EQ(s->revision, 6u);
  }
  // Both copies of the revision moved together, the column and the one inside the JSON.
  EXPECT_EQ(row(p), std::make_pair(std::int64_t{6}, defaults_json(6, "en")));
  EXPECT_EQ(migrations(p), (std::vector<std::int64_t>{1, 2}));
  {
    auto repo = open_repo(p);  // the second run changes nothing
    EXPECT_EQ(repo.get_settings()->revision, 6u);
    md::SettingsPatch patch;
    patch.locale = "zh-CN";
    ASSERT_TRUE(repo.update_settings(6, patch).ok());
  }
  // Had the migration run again, this would read en at revision 8 instead of zh-CN at 7.
  auto repo = open_repo(p);
  EXPECT_EQ(repo.get_settings()->locale, "zh-CN");
  EXPECT_EQ(repo.get_settings()->revision, 7u);
}

// With en already stored there is nothing to rewrite, so the revision stays at 3. Version 2 is
// recorded all the same, which keeps it from acting on a later choice of zh-CN.
TEST(SettingsStore, MigrationTwoLeavesOtherLocalesAndRevisionsAlone) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  make_v1(p, 3, defaults_json(3, "en"));
  auto repo = open_repo(p);
  EXPECT_EQ(repo.get_settings()->revision, 3u);
  EXPECT_EQ(migrations(p), (std::vector<std::int64_t>{1, 2}));
}

TEST(SettingsStore, AFailedMigrationRollsBackAndIsTriedAgain) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  // The unknown key "theme" is what makes migration 2 fail: the text put in further down differs
  // only in lacking it.
  make_v1(p, 1, R"({"revision":1,"locale":"zh-CN","theme":"dark"})");
  auto first = md::MetadataRepository::open(p);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, "METADATA_UNAVAILABLE");
  EXPECT_EQ(first.error().message, "无法读写应用设置，请检查应用数据目录权限。");
  EXPECT_TRUE(first.error().retryable);
  // Version 2 is absent after the failure, so the next open tries it again.
  EXPECT_EQ(migrations(p), (std::vector<std::int64_t>{1}));
  {
    auto db = raw(p);
    ASSERT_TRUE(db.run("UPDATE app_settings SET data=?1", {std::string(R"({"revision":1,"locale":"zh-CN"})")}).ok());
  }
  auto second = open_repo(p);
  // The retry did the full work: locale moved to en, and the revision went from 1 to 2.
  EXPECT_EQ(second.get_settings()->locale, "en");
  EXPECT_EQ(second.get_settings()->revision, 2u);
}

TEST(SettingsStore, StoredTextReading) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  auto repo = open_repo(p);
  // Changes the row underneath an open repository, so each read that follows depends on
  // get_settings going back to the file. An ASSERT inside the lambda leaves only the lambda.
  auto set_data = [&](const std::string& data) {
    auto db = raw(p);
    ASSERT_TRUE(db.run("UPDATE app_settings SET data=?1", {data}).ok());
  };
  // Fields missing from the stored object read as their defaults.
  set_data(R"({"revision":0,"locale":"en"})");
  auto s = repo.get_settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->default_model, "gpt-6-astra");
  EXPECT_EQ(s->last_route, "/home");

  // In order: an unknown key, a repeated key, a revision as text, a negative one, one written as a
  // float, a number for a flag, null for a text, a non-object, and no JSON at all. Reading is
  // strict about what is present and lenient only about what is absent.
  for (const char* bad :
       {R"({"revision":0,"extra":1})", R"({"revision":0,"revision":0})", R"({"revision":"0"})", R"({"revision":-1})",
        R"({"revision":1.0})", R"({"scanOnStartup":1})", R"({"locale":null})", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    set_data(bad);
    auto got = repo.get_settings();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, "METADATA_UNAVAILABLE");
    // The empty patch has nothing to reject, so this error can only come from the stored text: an
    // update reads the row before it writes.
    auto upd = repo.update_settings(0, {});
    ASSERT_FALSE(upd.ok());
    EXPECT_EQ(upd.error().code, "METADATA_UNAVAILABLE");
  }
}

// These builders set one field and leave the others unset, so a rejection in the table below can
// be put down to that field.
md::SettingsPatch url(std::string v) {
  md::SettingsPatch p;
  p.inference_base_url = std::move(v);
  return p;
}
md::SettingsPatch model(std::string v) {
  md::SettingsPatch p;
  p.default_model = std::move(v);
  return p;
}
md::SettingsPatch locale(std::string v) {
  md::SettingsPatch p;
  p.locale = std::move(v);
  return p;
}
// An unset remember leaves the stored flag as it is, while an explicit false also changes which
// route gets stored; the optional keeps the two apart.
md::SettingsPatch route(std::string v, std::optional<bool> remember = std::nullopt) {
  md::SettingsPatch p;
  p.last_route = std::move(v);
  p.remember_page = remember;
  return p;
}

TEST(SettingsStore, ValidationTable) {
  const char* kInvalidUrl = "请输入有效的 HTTPS 调用地址。";
  const char* kForbidden = "调用地址必须为 HTTPS，且不能包含用户名、密码、查询参数或片段。";
  const char* kModel = "模型名称须为 1–200 字符，不能包含空白或控制字符。";
  const char* kLocale = "请选择英语或简体中文。";
  const char* kRoute = "页面地址无效。";
  // 8 bytes of scheme, 2032 letters and 8 bytes of ".example" make 2048, the longest address
  // accepted; the next case adds a single byte.
  std::string long_host = "https://" + std::string(2040 - 8, 'a') + ".example";  // 2048 bytes
  // Each of the 67 characters takes three bytes in UTF-8, 201 in all, so this fails only if the
  // limit of 200 counts bytes and not characters.
  std::string three_byte_67;
  for (int i = 0; i < 67; ++i) three_byte_67 += "模";
  struct Case {
    const char* what;
    md::SettingsPatch patch;
    const char* error;  // nullptr: accepted
    std::function<void(const md::Settings&)> check;
  };
  // Trimming comes before the other checks: three spaces become an empty address and get the
  // "invalid" message. An address that parses but breaks a rule, such as the file URL without a
  // host, gets the "forbidden" one.
  const std::vector<Case> cases = {
      {"url trimmed, trailing slashes removed", url("  https://relay.example.com//  "), nullptr,
       [](const md::Settings& s) { EXPECT_EQ(s.inference_base_url, "https://relay.example.com"); }},
      {"url kept as written, not normalised", url("HTTPS://Relay.Example.com/v1/"), nullptr,
       [](const md::Settings& s) { EXPECT_EQ(s.inference_base_url, "HTTPS://Relay.Example.com/v1"); }},
      {"url of 2048 bytes", url(long_host), nullptr, {}},
      {"url of 2049 bytes", url(long_host + "x"), kForbidden, {}},
      {"plain http", url("http://relay.example.com"), kForbidden, {}},
      {"a user name", url("https://user@relay.example.com"), kForbidden, {}},
      {"a password", url("https://:pw@relay.example.com"), kForbidden, {}},
      {"an empty query", url("https://relay.example.com/?"), kForbidden, {}},
      {"an empty fragment", url("https://relay.example.com#"), kForbidden, {}},
      {"a query", url("https://relay.example.com/v1?x=1"), kForbidden, {}},
      {"no host", url("file:///etc/passwd"), kForbidden, {}},
      {"no URL at all", url("not a url"), kInvalidUrl, {}},
      {"an empty address", url("   "), kInvalidUrl, {}},
      {"model of 200 ASCII bytes", model(std::string(200, 'm')), nullptr, {}},
      {"model of 201 bytes in 67 characters", model(three_byte_67), kModel, {}},
      {"model of 201 ASCII bytes", model(std::string(201, 'm')), kModel, {}},
      {"model trimmed", model("  gpt-x \n"), nullptr,
       [](const md::Settings& s) { EXPECT_EQ(s.default_model, "gpt-x"); }},
      {"model with a tab inside", model("gpt\tx"), kModel, {}},
      {"model with a no-break space inside", model("gpt\u00a0x"), kModel, {}},
      {"model with DEL", model("gpt\x7fx"), kModel, {}},
      {"model with U+0085", model("gpt\u0085x"), kModel, {}},
      {"empty model", model(""), kModel, {}},
      {"blank model", model("   "), kModel, {}},
      {"locale zh-CN", locale("zh-CN"), nullptr, [](const md::Settings& s) { EXPECT_EQ(s.locale, "zh-CN"); }},
      {"locale zh-cn", locale("zh-cn"), kLocale, {}},
      {"locale EN", locale("EN"), kLocale, {}},
      {"a known route", route("/agents/claude-desktop"), nullptr,
       [](const md::Settings& s) { EXPECT_EQ(s.last_route, "/agents/claude-desktop"); }},
      {"an unknown route", route("/agents/unknown"), kRoute, {}},
      {"a route with remembering turned off", route("/settings", false), nullptr,
       [](const md::Settings& s) {
         // The route asked for is valid, yet with remembering off the home page is stored in its
         // place. The next case shows that the route is validated first even so.
         EXPECT_EQ(s.last_route, "/home");
         EXPECT_FALSE(s.remember_page);
       }},
      {"an unknown route with remembering turned off", route("/nowhere", false), kRoute, {}},
      {"an empty patch", md::SettingsPatch{}, nullptr, [](const md::Settings& s) { EXPECT_EQ(s.last_route, "/home"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    // A new database per case: an accepted patch thus ends at revision 1, and a refused one leaves
    // the default text untouched.
    auto repo = open_repo(t / "metadata.sqlite3");
    auto r = repo.update_settings(0, c.patch);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "INPUT_INVALID");
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_EQ(row(t / "metadata.sqlite3").second, defaults_json());  // nothing written
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Even the empty patch counts as a write and takes the revision from 0 to 1.
    EXPECT_EQ(r->revision, 1u);
    if (c.check) c.check(*r);
    auto stored = repo.get_settings();
    // Comparing the JSON forms covers all serialised fields at once: first what was returned
    // against what is read back, then against the raw column.
    EXPECT_EQ(md::settings_json(*stored), md::settings_json(*r));
    auto [column, data] = row(t / "metadata.sqlite3");
    EXPECT_EQ(column, 1);
    EXPECT_EQ(data, md::settings_json(*r));
  }
}

TEST(SettingsStore, AStoredRememberPageOffSendsEveryRouteHome) {
  TempDir t;
  auto repo = open_repo(t / "metadata.sqlite3");
  md::SettingsPatch off;
  off.remember_page = false;
  ASSERT_TRUE(repo.update_settings(0, off).ok());
  // This patch doesn't mention the flag, so the false stored at revision 1 decides, and /home is
  // kept instead of the valid route.
  auto r = repo.update_settings(1, route("/agents/codex"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->last_route, "/home");
  EXPECT_EQ(r->revision, 2u);
}

TEST(SettingsStore, AStaleRevisionWinsOverInvalidValues) {
  TempDir t;
  auto repo = open_repo(t / "metadata.sqlite3");
  // Four empty updates take the revision from 0 to 4, which makes 3 stale below.
  for (std::uint64_t rev = 0; rev < 4; ++rev) ASSERT_TRUE(repo.update_settings(rev, {}).ok());
  md::SettingsPatch bad;
  bad.locale = "klingon";
  bad.inference_base_url = "http://x";
  auto r = repo.update_settings(3, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "REVISION_CONFLICT");
  EXPECT_EQ(r.error().message, "设置已变化，请重新读取后再试。");
  EXPECT_TRUE(r.error().retryable);
  // The same patch with the current revision now fails on its values, so the conflict above came
  // from the revision being checked first.
  EXPECT_EQ(repo.update_settings(4, bad).error().code, "INPUT_INVALID");
  EXPECT_EQ(repo.get_settings()->revision, 4u);
}

TEST(SettingsStore, TwoConnectionsOnOneFile) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  auto a = open_repo(p);
  auto b = open_repo(p);
  ASSERT_TRUE(b.update_settings(0, locale("zh-CN")).ok());
  // No cache: the first connection sees the change at once.
  EXPECT_EQ(a.get_settings()->locale, "zh-CN");
  // Connection b moved the file to revision 1, so 0 is out of date here although a itself has
  // written nothing.
  auto stale = a.update_settings(0, model("other"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "REVISION_CONFLICT");
  EXPECT_EQ(b.get_settings()->default_model, "gpt-6-astra");

  // A writer holding the lock briefly: the update waits for it, then runs.
  auto holder = raw(p);
  // An immediate transaction takes SQLite's write lock at once, before any statement writes.
  auto tx = holder.begin_immediate();
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(a.get_settings().ok());  // WAL: reading beside a writer
  // The lambda holds tx by reference and rolls it back about 300 ms later, while the main thread
  // is already blocked in its update.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tx->rollback();
  });
  // Revision 1 is still current, because the holder rolls back without having written.
  auto waited = a.update_settings(1, model("after-wait"));
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.error().display();
  EXPECT_EQ(b.get_settings()->default_model, "after-wait");
}

TEST(SettingsStore, TheConditionalUpdateGuardsAgainstAChangeInBetween) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  auto repo = open_repo(p);
  // Stands for another connection's write landing between the read and the
  // conditional update: the UPDATE then changes no row.
  ASSERT_TRUE(raw(p).exec("CREATE TRIGGER lost BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(IGNORE); END;").ok());
  // Revision 0 matches when read, and RAISE(IGNORE) skips the row without an error, so only the
  // count of changed rows can reveal the lost write.
  auto r = repo.update_settings(0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "REVISION_CONFLICT");
}

TEST(SettingsStore, RevisionOverflowIsUnavailable) {
  TempDir t;
  auto p = t / "metadata.sqlite3";
  // As a signed 64-bit column, -1 has the same bits as 18446744073709551615, so column and JSON
  // agree. The locale is missing and reads as en, so migration 2 leaves the row alone.
  make_v1(p, -1, R"({"revision":18446744073709551615})");
  auto repo = open_repo(p);
  EXPECT_EQ(repo.get_settings()->revision, 18446744073709551615u);
  // The revision matches, but adding one would wrap around to 0, so the update is refused as a
  // storage error.
  auto r = repo.update_settings(18446744073709551615u, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "METADATA_UNAVAILABLE");
}

TEST(SettingsStore, AnUnwritableDirectoryIsUnavailable) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  // Dropping root can't be undone within a process, so a child does it. It reports through its
  // exit status, since an expectation recorded there would not reach the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores directory permissions, so the child gives it up first. The group goes before
    // the user, because setgid would be refused once the process is no longer root. Status 3 marks
    // a failed drop.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The child leaves through _exit, so it runs neither the destructors of this scope nor the
    // rest of the test program.
    auto r = md::MetadataRepository::open(t / "metadata.sqlite3");
    ::_exit(!r.ok() && r.error().code == "METADATA_UNAVAILABLE" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The explicit length of 3 keeps the NUL byte inside the path; built from a plain C string it
  // would end after "a" and be an ordinary name.
  EXPECT_FALSE(md::MetadataRepository::open(std::string("a\0b", 3)).ok());
}

}  // namespace
