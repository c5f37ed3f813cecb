// An application over a fixture home and data directory, with a fake
// keychain, scripted dialogs and a recording opener.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_desktop/app.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "requests.hpp"

namespace ortavi_desktop::testing {

// Records what it was asked to open; fails while `fail` is set.
class RecordingOpener final : public Opener {
 public:
  Status open_directory(const std::filesystem::path& dir) override { return note(dir.string()); }
  Status open_url(std::string_view url) override { return note(std::string(url)); }
  std::vector<std::string> opened() const {
    // Locked because commands may open things from another thread than the one the test reads on.
    std::lock_guard lock(mu_);
    return opened_;
  }
  bool fail = false;

 private:
  Status note(std::string what) {
    std::lock_guard lock(mu_);
    // Recorded before `fail` is looked at, so a test can see the attempt even when it was made to
    // fail.
    opened_.push_back(std::move(what));
    if (fail) return ortavi_platform::AppError::make("OPENER_FAILED", "x", true);
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// On unreadable text the test is marked failed but goes on with a default value, so the caller
// does not dereference an error.
inline ortavi_platform::json::Value parsed(const Reply& r) {
  auto v = ortavi_platform::json::parse_strict(r.text);
  EXPECT_TRUE(v.ok()) << r.text;
  return v.ok() ? *v : ortavi_platform::json::Value();
}

// An updater scripted by the test.
class FakeUpdater final : public Updater {
 public:
  UpdaterConfig config_value{{"https://updates.example/ortavi/latest.json"}, "RWQ-public-key"};
  // Left empty, a check reports "current"; set, it becomes the offered update.
  std::optional<UpdateHandle> release;
  bool fail_install = false;
  // Each entry is reported as one chunk: {40, 60} with a total of 100 gives two calls, both with
  // that total.
  std::vector<std::uint64_t> pieces;
  // Empty stands for a download of unknown length.
  std::optional<std::uint64_t> total;
  // Stays 0 when the command stops earlier, for instance on a blank public key.
  int checks = 0;
  // While set, an install waits in its download, or after its install gate
  // (in the step that writes), until `release_hold()`.
  bool hold = false;
  bool hold_install = false;

  // Opens only the first gate, so with hold_install also set the install moves on and stops again
  // in the writing step.
  void release_download() {
    std::lock_guard lock(mu_);
    hold = false;
    cv_.notify_all();
  }
  void release_hold() {
    std::lock_guard lock(mu_);
    hold = false;
    hold_install = false;
    cv_.notify_all();
  }
  // True only while an install waits at the download gate, so a test can poll it before acting.
  bool downloading() {
    std::lock_guard lock(mu_);
    return downloading_;
  }
  bool installing() {
    std::lock_guard lock(mu_);
    return installing_;
  }
  int installs() {
    std::lock_guard lock(mu_);
    return installs_;
  }

  Result<UpdaterConfig> config() override { return config_value; }
  // Checks that the command passes on its 30 second limit and the first configured endpoint.
  Result<std::optional<UpdateHandle>> check(const UpdaterSettings& s) override {
    ++checks;
    EXPECT_EQ(s.timeout, std::chrono::seconds(30));
    EXPECT_EQ(s.endpoint, config_value.endpoints.front());
    return release;
  }
  // Plays the updater's order of calls: chunks, on_done, before_install, then the write. The two
  // waits let a test stop it before the first chunk or after the gate.
  Status download_and_install(const UpdateHandle&, const ChunkSink& on_chunk, const std::function<void()>& on_done,
                              const std::function<Status()>& before_install) override {
    {
      std::unique_lock lock(mu_);
      downloading_ = true;
      // Passes at once when `hold` is not set. The lock is given up while waiting, which lets the
      // test thread call the release methods.
      cv_.wait(lock, [&] { return !hold; });
      downloading_ = false;
    }
    for (auto p : pieces) on_chunk(p, total);
    // Comes before both callbacks, so a bad signature leaves profile operations open throughout.
    if (fail_install) return AppError::make("SIGNATURE", "bad", false);
    on_done();
    // A refused gate ends the install before the writing step, and installs() does not grow.
    if (auto gate = before_install(); !gate.ok()) return gate;
    // Locked again only now: the gate may wait for a running profile operation, and the test must
    // be able to read the state meanwhile.
    std::unique_lock lock(mu_);
    installing_ = true;
    cv_.wait(lock, [&] { return !hold_install; });
    installing_ = false;
    ++installs_;
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool downloading_ = false;
  bool installing_ = false;
  int installs_ = 0;
};

class AppFixture : public ::testing::Test {
 protected:
  // Builds the environment without starting anything, so a test can change it and pass it to
  // start(env). No updater is put in here; tests of the update commands add one.
  AppEnv make_env() {
    AppEnv env;
    env.environment.home = home_.path();
    // Empty variables and a search path of one fixture directory keep the host's own tools and
    // settings out of the results.
    env.environment.variables = ortavi_infrastructure::DiscoveryContext::Variables{};
    env.environment.path_dirs = std::vector<std::filesystem::path>{bin()};
    env.environment.os = "linux";
    env.environment.arch = "x86_64";
    env.data_dir = data_.path() / "app";
    env.temp_dir = data_.path();
    // The fixture keeps its own pointer to these fakes, so a test can script or inspect them while
    // the application runs.
    env.keychain = keychain_;
    env.dialogs = dialogs_;
    env.opener = opener_;
    return env;
  }
  void start(AppEnv env) {
    auto app = App::start(std::move(env));
    // A fatal assertion only leaves this function; the test body goes on with app_ empty unless it
    // checks for that.
    ASSERT_TRUE(app.ok()) << app.error().display();
    app_ = std::move(app).value();
  }
  void start() { start(make_env()); }

  // Another window name than "main" lets a test reach the refusal of the gate.
  Reply call(std::string_view command, std::string_view payload, std::string_view window = "main") {
    auto r = app_->call(window, command, args_for(command, payload));
    EXPECT_TRUE(r.has_value()) << command;
    // An empty result means the call was not handled; the test then fails but still gets a reply
    // to look at.
    return r.value_or(Reply{Reply::Kind::rejected, "unhandled"});
  }
  // The answer's `data` (expecting ok true) or `error` (ok false).
  ortavi_platform::json::Value data(std::string_view command, std::string_view payload = "{}") {
    auto r = call(command, payload);
    EXPECT_EQ(r.kind, Reply::Kind::answer) << r.text;
    auto v = parsed(r);
    // The default is the wrong answer on purpose: a reply without "ok" fails here, and error()
    // uses true for the same reason.
    EXPECT_EQ(v.value("ok", false), true) << r.text;
    return v.contains("data") ? v["data"] : ortavi_platform::json::Value();
  }
  ortavi_platform::json::Value error(std::string_view command, std::string_view payload = "{}") {
    auto r = call(command, payload);
    EXPECT_EQ(r.kind, Reply::Kind::answer) << r.text;
    auto v = parsed(r);
    EXPECT_EQ(v.value("ok", true), false) << r.text;
    return v.contains("error") ? v["error"] : ortavi_platform::json::Value();
  }

  // Starts a call and returns its reply's future.
  std::future<Reply> async(std::string_view command, std::string_view payload) {
    // Shared because the reply callback may be copied, and a promise itself cannot be.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool handled = app_->dispatch("main", command, args_for(command, payload),
                                  [promise](Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled);
    return future;
  }

  // Only names the directory; a test that needs a fake tool has to create it there.
  std::filesystem::path bin() const { return home_.path() / "bin"; }

  ortavi_platform_testing::TempDir home_;
  ortavi_platform_testing::TempDir data_;
  std::shared_ptr<ortavi_platform_testing::FakeKeychain> keychain_ =
      std::make_shared<ortavi_platform_testing::FakeKeychain>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  // Declared last and so destroyed first, while the directories and fakes it uses still exist.
  std::unique_ptr<App> app_;
};

}  // namespace ortavi_desktop::testing
