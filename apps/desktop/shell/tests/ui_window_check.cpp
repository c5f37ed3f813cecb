// The user interface in the real window, against the real core on a fixture
// account and the self-updater on a loopback update server. Run under
// scripts/with-display and scripts/with-keyring. Snapshots of the dialogs
// go to SNAPSHOT_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "shell_process.hpp"
#include "update_fixture.hpp"
#include "window_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ortavi_platform_testing::TempDir;
using shell_testing::ShellProcess;
using update_testing::UpdateServer;
namespace json = ortavi_platform::json;

// A byte-order mark, CRLF line ends and a layout of its own: what switching
// back must give again byte for byte.
constexpr const char* kClaudeSettings =
    "\xEF\xBB\xBF{\r\n    \"model\":   \"opus\",\r\n  \"env\": {\"ANTHROPIC_BASE_URL\": "
    "\"https://elsewhere.example\", \"KEEP\": 1}\r\n}\r\n";
constexpr const char* kSiteKey = "sk-window-abcdefghijkl";

// Page helpers by CSS selector; each throws when the element is missing.
constexpr const char* kHelpers = R"JS(
  const $ = (sel) => { const e = document.querySelector(sel); if (!e) throw new Error('no ' + sel); return e; };
  const click = (sel) => { const e = $(sel); if (e.disabled) throw new Error('disabled ' + sel); e.click(); return true; };
  const card = (i) => document.querySelectorAll('article.card.profile')[i];
)JS";

class UiWindow : public ::testing::Test {
 public:
  static inline TempDir* tmp = nullptr;
  static inline UpdateServer* server = nullptr;
  static inline ShellProcess* shell = nullptr;
  static inline fs::path settings_file;

  static void SetUpTestSuite() {
    tmp = new TempDir();
    server = new UpdateServer();
    auto keys = update_testing::Keys::make(tmp->path() / "keys");
    const std::string archive = update_testing::app_archive("0.2.0");
    const std::string sig = keys.sign(archive, "version:0.2.0 file:corvana.tar.gz");
    nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"notes", "## Fixes\n\n- Faster switching\n- <b>raw html</b> stays text\n"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server->url("/ortavi/corvana.tar.gz")}, {"signature", update_testing::base64(sig)}}}}}};
    server->on("/ortavi/latest.json", [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    server->on("/ortavi/corvana.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });

    // Claude Code installed, with a settings file of its own.
    const fs::path bin = tmp->path() / "bin";
    ortavi_platform_testing::write_script(bin / "claude", "echo '2.0.0 (Claude Code)'\n");
    settings_file = tmp->path() / "home" / ".claude" / "settings.json";
    ortavi_platform_testing::write_file_mode(settings_file, kClaudeSettings, 0644);

    shell = new ShellProcess(tmp->path(), {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                           {"ORTAVI_SHELL_UPDATE_PUBKEY", keys.setting()},
                                           {"ORTAVI_SHELL_UPDATE_PORT", std::to_string(server->port())}});
    ASSERT_TRUE(shell->wait_ready()) << "the window did not show its page";
    // The workspace has loaded (bootstrap, scan, profiles) once the language switch is enabled.
    ASSERT_TRUE(wait("!$('button.language-switch').disabled", 120s));
    fs::create_directories(SNAPSHOT_DIR);
  }

  static void TearDownTestSuite() {
    delete shell;
    delete server;
    delete tmp;
  }

  // Runs `body` with the page helpers; its value (the test fails on an error).
  static json::Value page(const std::string& body) {
    auto r = shell->eval(std::string(kHelpers) + body);
    EXPECT_TRUE(r.value("ok", false)) << json::write(r) << "\n" << body;
    return r.value("value", json::Value());
  }
  // Waits until `expression` holds; prints the page's text when it does not.
  static bool wait(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    if (shell->wait_for("(() => {" + std::string(kHelpers) + "return " + expression + ";})()", limit)) return true;
    ADD_FAILURE() << "waited for " << expression << "\n"
                  << json::write(
                         shell->eval("return [document.querySelector('dialog')?.innerText ?? document.body.innerText,"
                                     " [...document.querySelectorAll('input, .modalfoot button')].map((e) =>"
                                     " e.id + '=' + (e.value ?? '') + '|' + e.innerText + '|' + e.disabled)];"));
    return false;
  }
  // Every snapshot is of a state that passed the layout checks.
  static void snapshot(const std::string& name, const std::string& root = "") {
    const json::Value problems = shell
                                     ->eval(shell_testing::layout_script() + "return layoutProblems(" +
                                            (root.empty() ? "" : json::Value(root).dump()) + ");")
                                     .value("value", json::Value());
    EXPECT_TRUE(problems.is_array() && problems.empty()) << name << ": " << problems.dump(2);
    EXPECT_EQ(shell_testing::write_snapshot(*shell, fs::path(SNAPSHOT_DIR) / (name + ".png")), "");
  }
  // Navigates as the sidebar does and waits for the route to show.
  static void go(const std::string& route) { ASSERT_TRUE(shell_testing::go(*shell, route)); }
  // Waits until the file holds `text`; false after the limit.
  static bool file_becomes(const fs::path& p, const std::function<bool(const std::string&)>& ok,
                           std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok(TempDir::read(p))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Switches the page's language with the sidebar toggle.
  static void set_locale(const std::string& want) { ASSERT_TRUE(shell_testing::set_locale(*shell, want)) << want; }
  static bool dialog_open() {
    return page("return document.querySelector('dialog[open], [role=dialog]') !== null;") == true;
  }
  static void close_dialog() {
    page(
        "document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
        "const d = document.querySelector('dialog[open]'); if (d) d.dispatchEvent(new Event('cancel'));"
        "return true;");
    ASSERT_TRUE(wait("document.querySelector('dialog[open], [role=dialog]') === null", 10s));
  }
};

TEST_F(UiWindow, SavingAKeyWithActivateSwitchesTheAgentFilesAndBack) {
  go("/agents/claude-code");
  ASSERT_TRUE(wait("card(0) !== undefined && card(1) !== undefined")) << "no profile cards";
  // The site card's editor as a user works it: a click on Edit, the key
  // typed into the field once the saved draft has loaded, a click on Save &
  // activate; each control found visible and hit at its centre first.
  auto click = [](const std::string& selector) {
    ASSERT_EQ(shell_testing::click_on(*shell, selector), "") << selector;
  };
  page("card(0).querySelectorAll('.minor-actions button')[1].setAttribute('data-edit', ''); return true;");
  click("[data-edit]");
  ASSERT_TRUE(wait("document.querySelector('#profile-key') !== null && !$('dialog[open] fieldset').disabled"));
  click("#profile-key");
  ASSERT_TRUE(wait("document.activeElement === $('#profile-key')", 5s));
  ASSERT_TRUE(shell_testing::type_text(*shell, std::string("  ") + kSiteKey + "  "));
  ASSERT_TRUE(wait("$('#profile-key').value === '  " + std::string(kSiteKey) + "  '", 10s));
  ASSERT_TRUE(wait("!$('.modalfoot button.primary').disabled", 10s));
  click(".modalfoot button.primary");
  ASSERT_TRUE(file_becomes(settings_file, [](const std::string& t) { return t.find(kSiteKey) != std::string::npos; }))
      << TempDir::read(settings_file);
  const std::string written = TempDir::read(settings_file);
  EXPECT_NE(written.find("\"KEEP\": 1"), std::string::npos) << written;
  ASSERT_TRUE(wait("document.querySelector('#profile-key') === null")) << "the editor stayed open";
  ASSERT_TRUE(wait("card(0).classList.contains('active')"));

  // Back to the original profile: the very bytes the account had.
  ASSERT_TRUE(wait("!card(1).querySelector('.switchbutton').disabled"));
  page("card(1).querySelector('.switchbutton').click(); return true;");
  ASSERT_TRUE(file_becomes(settings_file, [](const std::string& t) { return t == kClaudeSettings; }))
      << TempDir::read(settings_file);
  ASSERT_TRUE(wait("card(1).classList.contains('active')"));
}

TEST_F(UiWindow, EachDialogInBothLocales) {
  for (const std::string lang : {"zh-CN", "en"}) {
    SCOPED_TRACE(lang);
    set_locale(lang);
    go("/agents/claude-code");
    ASSERT_TRUE(wait("card(0) !== undefined && card(1) !== undefined"));
    struct Opened {
      const char* name;
      const char* click;  // page code that opens the dialog
    };
    const Opened dialogs[] = {
        {"editor", "card(0).querySelectorAll('.minor-actions button')[1].click();"},
        {"site-files", "card(0).querySelectorAll('.minor-actions button')[0].click();"},
        {"original-files", "card(1).querySelectorAll('.minor-actions button')[0].click();"},
        {"note", "[...card(0).querySelectorAll('.minor-actions button')].at(-1).click();"},
        {"install-guide", "[...document.querySelectorAll('.agent-header-actions button')][0].click();"},
    };
    for (const auto& d : dialogs) {
      SCOPED_TRACE(d.name);
      page(std::string(d.click) + " return true;");
      ASSERT_TRUE(wait("document.querySelector('dialog[open], [role=dialog]') !== null", 10s));
      std::this_thread::sleep_for(500ms);  // fonts and layout settle
      snapshot(lang + "-" + d.name);
      close_dialog();
    }
    // The update panel with the loopback release found.
    go("/settings");
    ASSERT_TRUE(wait("document.querySelector('.update-panel') !== null"));
    page("click('.update-panel .update-head button'); return true;");
    ASSERT_TRUE(wait("document.querySelector('.update-panel button.primary') !== null"));
    snapshot(lang + "-update-panel", ".update-panel");
  }
}

// Last: a successful install ends the window with a restart.
TEST_F(UiWindow, TheUpdatePanelInstallsTheSignedReleaseAndRestarts) {
  go("/settings");
  ASSERT_TRUE(wait("document.querySelector('.update-panel') !== null"));
  page("click('.update-panel .update-head button'); return true;");
  ASSERT_TRUE(wait("document.querySelector('.update-panel button.primary') !== null"));
  page("click('.update-panel button.primary'); return true;");
  EXPECT_EQ(shell->wait_exit(std::chrono::minutes(2)), 0);
  const fs::path root = shell->data_home() / "dev.ortavi.desktop" / "install";
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "0.2.0");
  EXPECT_TRUE(fs::exists(root / "bin" / "corvana"));
}

// The page's scripts as the window runs them: the state recorder, and with
// `hold` the page's own script stopped at its first look for the root, so the
// built first frame stands untouched.
fs::path start_script(const fs::path& dir, bool hold) {
  std::ifstream in(STATES_SCRIPT);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (hold) text += "\ndocument.getElementById = () => { throw new Error('held for the test'); };\n";
  fs::path path = dir / (hold ? "held.js" : "states.js");
  std::ofstream(path) << text;
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether React has taken the page's elements over (hydrated them).
constexpr const char* kTakenOver =
    "Object.keys(document.querySelector('.app')).some((k) => k.startsWith('__reactFiber'))";

// The built first frame in the window: Home without values, its marks drawn,
// inside the window. Taken over by the script it looks the same, pixel for
// pixel, and reports no mismatch; then the core's answer fills it in.
TEST(UiWindowStart, TheBuiltFirstFrameLooksTheSameHydratedAndTheAnswerFillsItIn) {
  TempDir t;
  fs::create_directories(SNAPSHOT_DIR);
  const fs::path built = fs::path(SNAPSHOT_DIR) / "first-frame-built.png";
  const fs::path hydrated = fs::path(SNAPSHOT_DIR) / "first-frame-hydrated.png";
  const std::string marks =
      "[...document.images].length >= 13 && [...document.images].every((i) => i.complete && i.naturalWidth > 0)";
  {
    ShellProcess shell(t.path() / "held", {{"ORTAVI_SHELL_TEST_SCRIPT", start_script(t.path(), true).string()}});
    ASSERT_TRUE(shell_testing::wait_shown(
        shell,
        "document.readyState === 'complete' && document.querySelector('[data-page=home][aria-busy=true]') && " + marks,
        120s));
    auto seen = shell.eval("return {errors: window.__ortaviErrors, taken: " + std::string(kTakenOver) + "};");
    // The script stopped before it took the frame over.
    EXPECT_NE(json::write(seen).find("held for the test"), std::string::npos) << json::write(seen);
    EXPECT_EQ(seen["value"]["taken"], false) << json::write(seen);
    auto at = shell.eval(shell_testing::layout_script() + "return centreOf('[data-agent=claude_desktop] .glyph img');");
    EXPECT_FALSE(at.value("value", json::Value()).contains("why")) << json::write(at);
    // Back at the top (the centre check scrolls), a frame drawn after it.
    shell.eval("scrollTo(0, 0); await new Promise((r) => requestAnimationFrame(() => setTimeout(r))); return true;");
    EXPECT_EQ(shell_testing::write_snapshot(shell, built), "");
  }
  {
    // The core's first answer held past the take-over, until the test lets it go.
    ShellProcess shell(t.path() / "hydrated", {{"ORTAVI_SHELL_TEST_SCRIPT", start_script(t.path(), false).string()},
                                               {"ORTAVI_SHELL_TEST_SLOW", "app_bootstrap=hold"}});
    ASSERT_TRUE(shell_testing::wait_shown(shell, std::string(kTakenOver) + " && " + marks, 120s));
    shell.eval("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))); return true;");
    auto busy = shell.eval(
        "return {busy: !!document.querySelector('[data-page=home][aria-busy=true]'), errors: window.__ortaviErrors,"
        " states: window.__ortaviStates};");
    ASSERT_EQ(busy["value"]["busy"], true) << json::write(busy);
    EXPECT_EQ(busy["value"]["errors"], json::Value::array()) << json::write(busy);
    EXPECT_EQ(busy["value"]["states"], json::Value::array({"loading"})) << json::write(busy);
    EXPECT_EQ(shell_testing::write_snapshot(shell, hydrated), "");
    EXPECT_GE(shell.request({{"op", "release"}}).value("released", 0), 1);
    ASSERT_TRUE(shell_testing::wait_shown(shell,
                                          "document.querySelectorAll('.agentgrid .agentcard').length === 6 && "
                                          "!document.querySelector('[aria-busy=true][data-page]')",
                                          120s));
    auto after = shell.eval("return {states: window.__ortaviStates, errors: window.__ortaviErrors};");
    EXPECT_EQ(after["value"]["states"], json::Value::array({"loading", "home"})) << json::write(after);
    EXPECT_EQ(after["value"]["errors"], json::Value::array()) << json::write(after);
    auto status =
        shell.eval("return getComputedStyle(document.querySelector('[data-agent=codex] .status')).visibility;");
    EXPECT_EQ(status["value"], "visible");
  }
  const std::string a = read_file(built), b = read_file(hydrated);
  ASSERT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == b) << "the first frame changed when the script took it over: compare " << built << " and "
                      << hydrated;
}

// Opened at another page than Home, the built frame is not it: the
// workspace, or with a slow core the loading state (shown, inside the
// window) until the workspace replaces it.
TEST(UiWindowStart, AnotherPageIsTheWorkspaceUnlessTheCoreIsSlow) {
  struct Row {
    const char* slow;  // ORTAVI_SHELL_TEST_SLOW
    bool slow_core;
  };
  for (const Row& row : {Row{"", false}, Row{"app_bootstrap=hold", true}}) {
    SCOPED_TRACE(row.slow);
    TempDir t;
    ShellProcess shell(t.path(), {{"ORTAVI_SHELL_TEST_SCRIPT", STATES_SCRIPT}, {"ORTAVI_SHELL_TEST_SLOW", row.slow}});
    // Wait for the built Home, then open Settings the way a reload at a link would.
    ASSERT_TRUE(shell_testing::wait_shown(shell, "document.querySelector('[data-page]')", 120s));
    // The mark tells the reloaded document from this one, which the hash
    // change alone turns to Settings' loading card too.
    shell.eval("window.__beforeReload = true; location.replace('#/settings'); location.reload(); return true;");
    if (row.slow_core) {
      ASSERT_TRUE(
          shell_testing::wait_shown(shell, "!window.__beforeReload && document.querySelector('.card.loading')", 60s));
      auto at = shell.eval(shell_testing::layout_script() + "return centreOf('.card.loading');");
      EXPECT_FALSE(at.value("value", json::Value()).contains("why")) << json::write(at);
      EXPECT_GE(shell.request({{"op", "release"}}).value("released", 0), 1);
    }
    ASSERT_TRUE(shell_testing::wait_shown(
        shell, "document.querySelector('[data-testid=workspace][data-page=settings]')", 120s));
    auto seen = shell.eval("return {states: window.__ortaviStates, errors: window.__ortaviErrors};");
    ASSERT_TRUE(seen.value("ok", false)) << json::write(seen);
    const json::Value states = seen["value"]["states"];
    std::printf("%s: states %s\n", row.slow[0] ? row.slow : "no delay", json::write(states).c_str());
    EXPECT_EQ(seen["value"]["errors"], json::Value::array()) << json::write(seen);
    if (row.slow_core) {
      // The held answer outlasts the first frame's wait: loading shows first.
      EXPECT_EQ(states, json::Value::array({"loading", "settings"})) << json::write(seen);
    } else {
      // How fast this machine starts decides whether the wait ran out; the
      // page tests prove the wait itself on a clock only the test moves.
      EXPECT_TRUE(states == json::Value::array({"settings"}) || states == json::Value::array({"loading", "settings"}))
          << json::write(seen);
    }
  }
}

}  // namespace
