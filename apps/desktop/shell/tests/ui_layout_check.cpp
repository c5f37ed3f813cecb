// Every page and dialog of the user interface in the real window
// (WebKitGTK), in both languages, at the window's first size and at its
// minimum: usable as the user meets it (see window_layout.hpp for what is
// checked). One window run for everything; each snapshot written is a state
// that was checked. Run under scripts/with-display and scripts/with-keyring.
// ORTAVI_LAYOUT_TEXT_SCALE (1.25, 1.5) runs it with the desktop's text scale
// (GDK_DPI_SCALE, as GNOME's "Large text" does): there a sample of the
// agents' dialogs, picked by ORTAVI_LAYOUT_SEED, unless ORTAVI_LAYOUT_FULL=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
constexpr const char* kAgents[] = {"codex",     "claude-code",   "opencode", "deepseek-harness",
                                   "workbuddy", "claude-desktop"};

// The update archive's size as announced; the download stops after its first
// piece and waits, so the panel stays "installing" until the end.
constexpr size_t kArchiveSize = 4 << 20;
constexpr const char* kSiteKey = "sk-layout-abcdefghijkl";

// The text scale of this run, as the snapshot names spell it ("" at 1).
std::string text_scale() {
  const char* v = std::getenv("ORTAVI_LAYOUT_TEXT_SCALE");
  return v != nullptr && std::string(v) != "1" ? std::string(v) : std::string();
}

// The agents whose dialogs this run walks: all at scale 1 or when asked,
// else two picked by the seed (printed, so a failure can be run again).
std::vector<std::string> agents_walked() {
  std::vector<std::string> all(std::begin(kAgents), std::end(kAgents));
  const char* full = std::getenv("ORTAVI_LAYOUT_FULL");
  if (text_scale().empty() || (full != nullptr && std::string(full) == "1")) return all;
  const char* seed_text = std::getenv("ORTAVI_LAYOUT_SEED");
  // A fixed sample unless asked for another: a run repeats the last one.
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 1u;
  std::printf("layout sample: ORTAVI_LAYOUT_SEED=%u\n", seed);
  std::mt19937 pick(seed);
  std::shuffle(all.begin(), all.end(), pick);
  all.resize(2);
  return all;
}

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
        {"notes",
         "## Fixes\n\n- Faster switching\n- A long line of notes that wraps inside the panel at the window's minimum "
         "size\n"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server->url("/ortavi/corvana.tar.gz")}, {"signature", update_testing::base64(sig)}}}}}};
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

    std::map<std::string, std::string> env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                              {"ORTAVI_SHELL_UPDATE_PUBKEY", keys.setting()},
                                              {"ORTAVI_SHELL_UPDATE_PORT", std::to_string(server->port())}};
    if (!text_scale().empty()) env["GDK_DPI_SCALE"] = text_scale();
    shell = new ShellProcess(tmp->path(), env);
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
    page(
        "document.querySelectorAll('[data-under-test]').forEach((e) => e.removeAttribute('data-under-test'));"
        "const e = " +
        expression + "; if (!e) throw new Error('nothing to click: ' + " + json::Value(expression).dump() +
        "); e.setAttribute('data-under-test', ''); return true;");
    const std::string why = shell_testing::click_on(*shell, "[data-under-test]");
    ASSERT_EQ(why, "") << expression;
  }
  static void resize(const WindowSize& s) {
    ASSERT_TRUE(shell->request({{"op", "resize"}, {"width", s.width}, {"height", s.height}}).value("ok", false));
    // A text scale may zoom the page: its CSS width is then the window's over the scale.
    const std::string z = text_scale().empty() ? "1" : text_scale();
    ASSERT_TRUE(wait("[[innerWidth, " + std::to_string(s.width) + "], [innerHeight, " + std::to_string(s.height) +
                         "]].every(([css, px]) => Math.abs(css - px) < 2 || Math.abs(css * " + z + " - px) < 2)",
                     10s));
  }
  static void key(const std::string& name) {
    ASSERT_TRUE(shell->request({{"op", "key"}, {"name", name}}).value("ok", false)) << name;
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
    page(
        "document.querySelector('dialog[open]')?.dispatchEvent(new Event('cancel', {cancelable: true})); return true;");
    ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 10s));
  }
  static std::string state_name(const std::string& lang, const WindowSize& s, const std::string& what) {
    const std::string scale = text_scale().empty() ? "" : "x" + text_scale() + "-";
    return "layout-" + scale + lang + "-" + std::to_string(s.width) + "-" + what;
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
  user_click(std::string("[...") + kSiteCard +
             ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'Edit')");
  ASSERT_TRUE(wait(
      "document.querySelector('#profile-key') !== null && !document.querySelector('dialog[open] fieldset').disabled"));
  user_click("document.querySelector('#profile-key')");
  ASSERT_TRUE(wait("document.activeElement === document.querySelector('#profile-key')", 5s));
  ASSERT_TRUE(shell_testing::type_text(*shell, kSiteKey));
  ASSERT_TRUE(wait("document.querySelector('#profile-key').value === '" + std::string(kSiteKey) + "'", 10s));
  user_click("document.querySelector('.modalfoot button.primary')");
  // The file is read once the save is answered: opened while it is being
  // replaced, it counts as held by another program, and the replacement
  // rightly gives it back.
  ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 60s));
  EXPECT_NE(TempDir::read(settings_file()).find(kSiteKey), std::string::npos) << TempDir::read(settings_file());
  ASSERT_TRUE(wait("!" + std::string(kSiteCard) + ".querySelectorAll('.minor-actions button')[0].disabled"));
}

TEST_F(UiLayout, EveryDialogIsUsableAtBothSizesInBothLocales) {
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      SCOPED_TRACE(lang + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      resize(size);
      for (const std::string& agent : agents_walked()) {
        SCOPED_TRACE(agent);
        go("/agents/" + agent);
        // No toast of an earlier step over the cards' buttons.
        ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined && document.querySelector('.toast') === null"));
        // The key editor with every advanced section open.
        user_click(std::string("[...") + kSiteCard +
                   ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === '" +
                   (lang == "en" ? "Edit" : "编辑") + "')");
        ASSERT_TRUE(
            wait("document.querySelector('dialog[open] fieldset') !== null && "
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
      for (const Opened& d :
           {Opened{"note", kSiteCard, "Note", "备注"}, Opened{"site-files", kSiteCard, "View", "查看"},
            Opened{"original-files", kOriginalCard, "View", "查看"}}) {
        SCOPED_TRACE(d.name);
        user_click(std::string("[...") + d.card +
                   ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === '" +
                   (lang == "en" ? d.button_en : d.button_zh) + "')");
        ASSERT_TRUE(
            wait("document.querySelector('dialog[open]') !== null && document.querySelector('dialog[open] p.status') "
                 "=== null"));
        check_and_snapshot(state_name(lang, size, std::string("claude-code-") + d.name));
        close_dialog();
      }
    }
  }
}

// Every page, sidebar included, at both sizes in both languages: each
// control reachable and hit at its centre, no word broken, no text over
// another.
TEST_F(UiLayout, EveryPageIsUsableAtBothSizesInBothLocales) {
  std::vector<std::string> routes = {"/home", "/settings"};
  for (const std::string& agent : agents_walked()) routes.push_back("/agents/" + agent);
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      SCOPED_TRACE(lang + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      resize(size);
      for (const std::string& route : routes) {
        SCOPED_TRACE(route);
        go(route);
        ASSERT_TRUE(wait(
            "document.querySelector('[data-testid=workspace]') !== null && document.querySelector('.toast') === null",
            20s));
        std::string what = route.substr(route.rfind('/') + 1);
        check_and_snapshot(state_name(lang, size, "page-" + what), ".app");
      }
    }
  }
}

// The keyboard in each dialog, by key presses: the first focus is on the
// first field (else the primary action), never on the close button; Tab
// goes round visible controls of the dialog only; Escape closes it and
// leaves the page where it was.
TEST_F(UiLayout, TheKeyboardInEveryDialog) {
  if (!text_scale().empty()) GTEST_SKIP() << "the keyboard does not depend on the text scale";
  set_locale("en");
  resize(kSizes[1]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
  struct Opened {
    const char* name;
    const char* open;   // the button that opens it
    const char* ready;  // true once the dialog is ready for the keyboard
    const char* first;  // the element that must have the first focus
  };
  const std::string site = std::string("[...") + kSiteCard + ".querySelectorAll('.minor-actions button')]";
  const std::string original = std::string("[...") + kOriginalCard + ".querySelectorAll('.minor-actions button')]";
  const Opened dialogs[] = {
      {"editor", "", "!document.querySelector('dialog[open] fieldset').disabled",
       "document.querySelector('#profile-key')"},
      {"note", "", "document.querySelector('dialog[open] .modalbody :is(input, textarea)') !== null",
       "document.querySelector('dialog[open] .modalbody :is(input, textarea)')"},
      {"files", "", "document.querySelector('dialog[open] textarea.raw') !== null",
       "document.querySelector('dialog[open] textarea.raw')"},
      {"install guide", "document.querySelector('.agent-header-actions .install-guide')",
       "document.querySelector('dialog[open] .install-source') !== null", ""},
  };
  const std::string openers[] = {site + ".find((b) => b.innerText.trim() === 'Edit')",
                                 site + ".find((b) => b.innerText.trim() === 'Note')",
                                 original + ".find((b) => b.innerText.trim() === 'View')", dialogs[3].open};
  for (size_t i = 0; i < std::size(dialogs); ++i) {
    const Opened& d = dialogs[i];
    SCOPED_TRACE(d.name);
    // The page scrolled to its end first, so a scroll on closing would show.
    page("scrollTo(0, document.scrollingElement.scrollHeight); return true;");
    user_click(openers[i]);
    ASSERT_TRUE(wait(std::string("document.querySelector('dialog[open]') !== null && ") + d.ready));
    const std::string focused = "document.activeElement";
    if (*d.first != '\0') {
      EXPECT_TRUE(wait(focused + " === " + d.first, 10s))
          << json::write(page("return " + focused + ".outerHTML.slice(0, 120);"));
    } else {
      EXPECT_TRUE(wait("document.querySelector('dialog[open]').contains(" + focused + ") && " + focused +
                           " !== document.querySelector('dialog[open] .close') && " + focused +
                           " !== document.querySelector('dialog[open]')",
                       10s));
    }
    const double scrolled = page("return scrollY;").get<double>();
    // Every Tab stop is a control of the dialog that is shown and marked.
    const int stops = page(
                          "return [...document.querySelectorAll('dialog[open] :is(button, input, select, textarea, "
                          "summary, a[href])')]"
                          ".filter((e) => !e.matches(':disabled') && e.getClientRects().length > 0).length;")
                          .get<int>();
    for (int t = 0; t < stops + 2; ++t) {
      key("Tab");
      const json::Value at = page(
          "const e = document.activeElement, d = document.querySelector('dialog[open]');"
          "return { inside: d.contains(e) && e !== d, shown: e.getClientRects().length > 0,"
          "         marked: e.matches(':focus-visible') || e.matches('input, textarea, select'), what: "
          "e.outerHTML.slice(0, 80) };");
      EXPECT_TRUE(at.value("inside", false) && at.value("shown", false) && at.value("marked", false))
          << "Tab " << t << ": " << at.dump();
    }
    key("Escape");
    ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 10s));
    EXPECT_EQ(page("return scrollY;").get<double>(), scrolled);
  }
}

// Enter in the key editor does what its highlighted button does: here
// "Save & activate", as its toast says.
TEST_F(UiLayout, EnterInTheKeyEditorDoesTheHighlightedDefault) {
  if (!text_scale().empty()) GTEST_SKIP() << "the keyboard does not depend on the text scale";
  set_locale("en");
  resize(kSizes[0]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined"));
  user_click(std::string("[...") + kSiteCard +
             ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'Edit')");
  ASSERT_TRUE(wait("!document.querySelector('dialog[open] fieldset').disabled"));
  if (page("return document.querySelector('#profile-key').value;").get<std::string>().empty()) {
    user_click("document.querySelector('#profile-key')");
    ASSERT_TRUE(shell_testing::type_text(*shell, kSiteKey));
  }
  const json::Value highlighted = page(
      "const b = document.querySelector('dialog[open] .modalfoot button.primary'); return [b.innerText.trim(), "
      "b.type];");
  EXPECT_EQ(highlighted.dump(), json::Value(json::Value::array({"Save & activate", "submit"})).dump());
  // Every toast shown from here on is kept, however soon it goes.
  page(
      "window.__toasts = []; new MutationObserver(() => { const t = document.querySelector('.toast'); if (t) "
      "__toasts.push(t.innerText); })"
      ".observe(document.body, { subtree: true, childList: true, characterData: true }); return true;");
  user_click("document.querySelector('#profile-model')");
  key("Return");
  ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 60s));
  EXPECT_TRUE(wait("__toasts.includes('Corvana is active. Your original configuration is preserved.')", 10s))
      << json::write(page("return __toasts;"));
  EXPECT_TRUE(wait(std::string(kSiteCard) + ".classList.contains('active')", 30s));
}

// Without DejaVu, on a desktop whose font is Cantarell: Latin text takes the
// desktop's face and keeps Latin punctuation at Latin width, and the
// disclosure mark is drawn, not a glyph.
TEST_F(UiLayout, WithoutDejaVuTheDesktopFaceSetsLatinText) {
  if (!text_scale().empty()) GTEST_SKIP() << "fonts do not depend on the text scale";
  TempDir dir;
  const fs::path conf = dir.path() / "fonts.conf";
  ortavi_platform_testing::write_file_mode(
      conf,
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      "  <include>/etc/fonts/fonts.conf</include>\n"
      "  <selectfont><rejectfont><glob>*DejaVu*</glob></rejectfont></selectfont>\n</fontconfig>\n",
      0644);
  ortavi_platform_testing::write_file_mode(dir.path() / "home" / ".config" / "gtk-3.0" / "settings.ini",
                                           "[Settings]\ngtk-font-name=Cantarell 11\n", 0644);
  ShellProcess other(dir.path(), {{"FONTCONFIG_FILE", conf.string()},
                                  {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                                  {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(other.wait_ready()) << "the window did not show its page";
  ASSERT_TRUE(shell_testing::wait_shown(other, "!document.querySelector('button.language-switch').disabled", 120s));
  ASSERT_TRUE(shell_testing::set_locale(other, "en"));
  ASSERT_TRUE(shell_testing::go(other, "/agents/codex"));
  ASSERT_TRUE(shell_testing::wait_shown(other, std::string(kSiteCard) + " !== undefined", 30s));
  other.eval(std::string("[...") + kSiteCard +
             ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === "
             "'Edit').setAttribute('data-under-test', ''); return true;");
  ASSERT_EQ(shell_testing::click_on(other, "[data-under-test]"), "");
  ASSERT_TRUE(shell_testing::wait_shown(other, "document.querySelector('dialog[open] summary') !== null", 30s));
  const json::Value m = other
                            .eval(shell_testing::layout_script() + R"JS(
    const summary = document.querySelector('dialog[open] summary');
    const mark = getComputedStyle(summary, '::before');
    const c = document.createElement('canvas').getContext('2d');
    c.font = '40px ' + getComputedStyle(document.body).fontFamily;
    return { sans: getComputedStyle(document.documentElement).getPropertyValue('--sans'),
             apostrophe: c.measureText('’').width / 40, middleDot: c.measureText('·').width / 40,
             markBorder: mark.borderRightWidth, markContent: mark.content, listStyle: getComputedStyle(summary).listStyleType,
             problems: layoutProblems() };
  )JS")
                            .value("value", json::Value());
  SCOPED_TRACE(m.dump(2));
  EXPECT_NE(m.value("sans", "").find("Cantarell"), std::string::npos);
  EXPECT_LT(m.value("apostrophe", 1.0), 0.5);
  EXPECT_LT(m.value("middleDot", 1.0), 0.5);
  EXPECT_EQ(m.value("markBorder", ""), "2px");
  EXPECT_EQ(m.value("listStyle", ""), "none");
  EXPECT_TRUE(m.contains("problems") && m["problems"].is_array() && m["problems"].empty());
  EXPECT_EQ(shell_testing::write_snapshot(other, fs::path(SNAPSHOT_DIR) / "fonts-without-dejavu-en-editor.png"), "");
}

// The files dialog's text fills its body, in the monospace face.
TEST_F(UiLayout, TheFileTextFillsTheFilesDialogInMonospace) {
  set_locale("en");
  for (const WindowSize& size : kSizes) {
    resize(size);
    go("/agents/claude-code");
    ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
    user_click(std::string("[...") + kOriginalCard +
               ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'View')");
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
    // Most of the box, where head and foot leave room (not at large text
    // in the small window, where the text still fills the body).
    if (text_scale().empty()) {
      EXPECT_GT(m.value("rawHeight", 0.0), 0.5 * m.value("dialogHeight", 0.0));
    }
    EXPECT_GT(m.value("iWidth", 0.0), 10.0);
    close_dialog();
  }
  // Codex's model whitelist too.
  go("/agents/codex");
  ASSERT_TRUE(wait(std::string(kSiteCard) + " !== undefined"));
  user_click(std::string("[...") + kSiteCard +
             ".querySelectorAll('.minor-actions button')].find((b) => b.innerText.trim() === 'Edit')");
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
  // No toast of an earlier test over the panel's buttons.
  ASSERT_TRUE(wait("document.querySelector('.update-panel') !== null && document.querySelector('.toast') === null"));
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
