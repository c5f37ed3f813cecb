// The service locks, busy flags and the worker pool as commands meet them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "app_fixture.hpp"
#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"

namespace ortavi_desktop::testing {
namespace {

using namespace std::chrono_literals;
using ortavi_platform_testing::write_script;

class LocksTest : public AppFixture {
 protected:
  // Waits until a dialog has been shown.
  void await_dialog(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (dialogs_->shown().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(dialogs_->shown().size(), count);
  }
};

TEST_F(LocksTest, ScanWaitsForAnOpenSaveDialog) {
  auto config = home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  start();
  auto target = data_.path() / "diag.json";
  dialogs_->push({target, /*hold=*/true});
  dialogs_->push({config, /*hold=*/false});
  auto exported = async("diagnostics_export", "{}");
  await_dialog(1);
  auto scanned = async("agents_scan", "{}");
  EXPECT_EQ(scanned.wait_for(300ms), std::future_status::timeout);
  // The open dialog of config_choose_source does not wait for the backend.
  auto chosen = async("config_choose_source", R"({"agentId":"codex"})");
  await_dialog(2);
  // Its file is registered only under the backend lock.
  EXPECT_EQ(chosen.wait_for(300ms), std::future_status::timeout);
  dialogs_->release();
  EXPECT_EQ(parsed(exported.get())["data"], true);
  EXPECT_EQ(parsed(scanned.get())["ok"], true);
  auto snapshot = parsed(chosen.get())["data"];
  EXPECT_EQ(snapshot["sources"][0]["scope"], "manual");
}

// Jobs blocked on open dialogs and on the backend lock take workers; the pool
// grows past them, so the other services still answer at once.
TEST_F(LocksTest, BlockedJobsNeverStarveTheOtherServices) {
  start();
  const std::string settings_patch =
      R"({"expectedRevision":)" + std::to_string(data("app_bootstrap")["settings"]["revision"].get<std::uint64_t>()) +
      R"(,"patch":{}})";
  constexpr int kOpenDialogs = 9;
  std::vector<std::future<Reply>> chosen;
  for (int i = 0; i < kOpenDialogs; ++i) {
    dialogs_->push({std::nullopt, /*hold=*/true});
    chosen.push_back(async("config_choose_source", R"({"agentId":"codex"})"));
  }
  await_dialog(kOpenDialogs);
  // A save dialog holding the backend, and eight settings calls behind it.
  dialogs_->push({data_.path() / "diag.json", /*hold=*/true});
  auto exported = async("diagnostics_export", "{}");
  await_dialog(kOpenDialogs + 1);
  std::vector<std::future<Reply>> settings;
  for (int i = 0; i < 8; ++i) settings.push_back(async("settings_update", settings_patch));
  std::this_thread::sleep_for(200ms);

  auto started = std::chrono::steady_clock::now();
  auto profiles = async("profiles_get", "{}");
  auto site = async("site_get_status", "{}");
  ASSERT_EQ(profiles.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(site.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(parsed(profiles.get())["data"].size(), 6u);
  EXPECT_EQ(parsed(site.get())["ok"], true);
  EXPECT_GT(app_->pool().size(), 8u + kOpenDialogs);
  EXPECT_LE(app_->pool().size(), WorkerPool::kMaxThreads);
  for (auto& s : settings) EXPECT_EQ(s.wait_for(0ms), std::future_status::timeout);

  for (int i = 0; i < kOpenDialogs + 1; ++i) dialogs_->release();
  for (auto& c : chosen) EXPECT_TRUE(parsed(c.get())["data"].is_null());
  EXPECT_EQ(parsed(exported.get())["data"], true);
  // Each settings call ran once the dialog closed (the first one at the
  // read revision).
  for (auto& s : settings) {
    auto r = s.get();
    EXPECT_EQ(r.kind, Reply::Kind::answer) << r.text;
  }
}

// The pool keeps its own threads, grows only while every worker is busy, up
// to its bound, and the extra threads end once idle.
TEST_F(LocksTest, PoolGrowsToItsBoundAndShrinksWhenIdle) {
  WorkerPool pool(2, 4, 100ms);
  EXPECT_EQ(pool.size(), 2u);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> running{0};
  auto blocked = [&]() -> Result<int> {
    ++running;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return 1;
  };
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(pool.submit(blocked));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (running < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running, 4);  // the fifth waits for a worker: the bound holds
  EXPECT_EQ(pool.size(), 4u);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& j : jobs) EXPECT_EQ(*j.wait(), 1);
  until = std::chrono::steady_clock::now() + 5s;
  while (pool.size() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.size(), 2u);
  // Idle threads that ended are joined; the pool still runs jobs.
  EXPECT_EQ(*pool.submit([]() -> Result<int> { return 7; }).wait(), 7);
}

TEST_F(LocksTest, PoisonedLockAnswersCoreUnavailable) {
  start();
  auto poison = app_->pool().submit([site = app_->states().site] {
    return site->with(
        [](ortavi_infrastructure::site::SiteService&) -> Result<Nothing> { throw std::runtime_error("fault"); });
  });
  auto ended = poison.wait();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code, "LOCAL_CORE_UNAVAILABLE");
  EXPECT_TRUE(app_->states().site->poisoned());
  auto e = error("site_get_status");
  EXPECT_EQ(e["code"], "LOCAL_CORE_UNAVAILABLE");
  EXPECT_EQ(e["message"], "本地核心暂时不可用，请重新启动应用。");
  EXPECT_EQ(e["retryable"], true);
  EXPECT_EQ(error("app_bootstrap")["code"], "LOCAL_CORE_UNAVAILABLE");
  // The backend still works; the gate still answers first.
  EXPECT_EQ(data("agents_scan").size(), 6u);
  auto gate = app_->call("main", "site_get_status", request("{}", "nope"));
  EXPECT_EQ(parsed(*gate)["error"]["code"], "INPUT_INVALID");
}

TEST_F(LocksTest, JobsThatEndAbnormallyOrAreDroppedReportIt) {
  start();
  auto thrown = app_->pool().submit([]() -> Result<int> { throw std::bad_alloc(); }).wait();
  EXPECT_EQ(thrown.error().code, "LOCAL_CORE_UNAVAILABLE");
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  Job<int> dropped = [&] {
    WorkerPool pool(1);
    auto blocker = pool.submit([&]() -> Result<int> {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
      return 1;
    });
    auto queued = pool.submit([]() -> Result<int> { return 2; });
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
    EXPECT_EQ(*blocker.wait(), 1);
    return queued;
  }();
  auto r = dropped.wait();
  // Either it ran before the pool stopped or it was dropped: never lost.
  EXPECT_TRUE(r.ok() ? *r == 2 : r.error().code == "LOCAL_CORE_UNAVAILABLE");
}

TEST_F(LocksTest, SameAgentProbedTwiceIsBusyTwoAgentsBothComplete) {
  write_script(bin() / "codex", "sleep 1\necho 'codex-cli 0.50.0'\n");
  write_script(bin() / "claude", "sleep 1\necho '2.0.14 (Claude Code)'\n");
  start();
  auto a = async("agent_probe_version", R"({"agentId":"codex"})");
  std::this_thread::sleep_for(200ms);
  auto b = async("agent_probe_version", R"({"agentId":"codex"})");
  auto c = async("agent_probe_version", R"({"agentId":"claude_code"})");
  auto second = parsed(b.get());
  EXPECT_EQ(second["error"]["code"], "VERSION_BUSY");
  EXPECT_EQ(second["error"]["message"], "该 Agent 正在检测版本，请稍候。");
  auto first = parsed(a.get());
  EXPECT_EQ(first["data"]["status"], "success") << first;
  EXPECT_EQ(first["data"]["version"], "0.50.0");
  EXPECT_EQ(parsed(c.get())["data"]["version"], "2.0.14");
  // Cleared afterwards.
  EXPECT_EQ(data("agent_probe_version", R"({"agentId":"codex"})")["status"], "success");
}

TEST_F(LocksTest, TwoConnectionTestsAtOnceAnswerProbeBusy) {
  ortavi_platform_testing::TestServer server;
  auto slow = ortavi_platform_testing::Reply::json(R"({"status":"completed","output":[]})");
  slow.stall_before_head = 1500ms;
  server.otherwise(slow);
  auto env = make_env();
  env.extra_ca_pem = server.ca_pem();
  start(std::move(env));
  std::string payload = R"({"kind":"reachability","baseUrl":")" + server.url("/v1") +
                        R"(","protocol":"responses","auth":"bearer","model":"m","key":"sk-test-1234567890"})";
  auto first = async("provider_test", payload);
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  auto second = parsed(async("provider_test", payload).get());
  EXPECT_EQ(second["error"]["code"], "PROBE_BUSY");
  EXPECT_EQ(second["error"]["message"], "已有测试正在运行，请等待完成。");
  auto done = parsed(first.get());
  EXPECT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["data"]["status"], "reachable") << done;
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(LocksTest, InstallingFlagLeavesSiteAndBackendCommandsRunning) {
  start();
  app_->states().updates.installing->store(true);
  EXPECT_EQ(data("site_get_status")["credentialState"], "missing");
  EXPECT_EQ(data("agents_scan").size(), 6u);
  app_->states().updates.installing->store(false);
}

}  // namespace
}  // namespace ortavi_desktop::testing
