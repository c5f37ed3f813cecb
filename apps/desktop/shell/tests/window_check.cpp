// The real window, driven through its control socket. Run under
// scripts/with-display (private session bus, Xvfb, software rendering).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace {

namespace json = ortavi_platform::json;
using namespace ortavi_platform_testing;
using namespace std::chrono_literals;

const char* kPng1x1 =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

class Window : public ::testing::Test {
 protected:
  static inline TempDir* tmp = nullptr;
  static inline TestServer* server = nullptr;
  static inline pid_t pid = 0;

  static std::string socket_path() { return (tmp->path() / "control.sock").string(); }

  static void SetUpTestSuite() {
    tmp = new TempDir();
    ServerOptions o;
    o.tls = false;
    server = new TestServer(o);
    server->otherwise(Reply::text("hello").with_header("Access-Control-Allow-Origin", "*"));
    pid = ::fork();
    if (pid == 0) {
      ::setenv("ORTAVI_SHELL_CONTROL", socket_path().c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ::execl(CORVANA_EXE, CORVANA_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = request({{"op", "eval"}, {"body", "return document.readyState === 'complete' && window.__ORTAVI_DESKTOP__ === true"}});
      if (r.value("value", json::Value()) == true) return;
      std::this_thread::sleep_for(200ms);
    }
    FAIL() << "the window did not show its page";
  }

  static void TearDownTestSuite() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    delete server;
    delete tmp;
  }

  // One control request; {"ok":false} when the socket is not there.
  static json::Value request(const json::Value& req) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return json::Value{{"ok", false}, {"error", "no socket"}};
    }
    const std::string line = json::write(req) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::close(fd);
      return json::Value{{"ok", false}};
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto v = json::parse_strict(out.substr(0, out.find('\n')));
    return v.ok() ? *v : json::Value{{"ok", false}, {"error", "bad answer"}};
  }

  static json::Value eval(const std::string& body) {
    auto r = request({{"op", "eval"}, {"body", body}});
    EXPECT_TRUE(r.value("ok", false)) << json::write(r);
    return r.value("value", json::Value());
  }
};

TEST_F(Window, TheBridgeAnswersACommandAndRejectsAnUnknownOne) {
  auto v = eval("return await window.__ORTAVI_BRIDGE__.invoke('shell_test_progress', {count: 0});");
  EXPECT_EQ(v, R"({"ok":true,"requestId":"test","data":0})");
  EXPECT_EQ(eval("return window.__ORTAVI_DESKTOP__ === true;"), true);
  EXPECT_EQ(eval("try { await window.__ORTAVI_BRIDGE__.invoke('no_such_command', {}); return 'resolved'; }"
                 " catch (e) { return 'rejected'; }"),
            "rejected");
  EXPECT_EQ(eval("try { await window.webkit.messageHandlers.ortavi.postMessage({x: 1}); return 'resolved'; }"
                 " catch (e) { return 'rejected'; }"),
            "rejected");
}

TEST_F(Window, ProgressArrivesInOrderBeforeItsAnswer) {
  auto v = eval(R"JS(
    const seen = [];
    let atAnswer = -1;
    const b = window.__ORTAVI_BRIDGE__;
    const ch = b.channel((m) => seen.push(m));
    const answer = await b.invoke('shell_test_progress', {count: 200, onProgress: ch})
        .then((a) => { atAnswer = seen.length; return a; });
    return {answer, atAnswer, indices: seen.map((m) => m.index), ns: seen.map((m) => m.message.n)};
  )JS");
  EXPECT_EQ(v["answer"], R"({"ok":true,"requestId":"test","data":200})");
  EXPECT_EQ(v["atAnswer"], 200);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(v["indices"].get<std::vector<int>>(), expected);
  EXPECT_EQ(v["ns"].get<std::vector<int>>(), expected);
}

TEST_F(Window, ThePolicyRefusesNetworkAndEvalButShowsDataImages) {
  const std::string url = server->url("/probe");
  EXPECT_EQ(eval("try { await fetch('" + url + "'); return 'fetched'; } catch (e) { return 'refused'; }"), "refused");
  EXPECT_EQ(eval("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), "EvalError");
  EXPECT_EQ(eval("try { new Function('return 1')(); return 'ran'; } catch (e) { return e.name; }"), "EvalError");
  EXPECT_EQ(eval(std::string("const img = new Image(); img.src = '") + kPng1x1 +
                 "'; await img.decode(); return img.naturalWidth;"),
            1);
  EXPECT_EQ(eval("const img = new Image(); img.src = '" + server->url("/x.png") +
                 "'; try { await img.decode(); return 'shown'; } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(Window, NavigationFramesAndNewWindowsAreRefused) {
  EXPECT_EQ(eval("return window.open('" + server->url("/popup") + "') === null;"), true);
  eval("const f = document.createElement('iframe'); f.src = '" + server->url("/frame") +
       "'; document.body.appendChild(f); return null;");
  eval("window.__sameDocument = 1; location.href = '" + server->url("/elsewhere") + "'; return null;");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(eval("return location.href;"), "corvana://app/index.html");
  EXPECT_EQ(eval("return window.__sameDocument;"), 1);  // the same document
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(Window, ASnapshotOfThePageIsAPng) {
  const std::string path = (tmp->path() / "page.png").string();
  auto r = request({{"op", "snapshot"}, {"path", path}});
  ASSERT_TRUE(r.value("ok", false)) << json::write(r);
  EXPECT_GT(r.value("bytes", 0), 100);
  std::ifstream in(path, std::ios::binary);
  char sig[8] = {};
  in.read(sig, 8);
  EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(Window, ControlHooksStandInForDialogsAndOpeners) {
  EXPECT_FALSE(request({{"op", "dialog"}, {"answer", nullptr}}).value("ok", true));  // none waits
  auto openers = request({{"op", "openers"}});
  EXPECT_TRUE(openers.value("ok", false));
  EXPECT_TRUE(openers["calls"].is_array());
  EXPECT_GT(request({{"op", "painted"}}).value("painted_us", std::int64_t{0}), 0);
}

}  // namespace
