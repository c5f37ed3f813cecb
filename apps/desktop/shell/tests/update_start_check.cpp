// The update that sticks, in the real program: an update installed from the
// loopback server runs at the next ordinary start of the built program; a
// broken installed version falls back to the built one; a mislabelled one
// does not start itself in a loop. Run under scripts/with-display and
// scripts/with-keyring.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ortavi_platform_testing/temp_dir.hpp"
#include "shell_process.hpp"
#include "update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
using namespace std::chrono_literals;
using ortavi_platform_testing::TempDir;
using shell_testing::ShellProcess;
using update_testing::UpdateServer;

constexpr const char* kRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Calls one command through the page's bridge; its envelope, parsed.
json::Value invoke_core(const ShellProcess& shell, const std::string& command, const std::string& payload) {
  auto r = shell.eval("return await window.__ORTAVI_BRIDGE__.invoke('" + command + "', {request: {requestId: '" +
                      kRequestId + "', payload: " + payload + "}});");
  if (!r.value("ok", false) || !r["value"].is_string()) return json::Value{{"eval", r}};
  auto v = json::parse_strict(r["value"].get<std::string>());
  return v.ok() ? *v : json::Value{{"unparsed", r}};
}

// A process that has ended (or is a zombie no one reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An answer (or eval result holding one) that is UPDATE_BUSY: the page's own
// update check was running.
bool busy(const json::Value& answer) { return json::write(answer).find("UPDATE_BUSY") != std::string::npos; }

// Processes running this build's program.
int running_builds() {
  const fs::path exe = fs::canonical(CORVANA_EXE);
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && !gone(std::atoi(e.path().filename().c_str()))) ++n;
  }
  return n;
}

class UpdateStart : public ::testing::Test {
 protected:
  TempDir tmp;
  UpdateServer server;
  update_testing::Keys keys = update_testing::Keys::make(tmp / "keys");
  fs::path record = tmp / "record";

  fs::path root() const { return tmp / "data" / "dev.ortavi.desktop" / "install"; }
  std::map<std::string, std::string> env() const {
    return {{"ORTAVI_SHELL_UPDATE_PUBKEY", keys.setting()},
            {"ORTAVI_SHELL_UPDATE_PORT", std::to_string(server.port())},
            {"CORVANA_TEST_RECORD", record.string()}};
  }
  // The lines the installed 0.2.0 has written: "<version> <pid> <handed over>".
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(TempDir::read(record));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      out.push_back(w);
    }
    return out;
  }
  // Publishes 0.2.0: a program that notes its start and runs until ended.
  void publish() {
    const std::string archive = update_testing::tar_gz(
        {{"corvana",
          "#!/bin/sh\necho \"0.2.0 $$ ${CORVANA_INSTALLED_START:-no}\" >> \"$CORVANA_TEST_RECORD\"\nexec sleep 300\n",
          0755}});
    const std::string sig = keys.sign(archive, "version:0.2.0 file:corvana.tar.gz");
    nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/ortavi/corvana.tar.gz")}, {"signature", update_testing::base64(sig)}}}}}};
    server.on("/ortavi/latest.json", [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    server.on("/ortavi/corvana.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
  }
  // The built program started as a user starts it: it runs its own window.
  void expect_built_window(ShellProcess& shell) {
    ASSERT_TRUE(shell.wait_ready()) << "the built program did not show its window";
    auto boot = invoke_core(shell, "app_bootstrap", "{}");
    EXPECT_EQ(boot["data"]["appVersion"], "0.1.3") << json::write(boot);
  }
};

TEST_F(UpdateStart, AnInstalledUpdateRunsAtEveryOrdinaryStartAndABrokenOneFallsBack) {
  publish();
  {
    ShellProcess first(tmp.path(), env());
    expect_built_window(first);
    json::Value found;
    eventually([&] { return !busy(found = invoke_core(first, "app_check_update", "{}")); });
    ASSERT_EQ(found["data"]["status"], "available") << json::write(found);
    // The page checks once itself when its workspace is there; an install
    // that meets that check is refused as busy (retryable) and is tried
    // again. A successful install gets no answer: the window restarts.
    json::Value refused;
    eventually([&] {
      refused = first.eval(
          "const ch = window.__ORTAVI_BRIDGE__.channel(() => {});"
          "const call = window.__ORTAVI_BRIDGE__.invoke('app_install_update', {request: {requestId: '" +
          std::string(kRequestId) +
          "', payload: {version: '0.2.0'}}, onProgress: ch});"
          "return await Promise.race([call, new Promise((r) => setTimeout(() => r(null), 60000))]);");
      return !busy(refused);
    });
    // The install restarts into 0.2.0 through the launcher.
    EXPECT_EQ(first.wait_exit(2min), 0) << "the install answered " << json::write(refused);
  }
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; })) << TempDir::read(record);
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / "0.2.0");
  EXPECT_EQ(runs()[0][0], "0.2.0");
  // Quit it.
  const pid_t restarted = std::stoi(runs()[0][1]);
  ::kill(restarted, SIGTERM);
  ASSERT_TRUE(eventually([&] { return gone(restarted); }));

  // The next ordinary start runs 0.2.0, not the built 0.1.3 that would offer
  // the same update again; ending the start ends 0.2.0 with it.
  {
    ShellProcess again(tmp.path(), env());
    ASSERT_TRUE(eventually([&] { return runs().size() == 2; })) << TempDir::read(record);
    EXPECT_EQ(runs()[1][0], "0.2.0");
    EXPECT_EQ(runs()[1][2], "1");  // handed over: it would never hand over again
    const pid_t installed = std::stoi(runs()[1][1]);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(gone(again.pid()));
    EXPECT_FALSE(again.request({{"op", "painted"}}).value("ok", false)) << "the built window opened too";
    again.stop();
    EXPECT_TRUE(eventually([&] { return gone(installed); }, 10s));
  }

  // A broken installed version: the built one starts instead.
  const fs::path program = root() / "versions" / "0.2.0" / "corvana";
  fs::remove(program);
  std::ofstream(program) << "#!/bin/sh\nexit 3\n";
  fs::permissions(program, fs::perms(0755));
  {
    ShellProcess broken(tmp.path(), env());
    expect_built_window(broken);
    EXPECT_EQ(running_builds(), 1);
  }
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(UpdateStart, AMislabelledInstalledVersionDoesNotStartItselfInALoop) {
  // "0.2.0" is in truth this build: handed over, it runs its own window.
  fs::create_directories(root() / "versions" / "0.2.0");
  fs::create_directories(root() / "bin");
  fs::create_symlink(fs::canonical(CORVANA_EXE), root() / "versions" / "0.2.0" / "corvana");
  fs::create_symlink("versions/0.2.0", root() / "current");
  std::ofstream(root() / "bin" / "corvana")
      << "#!/bin/sh\nexec '" << (root() / "current" / "corvana").string() << "' \"$@\"\n";
  fs::permissions(root() / "bin" / "corvana", fs::perms(0755));
  ShellProcess shell(tmp.path(), env());
  expect_built_window(shell);
  // The start and the one it handed over to.
  EXPECT_EQ(running_builds(), 2);
}

}  // namespace
