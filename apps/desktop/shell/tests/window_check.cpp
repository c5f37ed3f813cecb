// The real window, driven through its control socket. Run under
// scripts/with-display (private session bus, Xvfb, software rendering).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "shell_process.hpp"

namespace {

namespace json = ortavi_platform::json;
using namespace ortavi_platform_testing;
using namespace std::chrono_literals;

const char* kPng1x1 =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

class Window : public ::testing::Test {
 public:
  static inline TempDir* tmp = nullptr;
  static inline TestServer* server = nullptr;
  static inline shell_testing::ShellProcess* shell = nullptr;

  static std::filesystem::path data_home() { return shell->data_home(); }

  static void SetUpTestSuite() {
    tmp = new TempDir();
    ServerOptions o;
    o.tls = false;
    server = new TestServer(o);
    server->otherwise(Reply::text("hello").with_header("Access-Control-Allow-Origin", "*"));
    shell = new shell_testing::ShellProcess(tmp->path());
    if (!shell->wait_ready()) FAIL() << "the window did not show its page";
  }

  static void TearDownTestSuite() {
    delete shell;
    delete server;
    delete tmp;
  }

  static json::Value request(const json::Value& req) { return shell->request(req); }

  static json::Value eval(const std::string& body) {
    auto r = shell->eval(body);
    EXPECT_TRUE(r.value("ok", false)) << json::write(r);
    return r.value("value", json::Value());
  }
};

constexpr const char* kRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Calls one command of the core through the bridge; its envelope, parsed.
json::Value invoke_core(const std::string& command, const std::string& payload) {
  auto r = Window::eval("const text = await window.__ORTAVI_BRIDGE__.invoke('" + command +
                                 "', {request: {requestId: '" + kRequestId + "', payload: " + payload +
                                 "}}); return text;");
  if (!r.is_string()) return json::Value{{"bridge", r}};
  auto v = json::parse_strict(r.get<std::string>());
  return v.ok() ? *v : json::Value{{"unparsed", r}};
}

TEST_F(Window, TheBridgeAnswersCommandsOfTheCoreOnTheFixtureHome) {
  auto boot = invoke_core("app_bootstrap", "{}");
  ASSERT_EQ(boot.value("ok", false), true) << json::write(boot);
  EXPECT_EQ(boot["requestId"], kRequestId);
  EXPECT_EQ(boot["data"]["appVersion"], "0.1.3");
  ASSERT_EQ(boot["data"]["agents"].size(), 6u);
  EXPECT_EQ(boot["data"]["agents"][0]["agentId"], "codex");
  // Start-up made the data directory of the fixture account.
  EXPECT_TRUE(std::filesystem::exists(data_home() / "dev.ortavi.desktop" / "metadata.sqlite3"));

  // The gate answers inside the envelope; an argument that does not decode
  // is rejected with no envelope.
  auto gated = eval("return await window.__ORTAVI_BRIDGE__.invoke('site_get_status',"
                    " {request: {requestId: 'not-a-uuid', payload: {}}});");
  ASSERT_TRUE(gated.is_string());
  EXPECT_NE(gated.get<std::string>().find("\"INPUT_INVALID\""), std::string::npos) << gated;
  EXPECT_EQ(eval("try { await window.__ORTAVI_BRIDGE__.invoke('site_get_status', {}); return 'resolved'; }"
                 " catch (e) { return 'rejected'; }"),
            "rejected");
}

TEST_F(Window, DialogsAndOpenersOfTheCoreGoThroughTheShell) {
  // The file chooser of config_choose_source waits until it is answered.
  auto started = eval("window.__choice = window.__ORTAVI_BRIDGE__.invoke('config_choose_source', {request: {"
                      "requestId: '" + std::string(kRequestId) + "', payload: {agentId: 'codex'}}}); return true;");
  EXPECT_EQ(started, true);
  json::Value answered = json::Value::object();
  for (int i = 0; i < 100 && !answered.value("ok", false); ++i) {
    answered = request({{"op", "dialog"}, {"answer", nullptr}});
    if (!answered.value("ok", false)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered.value("ok", false)) << json::write(answered);
  EXPECT_EQ(eval("return await window.__choice;"),
            std::string(R"({"ok":true,"requestId":")") + kRequestId + R"(","data":null})");

  auto opened = invoke_core("web_link_open", R"({url: 'https://example.com/docs'})");
  EXPECT_EQ(opened.value("ok", false), true) << json::write(opened);
  auto calls = request({{"op", "openers"}})["calls"];
  ASSERT_TRUE(calls.is_array());
  EXPECT_NE(std::find(calls.begin(), calls.end(), json::Value("https://example.com/docs")), calls.end())
      << json::write(calls);
}

TEST(WindowStart, AStartUpFailureIsOneLineAndStatus101) {
  TempDir t;
  // A file where the data directory must go.
  std::ofstream(t.path() / "dev.ortavi.desktop") << "x";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], 2);
    ::setenv("HOME", t.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", t.path().c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(CORVANA_EXE, CORVANA_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(text.rfind("Corvana could not start: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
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
  // The page may have set its route in the hash once the core answered.
  EXPECT_EQ(eval("return location.href.split('#')[0];"), "corvana://app/index.html");
  EXPECT_EQ(eval("return window.__sameDocument;"), 1);  // the same document
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(Window, ThePagesStylesheetsApply) {
  EXPECT_EQ(eval("const sheets = [...document.styleSheets];"
                 " return sheets.length > 0 && sheets.every((s) => s.cssRules.length > 0);"),
            true);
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
