// Codex with a real SQLite state database and session files.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_infrastructure/codex_sessions.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform_testing/crash_driver.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

namespace sqlite = ortavi_platform::sqlite;

std::string header_line(std::string_view id, std::string_view provider) {
  return std::string(R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")") +
         std::string(id) + R"(","cwd":"/work/app","source":"cli","model_provider":)" +
         json::write(json::Value(std::string(provider))) + R"(,"git":{"branch":"main"}}})" + "\n";
}

constexpr const char* kBody = R"({"type":"event_msg","payload":{"type":"token_count"}})"
                              "\n";

sqlite::Database open_db(const fs::path& p) {
  auto db = sqlite::Database::open(p.string(), sqlite::kReadWrite | sqlite::kCreate);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A header of exactly `size` bytes, padded in its instructions.
std::string header_of_size(std::string_view id, std::size_t size) {
  std::string h = header_line(id, "openai");
  const std::string pad = R"("instructions":")";
  const std::size_t room = size - h.size() - pad.size() - 2;  // and the closing quote and comma
  h.insert(h.find("\"cwd\""), pad + std::string(room, 'i') + "\",");
  return h;
}

// A Codex home with `n` threads on the built-in provider, their headers
// `header_size` bytes long (0: as short as they come).
void codex_with_sessions(Fixture& f, int n, std::size_t header_size = 0) {
  f.write(".codex/config.toml", "model = \"gpt-5\"\n");
  auto db = open_db(f.at(".codex/state_5.sqlite"));
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL").ok());
  ASSERT_TRUE(db.exec("CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                      " created_at INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL,"
                      " model_provider TEXT NOT NULL, title TEXT NOT NULL DEFAULT '')")
                  .ok());
  ASSERT_TRUE(db.exec("BEGIN").ok());
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::string header = header_size == 0 ? header_line(id, "openai") : header_of_size(id, header_size);
    const fs::path file = f.write(".codex/sessions/rollout-" + id + ".jsonl", header + kBody);
    ASSERT_TRUE(db.run("INSERT INTO threads(id,rollout_path,source,model_provider) VALUES(?,?,?,?)",
                       {id, file.string(), "cli", "openai"})
                    .ok());
  }
  ASSERT_TRUE(db.exec("COMMIT").ok());
}

std::vector<std::string> providers(Fixture& f) {
  auto db = open_db(f.at(".codex/state_5.sqlite"));
  std::vector<std::string> out;
  auto st = db.prepare("SELECT model_provider FROM threads ORDER BY id");
  EXPECT_TRUE(st.ok());
  while (st->step().value_or(false)) out.push_back(st->row().text(0).value_or(""));
  return out;
}

std::map<std::string, std::string> sessions(Fixture& f) { return tree(f.at(".codex/sessions")); }

TEST(CodexSessions, SwitchMovesSessionsAndSwitchBackRestoresRowsAndHeaders) {
  Fixture f;
  codex_with_sessions(f, 3);
  const auto headers = sessions(f);
  f.save(AgentId::codex);
  auto on = f.switch_to(AgentId::codex, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(providers(f), (std::vector<std::string>{"corva", "corva", "corva"}));
  EXPECT_NE(sessions(f), headers);
  auto off = f.switch_to(AgentId::codex, ProfileKind::original);
  ASSERT_TRUE(off.ok()) << off.error().display();
  // The sessions stay under the relay's id; the original configuration gets
  // an explicit route for that id so Codex still finds them.
  EXPECT_EQ(providers(f), (std::vector<std::string>{"corva", "corva", "corva"}));
  const std::string config = f.read(".codex/config.toml");
  EXPECT_NE(config.find("model = \"gpt-5\""), std::string::npos);
  EXPECT_EQ(config.find(kKey), std::string::npos);
  auto doc = ortavi_adapters::patches::data(config, "toml");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["model_provider"], "corva");
  EXPECT_TRUE((*doc)["model_providers"]["corva"].is_object());
  EXPECT_FALSE(fs::exists(f.at(".codex/auth.json")));
}

// The user's own configuration already reached the relay, written by hand
// under a provider id of its own: switching back gives that configuration
// back with a route for the id the sessions are kept under.
TEST(CodexSessions, HandWrittenRelayUnderItsOwnIdSwitchesBack) {
  Fixture f;
  codex_with_sessions(f, 2);
  const std::string own =
      std::string("model = \"gpt-5\"\nmodel_provider = \"myrelay\"\n\n[model_providers.myrelay]\n") +
      "name = \"My relay\"\nbase_url = \"" + kRelayV1 +
      "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-own-relay-key-0000\"\n";
  f.write(".codex/config.toml", own);
  {
    auto db = open_db(f.at(".codex/state_5.sqlite"));
    ASSERT_TRUE(db.exec("UPDATE threads SET model_provider = 'myrelay'").ok());
  }
  for (const auto& [rel, text] : sessions(f)) {
    std::string t = text;
    t.replace(t.find("\"openai\""), 8, "\"myrelay\"");
    f.write(".codex/sessions/" + rel, t);
  }
  f.save(AgentId::codex);
  auto on = f.switch_to(AgentId::codex, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(providers(f), (std::vector<std::string>{"corva", "corva"}));
  auto off = f.switch_to(AgentId::codex, ProfileKind::original);
  ASSERT_TRUE(off.ok()) << off.error().display();
  const std::string config = f.read(".codex/config.toml");
  EXPECT_EQ(config.find(kKey), std::string::npos) << config;
  auto doc = ortavi_adapters::patches::data(config, "toml");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["model_provider"], "corva");
  EXPECT_EQ((*doc)["model_providers"]["corva"]["base_url"], kRelayV1);
  EXPECT_EQ((*doc)["model_providers"]["corva"]["experimental_bearer_token"], "sk-own-relay-key-0000");
  EXPECT_EQ((*doc)["model_providers"]["myrelay"]["name"], "My relay");
  // And on again from there.
  auto again = f.switch_to(AgentId::codex, ProfileKind::site);
  ASSERT_TRUE(again.ok()) << again.error().display();
}

TEST(CodexSessions, FailedSwitchMovesRowsAndHeadersBack) {
  Fixture f;
  codex_with_sessions(f, 3);
  const auto headers = sessions(f);
  f.save(AgentId::codex);
  const std::string config = f.read(".codex/config.toml");
  auto p = f.get(AgentId::codex);
  ortavi_platform::fault::reset();
  ortavi_platform::fault::only("profile.file_written");
  ortavi_platform::fault::fail_at(1, EIO);
  auto r = f.svc().switch_to(AgentId::codex, p.revision, ProfileKind::site);
  ortavi_platform::fault::reset();
  if (!ortavi_platform::fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(providers(f), (std::vector<std::string>{"openai", "openai", "openai"}));
  EXPECT_EQ(sessions(f), headers);
  EXPECT_EQ(f.read(".codex/config.toml"), config);
}

std::vector<fs::path> backups(Fixture& f) {
  std::vector<fs::path> out;
  const fs::path root = f.at(".codex/ortavi-session-backups");
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
  return out;
}

// Each durable step of a switch failing in turn: whatever the answer, a
// switch that did not happen keeps no session backup, and one that stays
// pending keeps the backup its record names until it is recovered.
TEST(CodexSessions, FailedSwitchLeavesNoBackupBehind) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  std::vector<std::string> trace;
  {
    Fixture f;
    codex_with_sessions(f, 3);
    f.save(AgentId::codex);
    auto p = f.get(AgentId::codex);
    ortavi_platform::fault::reset();
    ortavi_platform::fault::set_trace(true);
    ASSERT_TRUE(f.svc().switch_to(AgentId::codex, p.revision, ProfileKind::site).ok());
    trace = ortavi_platform::fault::trace();
    ortavi_platform::fault::reset();
    ASSERT_EQ(backups(f).size(), 1u);
  }
  std::size_t failed = 0;
  for (std::uint64_t n = 1; n <= trace.size(); ++n) {
    SCOPED_TRACE(std::to_string(n) + " " + trace[n - 1]);
    Fixture f;
    codex_with_sessions(f, 3);
    f.save(AgentId::codex);
    const auto headers = sessions(f);
    auto p = f.get(AgentId::codex);
    ortavi_platform::fault::reset();
    ortavi_platform::fault::fail_at(n, EIO);
    auto r = f.svc().switch_to(AgentId::codex, p.revision, ProfileKind::site);
    ortavi_platform::fault::reset();
    if (r.ok()) {
      EXPECT_EQ(backups(f).size(), 1u);
      continue;
    }
    ++failed;
    if (r.error().code == "PARTIAL_WRITE") {
      // Kept for the recovery, which then takes it away.
      EXPECT_EQ(backups(f).size(), 1u);
      f.get(AgentId::codex);
    }
    EXPECT_TRUE(backups(f).empty()) << r.error().display();
    EXPECT_EQ(sessions(f), headers);
    EXPECT_EQ(providers(f), (std::vector<std::string>{"openai", "openai", "openai"}));
  }
  EXPECT_GT(failed, 0u);
}

// A write-ahead record of an earlier version holds the journal inline, its
// headers as strings or as arrays of byte values: the next start still
// moves the sessions back, and there is no backup of its naming to remove.
TEST(CodexSessions, EarlierRecordWithTheJournalInlineIsRecovered) {
  namespace sessions_ns = ortavi_infrastructure::codex_sessions;
  for (const bool byte_arrays : {false, true}) {
    SCOPED_TRACE(byte_arrays ? "byte arrays" : "strings");
    Fixture f;
    codex_with_sessions(f, 3);
    f.save(AgentId::codex);
    const auto headers = sessions(f);
    const fs::path record_file = f.profiles() / "codex.json";
    const std::string saved = f.tmp.read(record_file);

    // Killed after the sessions moved: the journal applied, the record
    // holding it inline.
    auto planned = sessions_ns::Journal::prepare(f.at(".codex"), "openai");
    ASSERT_TRUE(planned.ok() && planned->has_value());
    const sessions_ns::Journal& j = **planned;
    ASSERT_TRUE(j.apply(false).ok());
    ASSERT_EQ(providers(f), (std::vector<std::string>{"corva", "corva", "corva"}));
    json::Record inline_journal = *sessions_ns::to_json(j);
    if (byte_arrays) {
      for (auto& change : inline_journal["changes"]) {
        for (const char* name : {"header_before", "header_after"}) {
          json::Record bytes = json::Record::array();
          for (unsigned char b : change[name].get<std::string>()) bytes.push_back(b);
          change[name] = std::move(bytes);
        }
      }
    }
    json::Record record = json::Record::parse(saved);
    json::Record commit = record;
    commit["generation"] = commit["generation"].get<std::uint64_t>() + 1;
    record["pending"] = {{"before", json::Record::array()},
                         {"after", json::Record::array()},
                         {"commit", commit},
                         {"sessions", inline_journal}};
    ortavi_platform_testing::write_file(record_file, json::write(record, true) + "\n");

    f.get(AgentId::codex);
    EXPECT_EQ(providers(f), (std::vector<std::string>{"openai", "openai", "openai"}));
    EXPECT_EQ(sessions(f), headers);
    EXPECT_TRUE(json::Record::parse(f.tmp.read(record_file))["pending"].is_null());
  }
}

// A home far larger than a record could hold its headers for: the switch
// to the site and back moves every thread and the record stays small. CI
// runs a few thousand threads, ORTAVI_CRASH_FULL=1 a hundred thousand.
TEST(CodexSessions, LargeHomeSwitchesToTheSiteAndBack) {
  const bool full = ortavi_platform_testing::crash::full_matrix();
  struct Case {
    int threads;
    std::size_t header;
  };
  const std::vector<Case> cases =
      full ? std::vector<Case>{{100000, 1024}, {100000, 8192}} : std::vector<Case>{{3000, 1024}, {1000, 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads of " + std::to_string(c.header) + " bytes");
    Fixture f;
    codex_with_sessions(f, c.threads, c.header);
    f.save(AgentId::codex);
    const std::string first = f.read(".codex/sessions/rollout-t0.jsonl");
    ASSERT_EQ(first.find('\n') + 1, c.header);
    auto on = f.switch_to(AgentId::codex, ProfileKind::site);
    ASSERT_TRUE(on.ok()) << on.error().display();
    const std::vector<std::string> want(static_cast<std::size_t>(c.threads), "corva");
    EXPECT_EQ(providers(f), want);
    for (int i : {0, c.threads / 2, c.threads - 1}) {
      const std::string now = f.read(".codex/sessions/rollout-t" + std::to_string(i) + ".jsonl");
      EXPECT_NE(now.find(R"("model_provider":"corva" ,)"), std::string::npos) << i;
      EXPECT_EQ(now.size(), first.size()) << i;
    }
    // The record names the backup's journal file instead of holding it.
    const std::uintmax_t record = fs::file_size(f.profiles() / "codex.json");
    RecordProperty("record_bytes_" + std::to_string(c.threads) + "x" + std::to_string(c.header),
                   std::to_string(record));
    EXPECT_LT(record, 64u * 1024);
    const auto made = backups(f);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_LT(fs::file_size(made[0] / "metadata.json"), static_cast<std::uintmax_t>(c.threads) * 512);

    auto off = f.switch_to(AgentId::codex, ProfileKind::original);
    ASSERT_TRUE(off.ok()) << off.error().display();
    EXPECT_EQ(providers(f), want);
    auto doc = ortavi_adapters::patches::data(f.read(".codex/config.toml"), "toml");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["model_provider"], "corva");
  }
}

TEST(CodexSessions, CodexHoldingAWriteTransactionGivesTheBusyMessage) {
  Fixture f;
  codex_with_sessions(f, 2);
  f.save(AgentId::codex);
  const auto start = f.files();
  const std::string record = f.tmp.read(f.profiles() / "codex.json");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto db = sqlite::Database::open(f.at(".codex/state_5.sqlite").string(), sqlite::kReadWrite);
    if (!db || !db->exec("BEGIN IMMEDIATE").ok()) ::_exit(1);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    pollfd p{release[0], POLLIN, 0};
    ::poll(&p, 1, 20000);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto r = f.switch_to(AgentId::codex, ProfileKind::site);
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CODEX_SESSION_SWITCH") << r.error().display();
  // Nothing changed, and no partial write reported: the busy apply undid itself.
  auto now = f.files();
  for (auto it = now.begin(); it != now.end();) {
    // The session backup and SQLite's side files are not the agent's configuration.
    const bool ignore = it->first.find("ortavi-session-backups") != std::string::npos ||
                        it->first.find("state_5.sqlite") != std::string::npos;
    it = ignore ? now.erase(it) : std::next(it);
  }
  auto want = start;
  for (auto it = want.begin(); it != want.end();) {
    it = it->first.find("state_5.sqlite") != std::string::npos ? want.erase(it) : std::next(it);
  }
  EXPECT_EQ(now, want);
  EXPECT_EQ(providers(f), (std::vector<std::string>{"openai", "openai"}));
  EXPECT_EQ(f.tmp.read(f.profiles() / "codex.json"), record);
}

// A config.toml the switch created goes again when it reverts to nothing,
// also after Codex changed the model in it; one the user added to stays.
TEST(CodexSwitch, CreatedConfigThatRevertsToNothingIsRemoved) {
  struct Case {
    const char* edit;  // what replaces the written model line
    bool config_stays;
  } cases[] = {{"", false}, {"model = \"gpt-5\"", false}, {"model = \"gpt-5\"\n# mine", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit);
    Fixture f;
    f.write(".codex/auth.json", "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
    f.save(AgentId::codex);
    ASSERT_TRUE(f.switch_to(AgentId::codex, ProfileKind::site).ok());
    ASSERT_TRUE(f.exists(".codex/config.toml"));
    if (*c.edit != '\0') {
      std::string text = f.read(".codex/config.toml");
      const std::size_t at = text.find("model = \"gpt-6-astra\"");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, std::string("model = \"gpt-6-astra\"").size(), c.edit);
      f.write(".codex/config.toml", text);
    }
    auto back = f.switch_to(AgentId::codex, ProfileKind::original);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(f.exists(".codex/config.toml"), c.config_stays);
    if (c.config_stays) {
      EXPECT_EQ(f.read(".codex/config.toml"), "# mine\n");
    }
    EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
  }
}

}  // namespace
}  // namespace profile_test
