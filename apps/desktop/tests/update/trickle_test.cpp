// A trickling update server: the manifest fetch ends at its total limit,
// the archive download at its rate floor, and profile operations run
// normally while bytes trickle in. The limits are shortened here; the
// build's own values are checked beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "../app_fixture.hpp"
#include "ortavi_desktop/self_updater.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "update_fixture.hpp"

namespace ortavi_desktop::testing {
namespace {

namespace su = self_updater;
using namespace std::chrono_literals;
using namespace update_testing;
using ortavi_platform_testing::TempDir;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Serves `body` one byte every `gap` (its length announced), counting the
// requests that reached it.
httplib::Server::Handler trickle(std::string body, std::chrono::milliseconds gap, std::atomic<int>* started) {
  return [body, gap, started](const httplib::Request&, httplib::Response& res) {
    if (started != nullptr) ++*started;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, gap](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(gap);
                               return sink.is_writable() && sink.write(body.data() + offset, 1);
                             });
  };
}

std::string payload(const std::string& agent, const std::string& revision, const std::string& rest = "") {
  return R"({"agentId":")" + agent + R"(","revision":")" + revision + "\"" + rest + "}";
}

TEST(UpdateLimits, TheBuildUsesTheStatedLimits) {
  const su::Settings s = su::built_in();
  EXPECT_EQ(s.manifest_timeout, 30s);
  EXPECT_EQ(s.archive_min_rate, 10u * 1024);
  EXPECT_EQ(s.archive_min_rate_window, 30s);
  EXPECT_EQ(s.stall_timeout, 30s);
}

class Trickle : public AppFixture {
 protected:
  TempDir tmp;
  Keys keys = Keys::make(tmp / "keys");
  UpdateServer server;
  const std::string archive = app_archive("0.2.0");
  std::string manifest;
  std::atomic<int> restarts{0};

  void SetUp() override {
    const std::string sig = keys.sign(archive, "version:0.2.0 file:corvana.tar.gz");
    manifest =
        nlohmann::json{
            {"version", "0.2.0"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("/ortavi/corvana.tar.gz")}, {"signature", base64(sig)}}}}}}
            .dump();
    su::Settings s;
    s.endpoints = {server.url("/ortavi/latest.json")};
    s.pubkey = keys.setting();
    s.update_host = "127.0.0.1";
    s.update_port = server.port();
    s.running_version = "0.1.3";
    s.target = "linux-x86_64";
    s.install_root = tmp / "install";
    s.manifest_timeout = 2s;
    s.archive_min_rate_window = 2s;
    auto env = make_env();
    env.updater = std::make_shared<su::SystemUpdater>(s);
    env.update_host = "127.0.0.1";
    env.update_port = server.port();
    env.restart = [this] { ++restarts; };
    start(std::move(env));
  }
};

TEST_F(Trickle, SlowServersEndTheCallsInTimeAndProfilesSwitchMeanwhile) {
  auto settings = home_.write(".claude/settings.json", "{}\n");
  ortavi_platform_testing::write_script(bin() / "claude", "echo '2.0.0 (Claude Code)'\n");
  std::string rev = data("profiles_get")[1]["revision"];
  auto saved = data(
      "profile_save",
      payload("claude_code", rev, R"(,"key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":false)"));
  rev = saved["revision"].get<std::string>();

  // The manifest, a byte every 250 ms: the 2 s total limit ends the check.
  std::atomic<int> manifest_requests{0};
  server.on("/ortavi/latest.json", trickle(manifest, 250ms, &manifest_requests));
  auto t0 = Clock::now();
  auto failed = error("app_check_update");
  EXPECT_EQ(failed["code"], "UPDATE_FAILED");
  EXPECT_GE(seconds_since(t0), 1.5);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(manifest_requests, 1);

  server.on("/ortavi/latest.json",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  ASSERT_EQ(data("app_check_update")["status"], "available");

  // The archive, a byte every 100 ms (10 B/s, under the floor of 10 KiB/s
  // averaged over 2 s): the install fails, and until then the profiles are
  // free.
  std::atomic<int> archive_requests{0};
  server.on("/ortavi/corvana.tar.gz", trickle(archive, 100ms, &archive_requests));
  t0 = Clock::now();
  auto install = async("app_install_update", R"({"version":"0.2.0"})");
  while (archive_requests == 0 && seconds_since(t0) < 5) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(archive_requests, 1);
  const auto switch_started = Clock::now();
  auto site = data("profile_switch", payload("claude_code", rev, R"(,"kind":"site")"));
  EXPECT_LT(seconds_since(switch_started), 1.0);
  EXPECT_EQ(site["active"], "site");
  EXPECT_NE(TempDir::read(settings).find("sk-site-abcdefghijkl"), std::string::npos);
  EXPECT_EQ(data("profiles_get")[1]["active"], "site");
  EXPECT_EQ(error("app_check_update")["code"], "UPDATE_BUSY");  // one update operation at a time
  ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
  auto answer = parsed(install.get());
  EXPECT_EQ(answer["error"]["code"], "UPDATE_FAILED") << answer;
  EXPECT_GE(seconds_since(t0), 1.5);
  EXPECT_LT(seconds_since(t0), 6.0);
  EXPECT_FALSE(app_->states().updates.installing->load());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "install" / "current")));

  // Served at full speed, the retry installs without a new check.
  server.on("/ortavi/corvana.tar.gz",
            [this](const httplib::Request&, httplib::Response& res) { res.set_content(archive, "application/gzip"); });
  auto retry = async("app_install_update", R"({"version":"0.2.0"})");
  t0 = Clock::now();
  while (restarts == 0 && seconds_since(t0) < 10) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "install" / "current"), "versions/0.2.0");
}

}  // namespace
}  // namespace ortavi_desktop::testing
