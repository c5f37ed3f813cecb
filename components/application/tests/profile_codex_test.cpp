// Codex with a real SQLite state database and session files.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

namespace sqlite = ortavi_platform::sqlite;

std::string header_line(std::string_view id, std::string_view provider) {
  return std::string(R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")") +
         std::string(id) + R"(","cwd":"/work/app","source":"cli","model_provider":)" +
         json::write(json::Value(std::string(provider))) + R"(,"git":{"branch":"main"}}})" + "\n";
}

constexpr const char* kBody = R"({"type":"event_msg","payload":{"type":"token_count"}})" "\n";

sqlite::Database open_db(const fs::path& p) {
  auto db = sqlite::Database::open(p.string(), sqlite::kReadWrite | sqlite::kCreate);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// A Codex home with `n` threads on the built-in provider.
void codex_with_sessions(Fixture& f, int n) {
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
    const fs::path file = f.write(".codex/sessions/rollout-" + id + ".jsonl", header_line(id, "openai") + kBody);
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
  const std::string own = std::string("model = \"gpt-5\"\nmodel_provider = \"myrelay\"\n\n[model_providers.myrelay]\n") +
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
    const char* edit;     // what replaces the written model line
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
    if (c.config_stays) EXPECT_EQ(f.read(".codex/config.toml"), "# mine\n");
    EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
  }
}

}  // namespace
}  // namespace profile_test
