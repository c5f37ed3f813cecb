// The profile commands: end to end through the headless driver on fixture
// homes with fake agent programs, and the profile lock against an update
// install in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "driver_fixture.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ortavi_platform::json::Value;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;

// A byte-order mark, CRLF line ends and a layout of its own.
constexpr const char* kClaude =
    "\xEF\xBB\xBF{\r\n    \"model\":   \"opus\",\r\n  \"env\": {\"ANTHROPIC_BASE_URL\": "
    "\"https://elsewhere.example\", \"KEEP\": 1}\r\n}\r\n";
constexpr const char* kBalance = R"({"code":true,"data":{"object":"token_usage","total_available":100,"total_used":5,)"
                                 R"("total_granted":105,"unlimited_quota":false}})";

std::string payload(const std::string& agent, const std::string& revision, const std::string& rest = "") {
  return R"({"agentId":")" + agent + R"(","revision":")" + revision + "\"" + rest + "}";
}

class ProfileDriverTest : public DriverFixture {
 protected:
  std::string revision(DriverProcess& d, int agent) {
    auto list = call(d, "profiles_get", "{}");
    EXPECT_EQ(list["ok"], true) << list;
    return list["data"][agent]["revision"].get<std::string>();
  }
  // Fake programs that note every run in `ran()` and fail.
  void failing_programs(std::initializer_list<const char*> names) {
    for (const char* name : names) write_script(bin() / name, "echo \"$@\" >> \"" + ran().string() + "\"\nexit 1\n");
  }
  fs::path ran() const { return home_.path() / "ran"; }
  std::size_t runs() const {
    if (!fs::exists(ran())) return 0;
    std::string text = TempDir::read(ran());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ProfileDriverTest, SwitchToTheSiteAndBackGivesTheStartBytes) {
  auto settings = home_.write(".claude/settings.json", kClaude);
  write_script(bin() / "claude", "echo '2.0.0 (Claude Code)'\n");
  auto d = serve();
  auto saved = call(*d, "profile_save",
                    payload("claude_code", revision(*d, 1),
                            R"(,"key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":false)"));
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["data"]["maskedKey"], "sk-sit••••••ijkl");
  EXPECT_EQ(TempDir::read(settings), kClaude);
  for (int round = 0; round < 2; ++round) {
    std::string start = saved["data"]["revision"];
    auto site = call(*d, "profile_switch", payload("claude_code", start, R"(,"kind":"site")"));
    ASSERT_EQ(site["ok"], true) << site;
    EXPECT_EQ(site["data"]["active"], "site");
    std::string written = TempDir::read(settings);
    EXPECT_NE(written, kClaude);
    EXPECT_NE(written.find("\"KEEP\": 1"), std::string::npos);
    EXPECT_NE(written.find("\r\n"), std::string::npos);
    auto stale = call(*d, "profile_switch", payload("claude_code", start, R"(,"kind":"original")"));
    EXPECT_EQ(stale["error"]["code"], "PROFILE_CONFLICT");
    EXPECT_EQ(TempDir::read(settings), written);
    auto back = call(*d, "profile_switch",
                     payload("claude_code", site["data"]["revision"].get<std::string>(), R"(,"kind":"original")"));
    ASSERT_EQ(back["ok"], true) << back;
    EXPECT_EQ(back["data"]["active"], "original");
    EXPECT_EQ(TempDir::read(settings), kClaude);
    saved = back;
  }
}

TEST_F(ProfileDriverTest, OriginalStartsNoChild) {
  failing_programs({"codex", "opencode"});
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  home_.write(".config/opencode/opencode.json", "{}\n");
  auto d = serve();
  auto list = call(*d, "profiles_get", "{}");
  ASSERT_EQ(list["ok"], true) << list;
  fs::remove(ran());  // profiles_get probes OpenCode while its major is unknown
  for (int agent : {0, 2}) {
    auto r = call(*d, "profile_switch",
                  payload(agent == 0 ? "codex" : "opencode", list["data"][agent]["revision"].get<std::string>(),
                          R"(,"kind":"original")"));
    EXPECT_EQ(r["error"]["code"], "BACKUP_MISSING") << r;
  }
  EXPECT_FALSE(fs::exists(ran()));
}

TEST_F(ProfileDriverTest, OpenCodeIsProbedWhenDueAndBeforeEverySiteSwitch) {
  write_script(bin() / "opencode", "echo \"$@\" >> \"" + ran().string() + "\"\necho '1.4.2'\n");
  home_.write(".config/opencode/opencode.json", "{}\n");
  auto d = serve();
  auto clock = [&](int ms) {
    d->send(R"({"control":"clock","advanceMs":)" + std::to_string(ms) + "}");
    EXPECT_TRUE(d->until("control"));
  };
  std::string rev = revision(*d, 2);
  EXPECT_EQ(runs(), 1u);
  revision(*d, 2);
  clock(29999);
  revision(*d, 2);
  EXPECT_EQ(runs(), 1u);  // known major, probed 29.999 s ago
  clock(1);
  revision(*d, 2);
  EXPECT_EQ(runs(), 2u);
  // A switch to the site probes however recent the last probe is.
  auto r = call(*d, "profile_switch", payload("opencode", rev, R"(,"kind":"site")"));
  EXPECT_EQ(r["ok"], false) << r;  // no key saved
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(TempDir::read(home_.path() / ".config/opencode/opencode.json"), "{}\n");
}

// The probe's age is elapsed time: a clock set back an hour delays nothing.
TEST_F(ProfileDriverTest, OpenCodeProbeAgeIgnoresTheClockBeingSetBack) {
  write_script(bin() / "opencode", "echo \"$@\" >> \"" + ran().string() + "\"\necho '1.4.2'\n");
  home_.write(".config/opencode/opencode.json", "{}\n");
  auto d = serve();
  auto control = [&](const std::string& what) {
    d->send(R"({"control":"clock",)" + what + "}");
    EXPECT_TRUE(d->until("control"));
  };
  revision(*d, 2);
  EXPECT_EQ(runs(), 1u);
  control(R"("set":"2026-12-16T11:00:00Z")");
  control(R"("advanceMs":29999)");
  revision(*d, 2);
  EXPECT_EQ(runs(), 1u);
  control(R"("advanceMs":1)");
  revision(*d, 2);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(ProfileDriverTest, CodexWithoutCatalogOrProgramChangesNothing) {
  auto config = home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  auto d = serve();
  auto saved =
      call(*d, "profile_save",
           payload("codex", revision(*d, 0), R"(,"key":"sk-site-abcdefghijkl","model":"gpt-5","activate":false)"));
  ASSERT_EQ(saved["ok"], true) << saved;
  auto record = data_.path() / "app" / "profiles" / "codex.json";
  std::string record_before = TempDir::read(record);
  std::string rev = saved["data"]["revision"];

  // No program at all, then one that fails: neither touches a file.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) failing_programs({"codex"});
    for (const char* activate : {"switch", "save"}) {
      auto r = std::string(activate) == "switch"
                   ? call(*d, "profile_switch", payload("codex", rev, R"(,"kind":"site")"))
                   : call(*d, "profile_save", payload("codex", rev, R"(,"model":"gpt-5","activate":true)"));
      EXPECT_EQ(r["error"]["code"], "CODEX_CATALOG_UNAVAILABLE") << r;
      EXPECT_EQ(r["error"]["message"], "无法读取 Codex 自带模型定义。请升级 Codex 后重试；原配置未修改。");
      EXPECT_EQ(r["error"]["retryable"], true);
    }
    EXPECT_EQ(TempDir::read(config), "model = \"gpt-5\"\n");
    EXPECT_FALSE(fs::exists(home_.path() / ".codex" / "auth.json"));
    EXPECT_EQ(TempDir::read(record), record_before);
  }
  EXPECT_NE(TempDir::read(ran()).find("debug models --bundled"), std::string::npos);
  // The documents' dry run drops the refresh's failure; with no model list
  // the service itself answers.
  auto docs = call(*d, "profile_documents", payload("codex", rev, R"(,"kind":"site")"));
  EXPECT_EQ(docs["error"]["code"], "CODEX_CATALOG_UNAVAILABLE") << docs;
}

TEST_F(ProfileDriverTest, CodexSwitchesWithItsModelCache) {
  auto config = home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  home_.write(".codex/models_cache.json", R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"}]})");
  failing_programs({"codex"});
  auto d = serve();
  auto saved =
      call(*d, "profile_save",
           payload("codex", revision(*d, 0), R"(,"key":"sk-site-abcdefghijkl","model":"gpt-5","activate":true)"));
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["data"]["active"], "site");
  EXPECT_FALSE(fs::exists(ran()));  // the cache was enough
  EXPECT_NE(TempDir::read(home_.path() / ".codex" / "auth.json").find("sk-site-abcdefghijkl"), std::string::npos);
  auto back = call(*d, "profile_switch",
                   payload("codex", saved["data"]["revision"].get<std::string>(), R"(,"kind":"original")"));
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_FALSE(fs::exists(home_.path() / ".codex" / "auth.json"));
}

TEST_F(ProfileDriverTest, UsageWithOnlyTheTokenLogFailing) {
  ortavi_platform_testing::TestServer relay;
  relay.on("/api/usage/token/", ortavi_platform_testing::Reply::json(kBalance));
  relay.on("/api/log/token", ortavi_platform_testing::Reply::text("down", 503));
  auto ca = data_.write("ca.pem", relay.ca_pem());
  home_.write(".claude/settings.json", "{}\n");
  auto d = serve({"--relay-origin", relay.origin(), "--ca", ca.string()});
  auto missing = call(*d, "profile_usage", payload("claude_code", revision(*d, 1)));
  EXPECT_EQ(missing["error"]["code"], "KEY_MISSING");
  EXPECT_EQ(relay.request_count(), 0u);
  auto saved = call(*d, "profile_save",
                    payload("claude_code", revision(*d, 1),
                            R"(,"key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":false)"));
  ASSERT_EQ(saved["ok"], true) << saved;
  auto usage = call(*d, "profile_usage", payload("claude_code", saved["data"]["revision"].get<std::string>()));
  ASSERT_EQ(usage["ok"], true) << usage;
  EXPECT_EQ(usage["data"]["usage"]["totalAvailable"], "100") << usage;
  EXPECT_TRUE(usage["data"]["usageError"].is_null());
  EXPECT_TRUE(usage["data"]["tokenUsage"].is_null());
  EXPECT_EQ(usage["data"]["tokenUsageError"]["code"], "SITE_UNAVAILABLE");
  ASSERT_EQ(relay.request_count(), 2u);
  for (const auto& r : relay.requests()) EXPECT_EQ(r.header("authorization"), "Bearer sk-site-abcdefghijkl");
  // The cache shows the figures in the next list.
  auto list = call(*d, "profiles_get", "{}");
  EXPECT_EQ(list["data"][1]["usage"], usage["data"]["usage"]);
}

TEST_F(ProfileDriverTest, ProfileTestUsesTheAgentsProtocolAndKey) {
  ortavi_platform_testing::TestServer relay;
  relay.on("/v1/messages", ortavi_platform_testing::Reply::json(R"({"content":[{"type":"text","text":"OK"}]})"));
  relay.on("/v1/chat/completions",
           ortavi_platform_testing::Reply::json(
               R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"OK"}}]})"));
  auto ca = data_.write("ca.pem", relay.ca_pem());
  auto d = serve({"--relay-origin", relay.origin(), "--ca", ca.string()});
  // No key given and none saved: refused before any request.
  auto empty = call(*d, "profile_test", payload("deepseek_harness", revision(*d, 3), R"(,"model":"m")"));
  EXPECT_EQ(empty["ok"], false) << empty;
  EXPECT_EQ(relay.request_count(), 0u);
  auto harness = call(*d, "profile_test",
                      payload("deepseek_harness", revision(*d, 3), R"(,"key":"sk-given-abcdefghij","model":"m")"));
  ASSERT_EQ(harness["ok"], true) << harness;
  EXPECT_EQ(harness["data"]["status"], "model_ok") << harness;
  auto workbuddy =
      call(*d, "profile_test", payload("workbuddy", revision(*d, 4), R"(,"key":"sk-given-abcdefghij","model":"m")"));
  EXPECT_EQ(workbuddy["data"]["status"], "model_ok") << workbuddy;
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-given-abcdefghij");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-given-abcdefghij");
  auto stale = call(*d, "profile_test", payload("workbuddy", std::string(64, '0'), R"(,"key":"k","model":"m")"));
  EXPECT_EQ(stale["error"]["code"], "PROFILE_CONFLICT");
  EXPECT_EQ(relay.request_count(), 2u);
}

class ProfileLockTest : public AppFixture {
 protected:
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  std::atomic<int> restarts_{0};

  void start_with_release() {
    updater_->release = UpdateHandle{"0.2.0", std::nullopt, "https://updates.example/ortavi/a.tar.gz", "sig", {}};
    auto env = make_env();
    env.updater = updater_;
    env.restart = [this] { ++restarts_; };
    start(std::move(env));
    EXPECT_EQ(data("app_check_update")["status"], "available");
  }
  bool wait_for(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  }
};

TEST_F(ProfileLockTest, WhileAnInstallWritesProfileCommandsAreBusyAndSiteCommandsRun) {
  auto settings = home_.write(".claude/settings.json", "{}\n");
  start_with_release();
  auto list = data("profiles_get");
  ASSERT_EQ(list.size(), 6u);
  std::string rev = list[1]["revision"];
  updater_->hold = true;
  updater_->hold_install = true;
  auto install = async("app_install_update", R"({"version":"0.2.0"})");
  ASSERT_TRUE(wait_for([&] { return updater_->downloading(); }));
  // While the archive downloads, profile operations go on.
  EXPECT_FALSE(app_->states().updates.installing->load());
  EXPECT_EQ(data("profiles_get").size(), 6u);
  auto noted = data("profile_note", payload("claude_code", rev, R"(,"kind":"site","note":"d")"));
  EXPECT_EQ(noted["siteNote"], "d");
  rev = noted["revision"].get<std::string>();
  EXPECT_EQ(error("app_check_update")["code"], "UPDATE_BUSY");

  // The verified archive is being installed: profile operations wait outside.
  updater_->release_download();
  ASSERT_TRUE(wait_for([&] { return updater_->installing(); }));
  EXPECT_TRUE(app_->states().updates.installing->load());
  auto busy = error("profiles_get");
  EXPECT_EQ(busy["code"], "UPDATE_BUSY");
  EXPECT_EQ(busy["message"], "应用正在安装更新，请完成后重试。");
  EXPECT_EQ(busy["retryable"], true);
  for (auto [command, rest] : std::vector<std::pair<std::string, std::string>>{
           {"profile_note", R"(,"kind":"site","note":"n")"},
           {"profile_save", R"(,"key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":true)"},
           {"profile_switch", R"(,"kind":"site")"},
           {"profile_read_draft", ""},
           {"profile_usage", ""},
           {"profile_test", R"(,"model":"m")"},
           {"profile_documents", R"(,"kind":"site")"},
           {"profile_migrate_backup", ""},
       }) {
    EXPECT_EQ(error(command, payload("claude_code", rev, rest))["code"], "UPDATE_BUSY") << command;
  }
  // Codex's catalog refresh is refused at its own store job.
  home_.write(".codex/models_cache.json", R"({"models":[{"slug":"gpt-5"}]})");
  EXPECT_EQ(
      error("profile_switch", payload("codex", list[0]["revision"].get<std::string>(), R"(,"kind":"site")"))["code"],
      "UPDATE_BUSY");
  EXPECT_EQ(TempDir::read(settings), "{}\n");
  EXPECT_EQ(data("site_get_status")["credentialState"], "missing");
  EXPECT_EQ(data("agents_scan").size(), 6u);
  EXPECT_EQ(error("app_check_update")["code"], "UPDATE_BUSY");

  updater_->release_hold();
  ASSERT_TRUE(wait_for([&] { return restarts_ == 1; }));
  ASSERT_TRUE(wait_for([&] { return !app_->states().updates.installing->load(); }));
  noted = data("profile_note", payload("claude_code", rev, R"(,"kind":"site","note":"n")"));
  EXPECT_EQ(noted["siteNote"], "n");
  EXPECT_THROW(install.get(), std::future_error);  // a restart answers nothing
}

TEST_F(ProfileLockTest, TheInstallStepWaitsForTheRunningProfileJob) {
  start_with_release();
  std::promise<void> entered;
  std::promise<void> leave;
  auto held = app_->pool().submit([p = app_->states().profiles, &entered, f = leave.get_future().share()] {
    return p->with([&](ortavi_application::profiles::ProfileService&) -> Result<int> {
      entered.set_value();
      f.wait();
      return 1;
    });
  });
  entered.get_future().wait();
  std::atomic<int> messages{0};
  app_->dispatch(
      "main", "app_install_update", args_for("app_install_update", R"({"version":"0.2.0"})"), [](Reply) {},
      [&](std::string_view) {
        ++messages;
        return true;
      });
  // The download runs beside the profile job ("downloading" 0, "installing");
  // the step that writes does not start before the job has ended.
  EXPECT_TRUE(wait_for([&] { return messages == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(updater_->installs(), 0);
  EXPECT_FALSE(app_->states().updates.installing->load());
  leave.set_value();
  EXPECT_EQ(held.wait().value(), 1);
  EXPECT_TRUE(wait_for([&] { return restarts_ == 1; }));
  EXPECT_EQ(updater_->installs(), 1);
  EXPECT_EQ(messages, 2);
}

TEST_F(ProfileLockTest, PoisonedProfileLockIsCheckedBeforeTheInstallFlag) {
  start();
  (void)app_->pool()
      .submit([p = app_->states().profiles] {
        return p->with(
            [](ortavi_application::profiles::ProfileService&) -> Result<int> { throw std::runtime_error("x"); });
      })
      .wait();
  app_->states().updates.installing->store(true);
  EXPECT_EQ(error("profiles_get")["code"], "LOCAL_CORE_UNAVAILABLE");
  app_->states().updates.installing->store(false);
  EXPECT_EQ(error("profile_read_draft", payload("codex", std::string(64, '0')))["code"], "LOCAL_CORE_UNAVAILABLE");
  EXPECT_EQ(data("site_get_status")["credentialState"], "missing");
}

}  // namespace
}  // namespace ortavi_desktop::testing
