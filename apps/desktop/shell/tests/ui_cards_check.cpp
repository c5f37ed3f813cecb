// The agent pages in the real window (WebKitGTK) at the window's first size
// and at its minimum, in both languages: the profile cards' footers, the
// sidebar, the install guide's tiles and command (the checks are page code
// shared with the chromium tests, ui/tests/browser/card-layout-problems.js),
// the header's version badge, and the key editor as a user meets it: the
// focus on the key field, the Off option, a refusal scrolled into view, a
// key saved and activated. Every control is found shown, inside the window
// and hit at its centre before it is clicked.
// Snapshots of each checked state go to SNAPSHOT_DIR. Run under
// scripts/with-display and scripts/with-keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "shell_process.hpp"
#include "x11_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ortavi_platform_testing::TempDir;
using shell_testing::ShellProcess;
namespace json = ortavi_platform::json;

struct WindowSize {
  int width;
  int height;
};
constexpr WindowSize kSizes[] = {{1240, 860}, {960, 680}};
constexpr const char* kLocales[] = {"en", "zh-CN"};
constexpr const char* kSiteKey = "sk-cards-abcdefghijkl";
constexpr const char* kSiteCard = "document.querySelectorAll('article.card.profile')[0]";
constexpr const char* kOriginalCard = "document.querySelectorAll('article.card.profile')[1]";

const std::string& cards_script() {
  static const std::string text = [] {
    std::ifstream in(CARDS_SCRIPT);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) + "\n";
  }();
  return text;
}

// Page code: the element's centre once scrolled into view, checked to be
// inside the window and the element hit there, then a click; or why not.
constexpr const char* kUserClick = R"JS(
  const userClick = (e) => {
    if (!e) return 'nothing to click';
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    if (r.width < 8 || r.height < 8) return `${e.textContent} is ${r.width}x${r.height} px`;
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return `${e.textContent} is outside the window`;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!(hit === e || e.contains(hit))) return `${e.textContent} is covered at its centre by ${hit?.outerHTML.slice(0, 80)}`;
    if (e.disabled) return `${e.textContent} is disabled`;
    e.click();
    return '';
  };
)JS";

class UiCards : public ::testing::Test {
 public:
  static inline TempDir* tmp = nullptr;
  static inline ShellProcess* shell = nullptr;
  static inline fs::path settings_file;

  static void SetUpTestSuite() {
    tmp = new TempDir();
    // Claude Code answers its version; Codex is found but its version
    // command fails; the other agents are absent.
    const fs::path bin = tmp->path() / "bin";
    ortavi_platform_testing::write_script(bin / "claude", "echo '2.0.0 (Claude Code)'\n");
    ortavi_platform_testing::write_script(bin / "codex", "echo broken >&2\nexit 3\n");
    settings_file = tmp->path() / "home" / ".claude" / "settings.json";
    ortavi_platform_testing::write_file_mode(settings_file, "{\n  \"model\": \"opus\"\n}\n", 0644);
    shell = new ShellProcess(tmp->path(), {{"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(shell->wait_ready()) << "the window did not show its page";
    ASSERT_TRUE(wait("!document.querySelector('button.language-switch').disabled", 120s));
    fs::create_directories(SNAPSHOT_DIR);
  }

  static void TearDownTestSuite() {
    delete shell;
    delete tmp;
  }

  static json::Value page(const std::string& body) {
    auto r = shell->eval(cards_script() + kUserClick + body);
    EXPECT_TRUE(r.value("ok", false)) << json::write(r) << "\n" << body;
    return r.value("value", json::Value());
  }
  static bool wait(const std::string& expression, std::chrono::milliseconds limit = 30s) {
    return shell_testing::wait_shown(*shell, expression, limit);
  }
  // Clicks the element `expression` yields once it is shown and hit at its centre.
  static void user_click(const std::string& expression) {
    ASSERT_EQ(page("return userClick(" + expression + ");"), "") << expression;
  }
  // Types into the field as input events do (React sees them).
  static void type_into(const std::string& selector, const std::string& text) {
    page("const e = document.querySelector(" + json::Value(selector).dump() +
         "); e.focus();"
         "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
         json::Value(text).dump() +
         ");"
         "e.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  }
  static void resize(const WindowSize& s) {
    ASSERT_TRUE(shell_testing::resize_x11_window(shell->pid(), s.width, s.height))
        << "no window of the shell on the display";
    ASSERT_TRUE(
        wait("innerWidth === " + std::to_string(s.width) + " && innerHeight === " + std::to_string(s.height), 10s));
  }
  static void set_locale(const std::string& want) { ASSERT_TRUE(shell_testing::set_locale(*shell, want)) << want; }
  static void go(const std::string& route) { ASSERT_TRUE(shell_testing::go(*shell, route)); }
  // The problems the page code `check` finds (none expected), then the
  // snapshot of the state that was checked.
  static void check_and_snapshot(const std::string& check, const std::string& name) {
    SCOPED_TRACE(name);
    std::this_thread::sleep_for(300ms);  // layout after a resize or a new page settles
    const json::Value problems = page("return " + check + ";");
    EXPECT_TRUE(problems.is_array() && problems.empty()) << check << ": " << problems.dump(2);
    EXPECT_EQ(shell_testing::write_snapshot(*shell, fs::path(SNAPSHOT_DIR) / (name + ".png")), "");
  }
  static void close_dialog() {
    page(
        "document.querySelector('dialog[open]')?.dispatchEvent(new Event('cancel', {cancelable: true})); return true;");
    ASSERT_TRUE(wait("document.querySelector('dialog[open]') === null", 10s));
  }
  // The element is shown whole inside the window and hit at its centre.
  static std::string shown_inside(const std::string& element) {
    return R"JS((() => {
      const e = )JS" +
           element + R"JS(; if (!e) return false; e.scrollIntoView({ block: 'nearest' });
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.width > 8 && r.height > 8 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
             (hit === e || e.contains(hit));
    })())JS";
  }
  static std::string label(const std::string& lang, const char* en, const char* zh) { return lang == "en" ? en : zh; }
  static std::string button_named(const std::string& within, const std::string& name) {
    return "[..." + within +
           ".querySelectorAll('button')].find((b) => b.innerText.trim() === " + json::Value(name).dump() + ")";
  }
  // Both cards' footers and the sidebar at both sizes in both languages.
  static void check_cards(const std::string& state) {
    for (const std::string lang : kLocales) {
      set_locale(lang);
      for (const WindowSize& size : kSizes) {
        SCOPED_TRACE(state + " " + lang + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
        resize(size);
        go("/agents/claude-code");
        ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
        const std::string one_row = size.width == 1240 ? "true" : "false";
        check_and_snapshot("cardGeometry.footerProblems({ oneRow: " + one_row + ", alike: true })",
                           "cards-" + state + "-" + lang + "-" + std::to_string(size.width));
        EXPECT_EQ(page("return cardGeometry.sidebarProblems();"), json::Value::array());
      }
    }
  }
};

// Codex answers no version: a warning sign, not the check of Claude Code's.
TEST_F(UiCards, TheHeaderBadgeFollowsTheVersionState) {
  set_locale("en");
  resize(kSizes[0]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait("document.querySelector('.agent-header-actions .status')?.textContent === 'Version 2.0.0'"));
  json::Value badge = page("return cardGeometry.versionBadge();");
  EXPECT_EQ(badge.value("className", ""), "status on") << badge.dump();
  EXPECT_EQ(badge.value("icon", ""), "lucide-check") << badge.dump();
  go("/agents/codex");
  ASSERT_TRUE(wait("document.querySelector('.agent-header-actions .status')?.textContent === 'Version check failed'"));
  badge = page("return cardGeometry.versionBadge();");
  EXPECT_EQ(badge.value("className", ""), "status warn") << badge.dump();
  EXPECT_EQ(badge.value("icon", "").rfind("lucide-triangle", 0), 0u) << badge.dump();
  check_and_snapshot("cardGeometry.sidebarProblems()", "cards-codex-version-failed");
}

TEST_F(UiCards, TheInstallGuidesTilesAndCommandAtBothSizes) {
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      resize(size);
      for (const std::string agent : {"codex", "claude-code"}) {
        SCOPED_TRACE(agent + " " + lang + " " + std::to_string(size.width));
        go("/agents/" + agent);
        user_click("document.querySelector('.agent-header-actions .install-guide')");
        ASSERT_TRUE(wait("document.querySelector('dialog[open] .install-source') !== null"));
        check_and_snapshot("cardGeometry.installGuideProblems()",
                           "cards-install-guide-" + agent + "-" + lang + "-" + std::to_string(size.width));
        close_dialog();
      }
    }
  }
}

// Before a key is saved and after: the site card offers Set up & activate,
// then Launch and Active; the original card the other way round.
TEST_F(UiCards, CardFootersAndTheEditorAsAUserMeetsThem) {
  check_cards("no-key");

  set_locale("en");
  resize(kSizes[1]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
  user_click(button_named(kSiteCard, "Edit"));
  // The key field has the focus once the draft has loaded.
  ASSERT_TRUE(
      wait("document.querySelector('dialog[open] fieldset') !== null && !document.querySelector('dialog[open] "
           "fieldset').disabled"));
  ASSERT_TRUE(wait("document.activeElement?.id === 'profile-key'", 10s));
  // The three-way options read Off, not Close.
  page("document.querySelectorAll('dialog[open] details').forEach((d) => { d.open = true; }); return true;");
  EXPECT_EQ(page("return [...document.querySelector('#advanced-autoupdate').options].map((o) => o.text);"),
            json::Value::array({"Agent default", "On", "Off"}));

  // A key with a blank inside, typed: the core refuses it on saving, and the
  // refusal at the foot of the scrolled body is brought into view.
  type_into("#profile-key", "sk bad");
  page("document.querySelector('dialog[open] .modalbody').scrollTop = 0; return true;");
  EXPECT_EQ(
      page("const b = document.querySelector('dialog[open] .modalbody'); return b.scrollHeight > b.clientHeight;"),
      true)
      << "the body does not scroll at 960x680 with the advanced options open";
  user_click(button_named("document.querySelector('dialog[open] .modalfoot')", "Save only"));
  ASSERT_TRUE(wait("document.querySelector('dialog[open] .modalbody [role=alert]') !== null"));
  ASSERT_TRUE(wait(R"JS((() => {
      const a = document.querySelector('dialog[open] .modalbody [role=alert]'), b = a.closest('.modalbody');
      const r = a.getBoundingClientRect(), v = b.getBoundingClientRect();
      return r.top >= v.top - 1 && r.bottom <= v.bottom + 1;
    })())JS",
                   5s))
      << "the refusal is not in view";
  check_and_snapshot("[]", "cards-editor-refused-en-960");

  // The key typed anew, then Save & activate at its place on the screen.
  type_into("#profile-key", kSiteKey);
  user_click(button_named("document.querySelector('dialog[open] .modalfoot')", "Save & activate"));
  // The file is read once the switch is answered: opened during its
  // replacement, it would count as held by another program.
  ASSERT_TRUE(wait(
      "document.querySelector('dialog[open]') === null && " + std::string(kSiteCard) + ".classList.contains('active')",
      60s));
  EXPECT_NE(TempDir::read(settings_file).find(kSiteKey), std::string::npos) << TempDir::read(settings_file);
  // The toast over the cards goes first: the snapshots show the footers.
  ASSERT_TRUE(wait("document.querySelector('.toast') === null", 10s));

  check_cards("site-active");
}

// Launch on Linux as a user meets it: with no terminal on the machine the
// active card's Launch is disabled and says why, in view; once a terminal is
// there and the agents are scanned again, Launch opens it with the agent's
// command line (a fake terminal records what it was given).
TEST_F(UiCards, LaunchOpensTheUsersTerminalOrSaysWhyNot) {
  const std::string launch = "document.querySelector('article.card.profile.active button.launch')";
  const std::string reason = "document.querySelector('article.card.profile.active .launch-reason')";
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      SCOPED_TRACE(lang + " " + std::to_string(size.width));
      resize(size);
      go("/agents/claude-code");
      ASSERT_TRUE(wait(launch + " !== null && " + reason + " !== null"));
      EXPECT_EQ(page("return " + launch + ".disabled;"), true);
      const std::string text = page("return " + reason + ".innerText;").get<std::string>();
      EXPECT_NE(text.find(lang == "en" ? "No terminal was found" : "未找到终端程序"), std::string::npos) << text;
      EXPECT_NE(text.find("xterm"), std::string::npos) << text;
      // The reason is shown whole, inside the window, and nothing covers it.
      EXPECT_EQ(page(reason + ".scrollIntoView({ block: 'nearest' }); const e = " + reason +
                     "; const r = e.getBoundingClientRect();"
                     "if (r.width < 8 || r.height < 8) return 'not shown';"
                     "if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return 'outside';"
                     "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                     "if (!(hit === e || e.contains(hit))) return 'covered by ' + hit?.outerHTML.slice(0, 80);"
                     "if (e.scrollWidth > e.clientWidth + 1) return 'cut';"
                     "return '';"),
                "");
      check_and_snapshot("cardGeometry.footerProblems({ oneRow: false, alike: false })",
                         "cards-launch-no-terminal-" + lang + "-" + std::to_string(size.width));
    }
  }

  // A terminal appears; a rescan tells the window, and Launch opens it.
  const fs::path record = tmp->path() / "terminal-argv";
  ortavi_platform_testing::write_script(tmp->path() / "bin" / "x-terminal-emulator",
                                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() +
                                            ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  set_locale("en");
  resize(kSizes[1]);
  go("/agents/claude-code");
  user_click(button_named("document", "Refresh"));
  ASSERT_TRUE(wait(launch + " !== null && !" + launch + ".disabled && " + reason + " === null", 60s));
  check_and_snapshot("cardGeometry.footerProblems({ oneRow: false, alike: false })", "cards-launch-terminal-en-960");
  user_click(launch);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const std::string raw = TempDir::read(record);
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    argv.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(argv.size(), 4u) << raw;
  EXPECT_EQ(argv[0], "-e");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3].rfind("cd -- '" + shell->home().string() + "' && env PATH=", 0), 0u) << argv[3];
  EXPECT_NE(argv[3].find(" '" + (tmp->path() / "bin" / "claude").string() + "'; exec "), std::string::npos) << argv[3];
  ASSERT_TRUE(wait("document.querySelector('.toast') !== null", 10s));
}

// Continues from the key activated above. The editor saves its buffer from
// before the switch with one edit more: the card says "Changed outside
// Corvana", and Restore and Activate, clicked where they are shown, both
// work. Then the user pastes a key of their own over ours: Restore keeps it
// and the original card says so in words, in both languages.
TEST_F(UiCards, ChangedOutsideCorvanaHasAWayBothWaysAndKeptEntriesAreShown) {
  set_locale("en");
  resize(kSizes[0]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kSiteCard) + "?.classList.contains('active') === true"));
  const std::string stale = "{\n  \"model\": \"opus\",\n  \"theme\": \"dark\"\n}\n";
  ortavi_platform_testing::write_file_mode(settings_file, stale, 0644);
  user_click(button_named("document", "Refresh"));
  ASSERT_TRUE(wait("document.querySelector('.current-config')?.innerText === 'Changed outside Corvana'", 60s));
  ASSERT_TRUE(wait(
      button_named("document", "Refresh") + " !== undefined && !" + button_named("document", "Refresh") + ".disabled",
      60s));
  check_and_snapshot("[]", "cards-changed-outside-en-1240");

  user_click(button_named(kOriginalCard, "Restore"));
  ASSERT_TRUE(wait(std::string(kOriginalCard) + ".classList.contains('active')", 60s));
  EXPECT_EQ(TempDir::read(settings_file), stale);
  ASSERT_TRUE(wait("document.querySelector('.toast') === null", 10s));
  user_click(button_named(kSiteCard, "Activate"));
  ASSERT_TRUE(wait(std::string(kSiteCard) + ".classList.contains('active')", 60s));
  std::string written = TempDir::read(settings_file);
  ASSERT_NE(written.find(kSiteKey), std::string::npos) << written;
  EXPECT_NE(written.find("\"theme\": \"dark\""), std::string::npos) << written;
  ASSERT_TRUE(wait("document.querySelector('.toast') === null", 10s));

  const std::string own = "sk-users-own-key-0000";
  written.replace(written.find(kSiteKey), std::string(kSiteKey).size(), own);
  ortavi_platform_testing::write_file_mode(settings_file, written, 0644);
  user_click(button_named(kOriginalCard, "Restore"));
  ASSERT_TRUE(wait(std::string(kOriginalCard) + ".classList.contains('active')", 60s));
  const std::string after = TempDir::read(settings_file);
  EXPECT_NE(after.find(own), std::string::npos) << after;
  EXPECT_EQ(after.find(kSiteKey), std::string::npos) << after;
  const std::string note = std::string(kOriginalCard) + ".querySelector('.kept-note')";
  ASSERT_TRUE(wait(note + " !== null", 10s));
  ASSERT_TRUE(wait("document.querySelector('.toast') === null", 10s));
  // The note is shown inside the window, not hidden or cut off.
  const std::string inside = R"JS((() => {
      const e = )JS" + note + R"JS(; e.scrollIntoView({ block: 'nearest' });
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.width > 8 && r.height > 8 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
             (hit === e || e.contains(hit));
    })())JS";
  EXPECT_EQ(page("return " + inside + ";"), true);
  EXPECT_EQ(page("return " + note + ".innerText;"),
            "Kept the entries you changed yourself: settings.json · env.ANTHROPIC_AUTH_TOKEN");
  check_and_snapshot("[]", "cards-kept-entries-en-1240");
  set_locale("zh-CN");
  ASSERT_TRUE(wait(note + "?.innerText === '已保留你自己改过的条目：settings.json · env.ANTHROPIC_AUTH_TOKEN'", 10s))
      << page("return " + note + "?.innerText;");
  EXPECT_EQ(page("return " + inside + ";"), true);
  check_and_snapshot("[]", "cards-kept-entries-zh-CN-1240");
  set_locale("en");
}

// OpenCode is not installed: its Home card says so once (the badge, no
// version line beside it), and its page offers no update check, disabled
// with the reason shown in the window.
TEST_F(UiCards, AnAgentNotInstalledSaysSoOnceAndOffersNoUpdateCheck) {
  for (const std::string lang : kLocales) {
    set_locale(lang);
    for (const WindowSize& size : kSizes) {
      SCOPED_TRACE(lang + " " + std::to_string(size.width));
      resize(size);
      go("/home");
      const std::string card = "document.querySelector('[data-agent=opencode]')";
      ASSERT_TRUE(wait(card + " !== null && " + card + ".querySelector('.status')?.innerText === " +
                       json::Value(label(lang, "Not installed", "未安装")).dump()));
      EXPECT_EQ(page("return " + card + ".querySelector('.version');"), json::Value()) << "a second Not installed";
      EXPECT_EQ(page("return " + card + ".innerText.split(" +
                     json::Value(label(lang, "Not installed", "未安装")).dump() + ").length - 1;"),
                1);
      // An installed agent keeps its version line.
      EXPECT_TRUE(wait("document.querySelector('[data-agent=claude_code] .version')?.innerText === " +
                       json::Value(label(lang, "Version 2.0.0", "版本 2.0.0")).dump()));
      check_and_snapshot("cardGeometry.sidebarProblems()",
                         "cards-home-not-installed-" + lang + "-" + std::to_string(size.width));

      go("/agents/opencode");
      const std::string check =
          button_named("document.querySelector('.update-panel')", label(lang, "Check for updates", "检查更新"));
      ASSERT_TRUE(wait(check + " !== undefined"));
      EXPECT_EQ(page("return " + check + ".disabled;"), true);
      const std::string reason = "document.querySelector('.update-panel .update-unavailable')";
      EXPECT_EQ(page("return " + reason + "?.innerText;"),
                label(lang, "Install it first to check for updates.", "安装后即可检查更新。"));
      EXPECT_EQ(page("return " + shown_inside(reason) + ";"), true);
      check_and_snapshot("cardGeometry.sidebarProblems()",
                         "cards-update-not-installed-" + lang + "-" + std::to_string(size.width));
    }
  }
  // Installed, the check is offered.
  set_locale("en");
  go("/agents/claude-code");
  const std::string check = button_named("document.querySelector('.update-panel')", "Check for updates");
  ASSERT_TRUE(wait(check + " !== undefined"));
  EXPECT_EQ(page("return " + check + ".disabled;"), false);
  EXPECT_EQ(page("return document.querySelector('.update-panel .update-unavailable');"), json::Value());
}

// The login keyring locked, as after a log-in that did not unlock it: Save &
// activate waits on the keyring's unlock prompt (a real one, gcr-prompter on
// this display). The dialog says a prompt may be waiting, Cancel works, the
// keyring call ends and nothing is saved. Last: it locks the keyring, and
// unlocks it again at the end.
TEST_F(UiCards, ASaveWaitingOnALockedKeyringSaysSoAndCancels) {
  // The prompter the bus starts must reach this display.
  ASSERT_EQ(std::system("dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1"), 0);
  set_locale("en");
  resize(kSizes[1]);
  go("/agents/claude-code");
  ASSERT_TRUE(wait(std::string(kOriginalCard) + " !== undefined"));
  ASSERT_TRUE(wait("document.querySelector('.toast') === null", 10s));
  user_click(button_named(kSiteCard, "Edit"));
  ASSERT_TRUE(
      wait("document.querySelector('dialog[open] fieldset') !== null && !document.querySelector('dialog[open] "
           "fieldset').disabled"));
  const std::string before = TempDir::read(settings_file);
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                        ">/dev/null"),
            0);
  type_into("#profile-key", "sk-locked-keyring-0000");
  const std::string foot = "document.querySelector('dialog[open] .modalfoot')";
  user_click(button_named(foot, "Save & activate"));
  const std::string hint = "document.querySelector('dialog[open] .keyring-wait')";
  ASSERT_TRUE(wait(hint + " !== null", 60s)) << "no hint that the keyring waits";
  EXPECT_EQ(page("return " + hint + ".innerText.trim();"),
            "Waiting for the system keyring: an unlock prompt may be waiting for your password. Saving continues once "
            "it is unlocked, or you can cancel.");
  EXPECT_EQ(page("return " + shown_inside(hint) + ";"), true);
  check_and_snapshot("[]", "cards-editor-keyring-waiting-en-960");

  // Cancel at its centre. A call of another command (a poll) may be the one
  // waiting first; the save then waits on a prompt of its own: cancel again.
  const std::string alert = "document.querySelector('dialog[open] [role=alert]')";
  for (int round = 0; round < 5 && page("return " + alert + " !== null;") != json::Value(true); ++round) {
    ASSERT_TRUE(
        wait(button_named(foot, "Cancel") + " !== undefined && !" + button_named(foot, "Cancel") + ".disabled", 60s));
    user_click(button_named(foot, "Cancel"));
    wait(alert + " !== null", 20s);
  }
  ASSERT_TRUE(wait(alert + " !== null", 10s));
  EXPECT_EQ(page("return " + alert + ".innerText.trim();"),
            "Cancelled: the keyring’s unlock request was closed and nothing was saved.");
  EXPECT_EQ(page("return " + shown_inside(alert) + ";"), true);
  EXPECT_EQ(page("return " + hint + ";"), json::Value());
  EXPECT_EQ(TempDir::read(settings_file), before);
  check_and_snapshot("[]", "cards-editor-keyring-cancelled-en-960");

  ASSERT_EQ(std::system("printf ortavi-test-keyring | gnome-keyring-daemon --unlock >/dev/null 2>&1"), 0);
  close_dialog();
}

}  // namespace
