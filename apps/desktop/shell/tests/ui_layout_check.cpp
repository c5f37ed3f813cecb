// Every dialog of the user interface in the real window (WebKitGTK), in both
// languages, at the window's first size and at its minimum: usable as the
// user meets it (see window_layout.hpp for what is checked). One window run
// for everything; each snapshot written is a state that was checked. Run
// under scripts/with-display and scripts/with-keyring.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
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

struct WindowSize {
  int width;
  int height;
};
constexpr WindowSize kSizes[] = {{1240, 860}, {960, 680}};
constexpr const char* kLocales[] = {"en", "zh-CN"};
constexpr const char* kAgents[] = {"codex", "claude-code", "opencode", "deepseek-harness", "workbuddy", "claude-desktop"};

// The update archive's size as announced; the download stops after its first
// piece and waits, so the panel stays "installing" until the end.
constexpr size_t kArchiveSize = 4 << 20;
constexpr const char* kSiteKey = "sk-layout-abcdefghijkl";

class UiLayout : public ::testing::Test {
 public:
  static inline TempDir* tmp = nullptr;
  static inline UpdateServer* server = nullptr;
  static inline ShellProcess* shell = nullptr;
  static inline std::atomic<bool> release_download{false};

  static void SetUpTestSuite() {
    tmp = new TempDir();
    server = new UpdateServer();
    auto keys = update_testing::Keys::make(tmp->path() / "keys");
    // A well-formed signature; the download never ends, so it is never checked.
    const std::string sig = keys.sign("corvana", "version:0.2.0 file:corvana.tar.gz");
    nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"notes", "## Fixes\n\n- Faster switching\n- A long line of notes that wraps inside the panel at the window's minimum size\n"},
        {"platforms",
         {{"linux-x86_64", {{"url", server->url("/ortavi/corvana.tar.gz")}, {"signature", update_testing::base64(sig)}}}}}};
    server->on("/ortavi/latest.json", [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    server->on("/ortavi/corvana.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kArchiveSize, "application/gzip", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string piece(300000, 'x');
          return sink.write(piece.data(), piece.size());
        }
        for (int i = 0; i < 1200 && !release_download; ++i) std::this_thread::sleep_for(100ms);
        return false;
      });
    });

    // Claude Code installed with a settings file; the other agents absent.
    const fs::path bin = tmp->path() / "bin";
    ortavi_platform_testing::write_script(bin / "claude", "echo '2.0.0 (Claude Code)'\n");
    ortavi_platform_testing::write_file_mode(settings_file(), "{\n  \"model\": \"opus\"\n}\n", 0644);

    shell = new ShellProcess(tmp->path(), {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                           {"ORTAVI_SHELL_UPDATE_PUBKEY", keys.setting()},
                                           {"ORTAVI_SHELL_UPDATE_PORT", std::to_string(server->port())}});
    ASSERT_TRUE(shell->wait_ready()) << "the window did not show its page";
    ASSERT_TRUE(wait("!document.querySelector('button.language-switch').disabled", 120s));
    fs::create_directories(SNAPSHOT_DIR);
  }

  static void TearDownTestSuite() {
    release_download = true;
    delete shell;
    delete server;
    delete tmp;
  }

  static fs::path settings_file() { return tmp->path() / "home" / ".claude" / "settings.json"; }
  static json::Value page(const std::string& body) {
    auto r = shell->eval(shell_testing::layout_script() + body);
    EXPECT_TRUE(r.value("ok", false)) << json::write(r) << "\n" << body;
    return r.value("value", json::Value());
  }
  static bool wait(const std::string& expression, std::chrono::milliseconds limit = 30s) {
    return shell_testing::wait_shown(*shell, expression, limit);
  }
  // Clicks the element `expression` yields at its centre, as the pointer does.
  static void user_click(const std::string& expression) {
    page("document.querySelectorAll('[data-under-test]').forEach((e) => e.removeAttribute('data-under-test'));"
         "const e = " + expression + "; if (!e) throw new Error('nothing to click: ' + " + json::Value(expression).dump() +
         "); e.setAttribute('data-under-test', ''); return true;");
    const std::string why = shell_testing::click_on(*shell, "[data-under-test]");
    ASSERT_EQ(why, "") << expression;
  }
  static void resize(const WindowSize& s) {
    ASSERT_TRUE(shell->request({{"op", "resize"}, {"width", s.width}, {"height", s.height}}).value("ok", false));
    ASSERT_TRUE(wait("innerWidth === " + std::to_string(s.width) + " && innerHeight === " + std::to_string(s.height), 10s));
  }
  static void set_locale(const std::string& want) { ASSERT_TRUE(shell_testing::set_locale(*shell, want)) << want; }
  static void go(const std::string& route) { ASSERT_TRUE(shell_testing::go(*shell, route)); }
  // Checks the state shown and writes its snapshot: no snapshot of a state
  // that was not checked.
  static void check_and_snapshot(const std::string& name, const std::string& root = "") {
    SCOPED_TRACE(name);
    const json::Value problems = page("return layoutProblems(" + (root.empty() ? "" : json::Value(root).dump()) + ");");
    EXPECT_TRUE(problems.is_array() && problems.empty()) << problems.dump(2);
    EXPECT_EQ(shell_testing::write_snapshot(*shell, fs::path(SNAPSHOT_DIR) / (name + ".png")), "");
  }
  static void close_dialog() {
    page("document.querySelector('dialog[open]')?.dispatchEvent(new Event('cancel', {cancelable: true})); return true;");
    ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 10s));
  }
  static std::string state_name(const std::string& lang, const WindowSize& s, const std::string& what) {
    return "layout-" + lang + "-" + std::to_string(s.width) + "-" + what;
  }
};

// The cards' buttons that open a dialog: view, edit and note.
constexpr const char* kSiteCard = "document.querySelectorAll('article.card.profile')[0]";
constexpr const char* kOriginalCard = "document.querySelectorAll('article.card.profile')[1]";

// First, as a user does it: the key typed into the editor and Save & activate
// clicked; the site card then has files to show.
TEST_F(UiLayout, AKeyTypedIntoTheEditorIsWrittenToTheAgentsFile) {
  set_locale("en");
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined"));
  user_click(std::string("[...") + kSiteCard + ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'Edit')");
  ASSERT_TRUE(wait("document.querySelector('#profile-key') !== null && !document.querySelector('dialog[open] fieldset').disabled"));
  user_click("document.querySelector('#profile-key')");
  ASSERT_TRUE(wait("document.activeElement === document.querySelector('#profile-key')", 5s));
  ASSERT_TRUE(shell_testing::type_text(*shell, kSiteKey));
  ASSERT_TRUE(wait("document.querySelector('#profile-key').value === '" + std::string(kSiteKey) + "'", 10s));
  user_click("document.querySelector('.modalfoot button.primary')");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (TempDir::read(settings_file()).find(kSiteKey) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(TempDir::read(settings_file()).find(kSiteKey), std::string::npos) << TempDir::read(settings_file());
  ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null"));
  ASSERT_TRUE(wait("!" + std::string(kSiteCard) + ".querySelectorAll('.minor-actions button')[0].disabled"));
}

TEST_F(UiLayout, EveryDialogIsUsableAtBothSizesInBothLocales) {
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      SCOPED_TRACE(lang + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      resize(size);
      for (const std::string agent : kAgents) {
        SCOPED_TRACE(agent);
        go("/agents/" + agent);
        ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined"));
        // The key editor with every advanced section open.
        user_click(std::string("[...") + kSiteCard + ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === '" +
                   (lang == "en" ? "Edit" : "编辑") + "')");
        ASSERT_TRUE(wait("document.querySelector('dialog[open] fieldset') !== null && "
                         "!document.querySelector('dialog[open] fieldset').disabled"));
        page("document.querySelectorAll('dialog[open] details').forEach((d) => { d.open = true; }); return true;");
        check_and_snapshot(state_name(lang, size, agent + "-editor"));
        close_dialog();
        // The install guide.
        user_click("document.querySelector('.agent-header-actions .install-guide')");
        ASSERT_TRUE(wait("document.querySelector('dialog[open] .install-source') !== null"));
        check_and_snapshot(state_name(lang, size, agent + "-install-guide"));
        close_dialog();
      }
      // Claude Code has files on both cards: note, site and original files.
      go("/agents/claude-code");
      ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
      struct Opened {
        const char* name;
        const char* card;
        const char* button_en;
        const char* button_zh;
      };
      for (const Opened& d : {Opened{"note", kSiteCard, "Note", "备注"}, Opened{"site-files", kSiteCard, "View", "查看"},
                              Opened{"original-files", kOriginalCard, "View", "查看"}}) {
        SCOPED_TRACE(d.name);
        user_click(std::string("[...") + d.card + ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === '" +
                   (lang == "en" ? d.button_en : d.button_zh) + "')");
        ASSERT_TRUE(wait("document.querySelector('dialog[open]') !== null && document.querySelector('dialog[open] p.status') === null"));
        check_and_snapshot(state_name(lang, size, std::string("claude-code-") + d.name));
        close_dialog();
      }
    }
  }
}

// The files dialog's text fills its body, in the monospace face.
TEST_F(UiLayout, TheFileTextFillsTheFilesDialogInMonospace) {
  set_locale("en");
  for (const WindowSize& size : kSizes) {
    resize(size);
    go("/agents/claude-code");
    ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
    user_click(std::string("[...") + kOriginalCard + ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'View')");
    ASSERT_TRUE(wait("document.querySelector('dialog[open] textarea.raw') !== null"));
    const json::Value m = page(R"JS(
      const d = document.querySelector('dialog[open]'), body = d.querySelector('.modalbody'), raw = d.querySelector('textarea.raw');
      // The face the text is drawn in: an "i" of a monospace face is 0.6 em wide.
      const c = document.createElement('canvas').getContext('2d');
      c.font = '20px ' + getComputedStyle(raw).fontFamily;
      const b = body.getBoundingClientRect(), r = raw.getBoundingClientRect();
      return { bodyBottom: b.bottom, rawBottom: r.bottom, rawHeight: r.height, dialogHeight: d.getBoundingClientRect().height,
               font: getComputedStyle(raw).fontFamily, iWidth: c.measureText('iiiii').width / 5 };
    )JS");
    SCOPED_TRACE(m.dump());
    // Down to the body's padding, and most of the box.
    EXPECT_LT(m.value("bodyBottom", 0.0) - m.value("rawBottom", 0.0), 20.0);
    EXPECT_GT(m.value("rawHeight", 0.0), 0.5 * m.value("dialogHeight", 0.0));
    EXPECT_GT(m.value("iWidth", 0.0), 10.0);
    close_dialog();
  }
  // Codex's model whitelist too.
  go("/agents/codex");
  ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined"));
  user_click(std::string("[...") + kSiteCard + ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'Edit')");
  ASSERT_TRUE(wait("document.querySelector('#advanced-whitelist') !== null"));
  const json::Value w = page(R"JS(
    const c = document.createElement('canvas').getContext('2d');
    c.font = '20px ' + getComputedStyle(document.querySelector('#advanced-whitelist')).fontFamily;
    return c.measureText('iiiii').width / 5;
  )JS");
  EXPECT_GT(w.get<double>(), 10.0);
  close_dialog();
}

// Last: the update panel installing (its download waits) in both locales at both sizes.
TEST_F(UiLayout, TheUpdatePanelWhileInstalling) {
  set_locale("en");
  resize(kSizes[0]);
  go("/settings");
  ASSERT_TRUE(wait("document.querySelector('.update-panel') !== null"));
  user_click("document.querySelector('.update-panel .update-head button')");
  ASSERT_TRUE(wait("document.querySelector('.update-panel button.primary') !== null"));
  check_and_snapshot(state_name("en", kSizes[0], "update-available"), ".update-panel");
  user_click("document.querySelector('.update-panel button.primary')");
  ASSERT_TRUE(wait("document.querySelector('.update-panel .update-progress progress[value]') !== null"));
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      resize(size);
      page("document.querySelector('.update-panel .update-progress').scrollIntoView({block: 'nearest'}); return true;");
      check_and_snapshot(state_name(lang, size, "update-installing"), ".update-panel");
    }
  }
}

}  // namespace
