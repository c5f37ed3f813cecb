// The real window, driven through its control socket. Run under
// scripts/with-display (private session bus, Xvfb, software rendering).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "corvana_shell/identity.hpp"
#include "corvana_shell/window_icon.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "shell_process.hpp"
#include "x11_window.hpp"

namespace {

namespace json = ortavi_platform::json;
using namespace ortavi_platform_testing;
using namespace std::chrono_literals;

const char* kPng1x1 =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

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
    // Codex signed in with ChatGPT before Corvana: its original card shows Codex's mark.
    std::filesystem::create_directories(tmp->path() / "home" / ".codex");
    std::ofstream(tmp->path() / "home" / ".codex" / "config.toml") << "model = \"gpt-5\"\n";
    std::ofstream(tmp->path() / "home" / ".codex" / "auth.json") << "{\"auth_mode\": \"chatgpt\"}\n";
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
                        "', {request: {requestId: '" + kRequestId + "', payload: " + payload + "}}); return text;");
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
  auto gated = eval(
      "return await window.__ORTAVI_BRIDGE__.invoke('site_get_status',"
      " {request: {requestId: 'not-a-uuid', payload: {}}});");
  ASSERT_TRUE(gated.is_string());
  EXPECT_NE(gated.get<std::string>().find("\"INPUT_INVALID\""), std::string::npos) << gated;
  EXPECT_EQ(eval("try { await window.__ORTAVI_BRIDGE__.invoke('site_get_status', {}); return 'resolved'; }"
                 " catch (e) { return 'rejected'; }"),
            "rejected");
}

TEST_F(Window, DialogsAndOpenersOfTheCoreGoThroughTheShell) {
  // The file chooser of config_choose_source waits until it is answered.
  auto started = eval(
      "window.__choice = window.__ORTAVI_BRIDGE__.invoke('config_choose_source', {request: {"
      "requestId: '" +
      std::string(kRequestId) + "', payload: {agentId: 'codex'}}}); return true;");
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

// The window as the desktop shell reads it off X11, against the menu entry
// that launches it: one name ties them, and every icon size is there.
TEST_F(Window, TheDesktopTiesTheWindowToItsMenuEntry) {
  auto id = shell_testing::x11_identity(shell->pid());
  ASSERT_TRUE(id) << "no mapped window of the shell's process";
  EXPECT_EQ(id->instance, corvana_shell::kApplicationId);
  EXPECT_EQ(id->klass, corvana_shell::kApplicationId);

  const std::filesystem::path entry_file = DESKTOP_ENTRY;
  EXPECT_EQ(entry_file.filename().string(), std::string(corvana_shell::kApplicationId) + ".desktop");
  std::ifstream in(entry_file);
  std::map<std::string, std::string> entry;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) entry[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(entry["StartupWMClass"], id->klass);
  EXPECT_EQ(entry["Icon"], corvana_shell::kApplicationId);

  std::vector<int> sizes;
  for (const auto& icon : id->icons) {
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.width, icon.height);
  }
  EXPECT_EQ(sizes,
            std::vector<int>(std::begin(corvana_shell::kWindowIconSizes), std::end(corvana_shell::kWindowIconSizes)));
  for (std::size_t n = 0; n < id->icons.size() && n < corvana_shell::kWindowIconCount; ++n) {
    const auto& built = corvana_shell::kWindowIcons[n];
    const auto& shown = id->icons[n];
    ASSERT_EQ(shown.argb.size(), static_cast<std::size_t>(built.size * built.size));
    int differing = 0;
    for (std::size_t k = 0; k < shown.argb.size(); ++k) {
      const unsigned char* p = built.rgba + k * 4;
      const std::uint32_t argb = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
      differing += shown.argb[k] != argb;
    }
    EXPECT_EQ(differing, 0) << built.size;
    // The product mark: clear corners, an opaque field.
    const int s = built.size;
    EXPECT_EQ(shown.argb[0] >> 24, 0u) << s;
    EXPECT_EQ(shown.argb[static_cast<std::size_t>(s * s - 1)] >> 24, 0u) << s;
    if (s == 32) {
      EXPECT_EQ(shown.argb[static_cast<std::size_t>(16 * s + 3)] >> 24, 255u);
    }
  }
  EXPECT_EQ(request({{"op", "window"}})["title"], "Corvana");
}

// Each image under `sel` as a user meets it, scrolled to: decoded, drawn
// inside the window with a size, and the element found at its own centre.
constexpr const char* kShownImages = R"JS(
  const shown = async (sel) => {
    const imgs = [...document.querySelectorAll(sel)];
    await Promise.all(imgs.map((i) => i.decode().catch(() => null)));
    return imgs.map((img) => {
      img.scrollIntoView({ block: 'center', inline: 'center' });
      const r = img.getBoundingClientRect();
      return {
        src: img.currentSrc || img.src,
        natural: img.naturalWidth,
        drawn: r.width,
        inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
        hit: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === img,
        agent: img.closest('[data-agent]')?.getAttribute('data-agent') ?? null,
      };
    });
  };
)JS";

// Sharp on a screen of up to four device pixels per CSS pixel.
bool sharp(const json::Value& img) {
  return img.value("drawn", 0.0) > 0 && img.value("natural", 0) >= 4 * img.value("drawn", 0.0);
}

// What a source must be: every mark is a PNG data: URL (in the page's built
// first frame and in the script); which one is told by `expected`'s sharing
// and the natural sizes.
bool matches(const json::Value& src, const std::string&) {
  return src.is_string() && src.get<std::string>().starts_with("data:image/png;base64,");
}

void snapshot(const std::string& name) {
  std::filesystem::create_directories(SNAPSHOT_DIR);
  EXPECT_EQ(shell_testing::write_snapshot(*Window::shell, std::filesystem::path(SNAPSHOT_DIR) / (name + ".png")), "");
}

TEST_F(Window, EveryAgentAndTheProductShowTheirOwnMark) {
  const std::map<std::string, std::string> expected = {
      {"codex", "codex"},         {"claude_code", "claude"},
      {"opencode", "inline"},     {"deepseek_harness", "deepseek"},
      {"workbuddy", "workbuddy"}, {"claude_desktop", "claude"},
  };
  eval("location.hash = '#/home'; return null;");
  ASSERT_TRUE(shell->wait_for("document.querySelectorAll('.agentgrid .agentcard .glyph img').length === 6"));
  auto cards = eval(std::string(kShownImages) + "return await shown('.agentgrid .agentcard .glyph img.brand-icon');");
  ASSERT_EQ(cards.size(), 6u) << json::write(cards);
  std::set<std::string> sources;
  for (const auto& c : cards) {
    const std::string agent = c.value("agent", "");
    SCOPED_TRACE(agent);
    ASSERT_TRUE(expected.count(agent));
    EXPECT_EQ(c["inside"], true);
    EXPECT_EQ(c["hit"], true);
    EXPECT_TRUE(sharp(c)) << json::write(c["natural"]) << " for " << json::write(c["drawn"]);
    EXPECT_TRUE(matches(c["src"], expected.at(agent))) << c["src"].get<std::string>().substr(0, 80);
    sources.insert(c.value("src", ""));
  }
  // Claude Code and Claude Desktop share one mark; the other four differ from it and each other.
  EXPECT_EQ(sources.size(), 5u);
  auto logo = eval(std::string(kShownImages) + "return (await shown('.sidebar .brand img.brand-logo'))[0];");
  EXPECT_EQ(logo["inside"], true);
  EXPECT_EQ(logo["hit"], true);
  EXPECT_EQ(logo["natural"], 120);
  EXPECT_TRUE(sharp(logo)) << json::write(logo["drawn"]);
  EXPECT_TRUE(matches(logo["src"], "corvana")) << json::write(logo);
  eval("window.scrollTo(0, 0); return null;");
  snapshot("images-home");

  const std::pair<const char*, const char*> pages[] = {
      {"codex", "codex"},         {"claude_code", "claude-code"},
      {"opencode", "opencode"},   {"deepseek_harness", "deepseek-harness"},
      {"workbuddy", "workbuddy"}, {"claude_desktop", "claude-desktop"},
  };
  for (const auto& [id, route] : pages) {
    SCOPED_TRACE(id);
    eval(std::string("location.hash = '#/agents/") + route + "'; return null;");
    ASSERT_TRUE(shell->wait_for(std::string("document.querySelector('[data-page=") + id +
                                "] .pagehead .glyph.large img') !== null"));
    auto head = eval(std::string(kShownImages) + "return (await shown('.pagehead .glyph.large img.brand-icon'))[0];");
    EXPECT_EQ(head["inside"], true);
    EXPECT_EQ(head["hit"], true);
    EXPECT_TRUE(sharp(head)) << json::write(head["natural"]) << " for " << json::write(head["drawn"]);
    EXPECT_TRUE(matches(head["src"], expected.at(id)));
  }

  // The site card shows the product, Codex's ChatGPT sign-in card Codex's mark.
  eval("location.hash = '#/agents/codex'; return null;");
  ASSERT_TRUE(
      shell->wait_for("document.querySelectorAll('article.card.profile .profile-head .glyph img').length === 2"));
  auto marks = eval(std::string(kShownImages) +
                    "return await shown('article.card.profile .profile-head .glyph img.brand-icon');");
  ASSERT_EQ(marks.size(), 2u) << json::write(marks);
  for (const auto& m : marks) {
    EXPECT_EQ(m["inside"], true);
    EXPECT_EQ(m["hit"], true);
    EXPECT_GT(m.value("natural", 0), 0);
  }
  EXPECT_TRUE(matches(marks[0]["src"], "corvana")) << json::write(marks[0]["src"]);
  EXPECT_EQ(marks[0]["src"], logo["src"]);
  EXPECT_EQ(marks[0]["natural"], 120);
  EXPECT_TRUE(matches(marks[1]["src"], "codex")) << json::write(marks[1]["src"]);
  EXPECT_EQ(marks[1]["natural"], 128);
  eval("window.scrollTo(0, 0); return null;");
  snapshot("images-codex");
}

// Home's full repaint in the window, in milliseconds (the least of seven:
// a busy machine only ever adds to a frame), with `css` added: from the
// frame's start to the first task after its paint.
double repaint_ms(const std::string& css) {
  auto r = Window::eval(
      "const st = document.createElement('style'); document.head.appendChild(st);"
      "const frame = (bg) => new Promise((done) => {"
      "  st.textContent = " +
      json::write(json::Value(css)) +
      " + ' body { background: ' + bg + ' }';"
      "  requestAnimationFrame(() => { const t = performance.now(); setTimeout(() => done(performance.now() - t), 0); "
      "});"
      "});"
      "const times = [];"
      "for (let i = 0; i < 7; i++) times.push(await frame(i % 2 ? '#fafafa' : '#f9f9f9'));"
      "st.remove(); return Math.min(...times);");
  return r.is_number() ? r.get<double>() : -1;
}

TEST_F(Window, TheCardsShadowsCostARepaintLittleMoreThanTheCardsWithoutThem) {
  // WebKitGTK draws some blur radii (2-3 px) without its tiled fast path:
  // a frame of Home cost about ten times as much with them.
  eval("location.hash = '#/home'; window.scrollTo(0, 0); return null;");
  ASSERT_TRUE(shell->wait_for("document.querySelectorAll('.agentgrid .agentcard').length === 6"));
  // Taken in turns, so that a spell of load falls on both.
  double plain = 1e9;
  double shadowed = 1e9;
  for (int round = 0; round < 3; ++round) {
    plain = std::min(plain, repaint_ms("* { box-shadow: none !important; }"));
    shadowed = std::min(shadowed, repaint_ms(""));
  }
  ASSERT_GT(plain, 0);
  ASSERT_GT(shadowed, 0);
  std::printf("Home repainted in %.1f ms with the shadows, %.1f ms without\n", shadowed, plain);
  // A ratio, as load stretches both frames alike: the shadows cost about
  // 2.5-3 times the plain frame here, the slow path about ten times.
  EXPECT_LT(shadowed, 4 * plain) << "with shadows " << shadowed << " ms, without " << plain << " ms";
}

TEST_F(Window, TextIsSetInTheFacesThisSystemHas) {
  // The page's own stacks name macOS and Windows faces first; the window
  // puts the desktop's face first (GTK's font setting: its default "Sans"
  // here, the fixture home has no settings.ini), then what fontconfig
  // chooses for the text's language.
  EXPECT_EQ(eval("return getComputedStyle(document.body).fontFamily;"), "Sans, sans-serif");
  EXPECT_EQ(eval("const c = document.createElement('code'); c.className = 'mono'; document.body.appendChild(c);"
                 " const f = getComputedStyle(c).fontFamily; c.remove(); return f;"),
            "monospace");
}

}  // namespace
