/*
 * Checks how an installed agent is found and started on macOS and Linux. local_target picks a
 * command-line program or a desktop application, terminal_script builds the one shell line a
 * terminal has to run, and launch passes the result to osascript, open, a Linux terminal, gio or
 * gtk-launch. Scripts in a fixture machine play these starters and record their arguments
 * separated by NUL bytes, so the tests can compare exact argument lists. When nothing can be
 * started, unavailable gives the reason and, in the case compared here, launch returns the same
 * error.
 */
#include "ortavi_infrastructure/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "discovery_fixture.hpp"

namespace {

using namespace ortavi_infrastructure;
using namespace std::chrono_literals;
using launch::Target;
using ortavi_infrastructure::testing::FixtureMachine;
using ortavi_infrastructure::testing::package_asar;
using ortavi_platform_testing::process_gone;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_file_mode;
using ortavi_platform_testing::write_script;
namespace fs = std::filesystem;

// Inside single quotes the shell takes everything literally except the quote itself. So each quote
// closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'. An
// empty string needs its two quotes, or the word would vanish from the command line.
TEST(Launch, QuotingTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"it's", "'it'\\''s'"}, {"", "''"},
      {"a b", "'a b'"},       {"$HOME `x` \"q\" \\", "'$HOME `x` \"q\" \\'"},
      {"''", "''\\'''\\'''"}, {"中文 目录", "'中文 目录'"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::posix_quote(c.in), c.want) << c.in;
}

TEST(Launch, AppleScriptIsTheNinetyTwoByteProgram) {
  // The program takes the shell line as the first item of its argv, so the line never has to be
  // escaped for AppleScript.
  EXPECT_EQ(launch::kTerminalScript.size(), 92u);
  EXPECT_EQ(launch::kTerminalScript,
            "on run argv\ntell application \"Terminal\"\nactivate\ndo script (item 1 of argv)\nend tell\nend run");
}

TEST(Launch, TerminalScriptByteForByte) {
  // PATH is built from the context's directories, then the executable's own, then four fixed ones.
  // Duplicates stay: /usr/bin and /usr/local/bin each appear twice in the expected line. The --
  // after cd keeps a home that starts with a dash from being read as an option.
  DiscoveryContext ctx("/Users/me", {{"CODEX_HOME", "/Users/me/.codex"}}, {"/usr/bin"}, "macos", "aarch64");
  EXPECT_EQ(launch::terminal_script(ctx, "/usr/local/bin/codex"),
            "cd -- '/Users/me' && env PATH='/usr/bin:/usr/local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin' "
            "CODEX_HOME='/Users/me/.codex' '/usr/local/bin/codex'");

  // Only the five variables that are set, in their order; quotes inside kept as one word.
  DiscoveryContext all("/Users/it's me",
                       {{"DSH_HOME", "/d"},
                        {"OPENCODE_CONFIG", ""},
                        {"CLAUDE_CONFIG_DIR", "/c c"},
                        {"APPDATA", "/ignored"},
                        {"XDG_CONFIG_HOME", "/x"}},
                       {}, "macos", "aarch64");
  // The order is fixed and not that of the input: DSH_HOME is given first and comes out last. An
  // empty OPENCODE_CONFIG counts as set, APPDATA is dropped, and the unset CODEX_HOME is left out.
  // With no directories in the context, PATH starts with the executable's /opt/bin.
  EXPECT_EQ(launch::terminal_script(all, "/opt/bin/claude"),
            "cd -- '/Users/it'\\''s me' && env PATH='/opt/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin' "
            "CLAUDE_CONFIG_DIR='/c c' OPENCODE_CONFIG='' XDG_CONFIG_HOME='/x' DSH_HOME='/d' '/opt/bin/claude'");
}

TEST(Launch, TerminalScriptRefusals) {
  // Builds a macOS context whose unnamed parts stay valid, so that each row below spoils a single
  // input.
  auto ctx = [](std::optional<fs::path> home, DiscoveryContext::Variables vars = {}, std::vector<fs::path> dirs = {}) {
    return DiscoveryContext(std::move(home), std::move(vars), std::move(dirs), "macos", "aarch64");
  };
  // PATH has no escape for a colon, so /a:b would be read as two directories. Some literals are
  // split because a hex escape takes in every hex digit after it: \xff followed directly by dex
  // would read as \xffde and an x.
  struct Case {
    const char* name;
    DiscoveryContext c;
    fs::path exe;
  } cases[] = {
      {"no home", ctx(std::nullopt), "/bin/codex"},
      {"home not UTF-8", ctx("/Users/\xff"), "/bin/codex"},
      {"variable not UTF-8", ctx("/h", {{"CODEX_HOME", "/\xfe"}}), "/bin/codex"},
      {"executable not UTF-8", ctx("/h"),
       "/bin/co\xff"
       "dex"},
      {"colon in a PATH entry", ctx("/h", {}, {"/a:b"}), "/bin/codex"},
      {"colon in the executable's directory", ctx("/h"), "/a:b/codex"},
      {"no directory", ctx("/h"), "codex"},
      {"PATH entry not UTF-8", ctx("/h", {}, {"/\xff"}), "/bin/codex"},
      // A control character would end the command line early in the terminal.
      {"newline in home", ctx("/Users/me\nrm -rf ~"), "/bin/codex"},
      {"carriage return in home", ctx("/Users/me\r"), "/bin/codex"},
      {"^C in a variable", ctx("/h", {{"CODEX_HOME", "/c\x03"}}), "/bin/codex"},
      {"tab in a PATH entry", ctx("/h", {}, {"/a\tb"}), "/bin/codex"},
      {"DEL in the executable", ctx("/h"),
       "/bin/co\x7f"
       "dex"},
      {"NEL (C1) in a variable", ctx("/h", {{"DSH_HOME", "/d\xc2\x85"}}), "/bin/codex"},
      {"CSI (C1) in home", ctx("/h\xc2\x9b"), "/bin/codex"},
  };
  // The two C1 rows are valid UTF-8 (C2 85 is U+0085, C2 9B is U+009B), so an encoding check alone
  // would let them through. A refusal is an empty result, never a shortened line.
  for (const auto& c : cases) EXPECT_FALSE(launch::terminal_script(c.c, c.exe)) << c.name;
  // Other characters, blanks and non-ASCII included, are fine.
  EXPECT_TRUE(launch::terminal_script(ctx("/Users/李 雷"), "/bin/codex"));
}

// Fixture for macOS launches, with recording scripts in place of osascript and open.
class LaunchRun : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the machine must stay ahead of the
  // paths built from its directory.
  FixtureMachine m;
  fs::path bin = m.dir / "bin";
  fs::path argv_file = m.dir / "argv";
  launch::Launchers launchers;

  void SetUp() override {
    // Each argument is written with a NUL after it, a byte no argument can contain, so even the
    // multi-line AppleScript comes back as one item. The mark file shows which environment the
    // starter received.
    auto recorder = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + argv_file.string() + "'\n" +
                    "echo \"$ORTAVI_LAUNCH_MARK\" > '" + (m.dir / "mark").string() + "'\n";
    // Both programs are replaced, so tests that pass these launchers never start the system's own.
    launchers.osascript = write_script(m.dir / "fake/osascript", recorder).string();
    launchers.open = write_script(m.dir / "fake/open", recorder).string();
  }
  DiscoveryContext ctx(bool with_home = true) { return m.context({bin}, {}, with_home); }
  std::vector<std::string> recorded() {
    std::string raw = TempDir::read(argv_file);
    std::vector<std::string> out;
    std::size_t start = 0;
    // A NUL closes an argument, so two in a row give an empty one, and bytes after the last NUL
    // are dropped.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
};

TEST_F(LaunchRun, CommandLineAgentInTerminal) {
  write_script(bin / "claude", "echo");
  ::setenv("ORTAVI_LAUNCH_MARK", "inherited", 1);
  // The mark is set only around this call, so the starter can have it only by inheriting this
  // process's environment.
  auto r = launch::launch(ctx(), AgentId::claude_code, launchers);
  ::unsetenv("ORTAVI_LAUNCH_MARK");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->agent_id, AgentId::claude_code);
  EXPECT_EQ(r->mode, "cli");
  // The record can be read at once because launch waits for osascript to end, as its exit status
  // decides the result.
  auto argv = recorded();
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "-e");
  EXPECT_EQ(argv[1], launch::kTerminalScript);
  // The bin directory appears twice in PATH, once from the context and once as the directory of
  // claude itself.
  EXPECT_EQ(argv[2], "cd -- " + launch::posix_quote(m.home.string()) + " && env PATH='" + bin.string() + ":" +
                         bin.string() + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin' '" +
                         (bin / "claude").string() + "'");
  EXPECT_EQ(TempDir::read(m.dir / "mark"), "inherited\n");
}

TEST_F(LaunchRun, DesktopAgentThroughOpen) {
  write_script(m.system_apps / "Claude.app/Contents/MacOS/Claude", "echo");
  auto r = launch::launch(ctx(), AgentId::claude_desktop, launchers);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mode, "desktop");
  // The bundle directory is passed to open, not the executable inside it.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"-a", (m.system_apps / "Claude.app").string()}));
  // Without a home directory a desktop launch still works...
  EXPECT_TRUE(launch::launch(ctx(false), AgentId::claude_desktop, launchers).ok());
  // ...while a command-line launch cannot build its command line.
  write_script(m.system_bins[0] / "codex", "echo");
  // The program is found, so the code is AGENT_LAUNCH_FAILED and not AGENT_NOT_INSTALLED; what is
  // missing is a home for the line's cd.
  auto cli = launch::launch(ctx(false), AgentId::codex, launchers);
  ASSERT_FALSE(cli.ok());
  EXPECT_EQ(cli.error().code, "AGENT_LAUNCH_FAILED");
}

// Covers three ways a starter can fail: a non-zero exit, a program that does not exist and one
// that outlasts the limit. All three give the same code.
TEST_F(LaunchRun, StarterFailuresAndTimeOut) {
  write_script(bin / "codex", "echo");
  launchers.osascript = write_script(m.dir / "fake/fails", "exit 1").string();
  auto r = launch::launch(ctx(), AgentId::codex, launchers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "AGENT_LAUNCH_FAILED");
  EXPECT_EQ(r.error().message, "无法启动 Agent，请检查安装或系统权限后重试。");
  EXPECT_TRUE(r.error().retryable);

  launchers.osascript = (m.dir / "fake/missing").string();
  EXPECT_EQ(launch::launch(ctx(), AgentId::codex, launchers).error().code, "AGENT_LAUNCH_FAILED");

  auto pid_file = m.dir / "starter-pid";
  // The exec replaces the shell with sleep under the same process id, so the id in the file is
  // that of the process still running when the limit passes. Without it, sleep would be a child
  // with an id of its own.
  launchers.osascript =
      write_script(m.dir / "fake/sleeps", "echo $$ > '" + pid_file.string() + "'\nexec sleep 300").string();
  launchers.limit = 1000ms;
  auto start = std::chrono::steady_clock::now();
  auto slow = launch::launch(ctx(), AgentId::codex, launchers);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code, "AGENT_LAUNCH_FAILED");
  // The lower bound, with 50 ms of slack, shows that the limit was waited out; the upper one shows
  // that launch did not sit through the 300 seconds of sleep.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s);
  // If the file is missing or unreadable the id is 0, and the check below stops the test before
  // process_gone is asked about it.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Timing out must also end the starter, not just stop waiting for it.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(LaunchRun, NothingToLaunchRunsNothing) {
  write_script(bin / "claude", "echo");  // a program of that name does not make Claude Desktop launchable
  write_script(bin / "workbuddy", "echo");
  // The first two agents have only a program of their name on PATH, which does not count for them;
  // codex has nothing at all.
  for (AgentId a : {AgentId::claude_desktop, AgentId::workbuddy, AgentId::codex}) {
    auto r = launch::launch(ctx(), a, launchers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "AGENT_NOT_INSTALLED");
    EXPECT_EQ(r.error().message, "未找到可启动的 Agent，请先安装后重新检测。");
  }
  // Either fake starter would have created this file, so its absence shows that none was run.
  EXPECT_FALSE(fs::exists(argv_file));
  // Here claude is installed but no terminal is on PATH, so the answer is unsupported and not
  // missing. The macOS launchers passed in go unused.
  auto linux_ctx = m.context({bin}, {}, true, "linux", "x86_64");
  auto r = launch::launch(linux_ctx, AgentId::claude_code, launchers);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "AGENT_LAUNCH_UNSUPPORTED");
  EXPECT_FALSE(r.error().retryable);
  EXPECT_FALSE(fs::exists(argv_file));
}

// The steps share one machine and build on each other: each adds a file and checks how the choice
// shifts, so their order matters.
TEST(LaunchTarget, Table) {
  FixtureMachine m;
  auto bin = m.dir / "bin";
  auto ctx = m.context({bin});
  // Takes an absolute bundle path and makes it relative, as the fixture's write expects. The
  // content is just {}, which is enough for local_target to accept the bundle.
  auto plist = [&](const fs::path& bundle) {
    m.dir.write(fs::relative(bundle / "Contents/Info.plist", m.dir.path()).string(), "{}");
  };

  write_script(bin / "codex", "echo");
  EXPECT_EQ(launch::local_target(ctx, AgentId::codex), (Target{Target::Kind::cli, bin / "codex"}));
  fs::create_directories(m.system_apps / "Codex.app/Contents");  // no Info.plist yet
  // A bundle directory without Info.plist is passed over, so the program on PATH still wins.
  EXPECT_EQ(launch::local_target(ctx, AgentId::codex)->kind, Target::Kind::cli);
  plist(m.system_apps / "Codex.app");
  // Once the bundle is complete it is preferred to the program of the same agent.
  EXPECT_EQ(launch::local_target(ctx, AgentId::codex), (Target{Target::Kind::desktop, m.system_apps / "Codex.app"}));

  plist(m.system_apps / "OpenCode.app");
  plist(m.home / "Applications/opencode.app");
  // The folder counts before the spelling: opencode.app in the user's Applications beats
  // OpenCode.app in the system's. Within one folder, the next check shows OpenCode.app beating
  // opencode.app.
  EXPECT_EQ(launch::local_target(ctx, AgentId::opencode)->path, m.home / "Applications/opencode.app");
  plist(m.home / "Applications/OpenCode.app");
  EXPECT_EQ(launch::local_target(ctx, AgentId::opencode)->path, m.home / "Applications/OpenCode.app");

  EXPECT_FALSE(launch::local_target(ctx, AgentId::claude_code));
  write_script(bin / "claude", "echo");
  EXPECT_EQ(launch::local_target(ctx, AgentId::claude_code)->kind, Target::Kind::cli);
  // The claude program added above serves only the command-line agent.
  EXPECT_FALSE(launch::local_target(ctx, AgentId::claude_desktop));

  write_script(bin / "dsh", "echo");
  EXPECT_EQ(launch::local_target(ctx, AgentId::deepseek_harness)->kind, Target::Kind::cli);
  // No Info.plist is written for this bundle; the app.asar is what makes it a target, and it then
  // beats the dsh program.
  m.dir.write("Applications/DeepSeek Harness.app/Contents/Resources/app.asar",
              package_asar("@deepseek-ai/dsh-desktop", "1.0.0"));
  EXPECT_EQ(launch::local_target(ctx, AgentId::deepseek_harness),
            (Target{Target::Kind::desktop, m.system_apps / "DeepSeek Harness.app"}));

  // For this agent the bare directory is enough, unlike Codex.app above.
  fs::create_directories(m.system_apps / "WorkBuddy.app");
  EXPECT_EQ(launch::local_target(ctx, AgentId::workbuddy)->path, m.system_apps / "WorkBuddy.app");
}

// Waits for a file that a detached child writes by rename; the bound is only
// there so that a broken launch fails instead of hanging.
std::string await_file(const fs::path& p) {
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(p) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  // Since the writer renames a finished file into place, a file that exists is complete. After a
  // time-out the empty string makes the caller's comparison fail.
  return fs::exists(p) ? TempDir::read(p) : std::string();
}

// Undoes the recorder's format, where each argument ends in a NUL. Empty input gives no words, so
// a record that never came differs from any expected list.
std::vector<std::string> split_nul(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A terminal that records its argv, drops its own lead words and runs the
// command as a real one would, with the user's shell ending at once.
std::string fake_terminal(const fs::path& record, int lead) {
  // The record is moved into place only when complete, because the test may already be polling for
  // it. With a lead of 1, shift drops the -e and the rest is run as the command. SHELL=/bin/true
  // makes the shell started after the agent end at once.
  return "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + ".tmp'\n" + "mv '" +
         record.string() + ".tmp' '" + record.string() + "'\n" + "shift " + std::to_string(lead) + "\n" +
         "SHELL=/bin/true exec \"$@\"\n";
}

TEST(LaunchLinux, CommandLineAgentReachesEachTerminalIntact) {
  // The lead holds the words a terminal wants before the command; xdg-terminal-exec takes the
  // command directly.
  struct Case {
    const char* terminal;
    std::vector<std::string> lead;
  } cases[] = {
      {"xdg-terminal-exec", {}}, {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
      {"xterm", {"-e"}},
  };
  for (const auto& c : cases) {
    // A new machine for each terminal means only the one under test is on PATH.
    FixtureMachine m;
    // Blanks, quotes and a dollar in the agent's path must arrive as one word.
    fs::path bin = m.dir / "my bin's \"dir\" $HOME";
    auto ran = m.dir / "ran";
    write_script(bin / "claude", "printf '%s\\n' \"$PWD\" \"$#\" > '" + ran.string() + ".tmp'\nmv '" + ran.string() +
                                     ".tmp' '" + ran.string() + "'\n");
    auto record = m.dir / "argv";
    fs::path terms = m.dir / "terms";
    write_script(terms / c.terminal, fake_terminal(record, static_cast<int>(c.lead.size())));
    auto ctx = m.context({bin, terms}, {{"CODEX_HOME", "/it's here"}}, true, "linux", "x86_64");
    EXPECT_FALSE(launch::unavailable(ctx, AgentId::claude_code)) << c.terminal;
    // No launchers are passed on Linux; the terminal comes from the context's own directories.
    auto r = launch::launch(ctx, AgentId::claude_code);
    ASSERT_TRUE(r.ok()) << c.terminal << ": " << r.error().display();
    EXPECT_EQ(r->mode, "cli");

    // The terminal runs detached from launch, so its record has to be waited for.
    auto argv = split_nul(await_file(record));
    std::vector<std::string> want = c.lead;
    auto line = launch::terminal_script(ctx, bin / "claude");
    ASSERT_TRUE(line);
    // The whole line stays a single argument after -c. When the agent ends, the shell replaces
    // itself with the user's shell, or with /bin/sh if SHELL is unset or empty, which keeps the
    // terminal open.
    want.insert(want.end(), {"/bin/sh", "-c", *line + "; exec \"${SHELL:-/bin/sh}\""});
    EXPECT_EQ(argv, want) << c.terminal;
    EXPECT_NE(line->find(launch::posix_quote((bin / "claude").string())), std::string::npos);
    // The quote in the variable's value gets the same treatment as in a path: /it's here becomes
    // '/it'\''s here'.
    EXPECT_NE(line->find("CODEX_HOME='/it'\\''s here'"), std::string::npos);
    // The agent itself ran, in the home directory, with no arguments.
    EXPECT_EQ(await_file(ran), m.home.string() + "\n0\n") << c.terminal;
  }
}

TEST(LaunchLinux, TerminalPreferenceOrder) {
  FixtureMachine m;
  // The later directory holds all five terminals. The earlier one holds one runnable xterm and two
  // entries that must be skipped.
  fs::path late = m.dir / "late", early = m.dir / "early";
  for (const char* t : {"xterm", "konsole", "gnome-terminal", "x-terminal-emulator", "xdg-terminal-exec"})
    write_script(late / t, "exit 0");
  write_script(early / "xterm", "exit 0");
  fs::create_directories(early / "xdg-terminal-exec");             // a directory is no program
  write_file_mode(early / "gnome-terminal", "#!/bin/sh\n", 0644);  // nor is a file without execute bits
  auto ctx = m.context({early, late}, {}, true, "linux", "x86_64");
  // The first name in preference order wins, wherever on PATH it is.
  EXPECT_EQ(launch::find_terminal(ctx)->program, late / "xdg-terminal-exec");
  // Removing the current winner each time uncovers the next name in the order.
  fs::remove(late / "xdg-terminal-exec");
  EXPECT_EQ(launch::find_terminal(ctx)->program, late / "x-terminal-emulator");
  fs::remove(late / "x-terminal-emulator");
  EXPECT_EQ(launch::find_terminal(ctx)->program, late / "gnome-terminal");
  // The lead words belong to the terminal that was found, so a change of winner changes them too.
  EXPECT_EQ(launch::find_terminal(ctx)->lead, (std::vector<std::string>{"--"}));
  fs::remove(late / "gnome-terminal");
  EXPECT_EQ(launch::find_terminal(ctx)->program, late / "konsole");
  fs::remove(late / "konsole");
  // Both directories have an xterm, and here PATH order decides: among programs of the same name
  // the earlier directory wins.
  EXPECT_EQ(launch::find_terminal(ctx)->program, early / "xterm");
}

TEST(LaunchLinux, NoTerminalOrLauncherSaysWhyAndRunsNothing) {
  FixtureMachine m;
  fs::path bin = m.dir / "bin";
  auto mark = m.dir / "ran";
  // The mark appears only if the agent is really run, which the last check of this test rules out.
  write_script(bin / "claude", "touch '" + mark.string() + "'");
  auto ctx = m.context({bin}, {}, true, "linux", "x86_64");
  auto why = launch::unavailable(ctx, AgentId::claude_code);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, "AGENT_LAUNCH_UNSUPPORTED");
  // The message has to name what is missing, here the terminal.
  EXPECT_NE(why->message.find("终端"), std::string::npos) << why->message;
  EXPECT_FALSE(why->retryable);
  auto r = launch::launch(ctx, AgentId::claude_code);
  ASSERT_FALSE(r.ok());
  // Asking first and launching anyway give equal errors, so a caller can show the reason in
  // advance.
  EXPECT_EQ(r.error(), *why);

  // The entry makes the agent installed, but neither gio nor gtk-launch is on PATH, so the failure
  // names the missing launcher.
  m.dir.write("home/.local/share/applications/claude-desktop.desktop", "[Desktop Entry]\nExec=claude-desktop\n");
  auto desk = launch::unavailable(ctx, AgentId::claude_desktop);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->code, "AGENT_LAUNCH_UNSUPPORTED");
  EXPECT_NE(desk->message.find("gio"), std::string::npos) << desk->message;
  // Not installed at all is told as such.
  EXPECT_EQ(launch::unavailable(ctx, AgentId::workbuddy)->code, "AGENT_NOT_INSTALLED");
  EXPECT_EQ(launch::unavailable(ctx, AgentId::codex)->code, "AGENT_NOT_INSTALLED");
  // Another system has no launch at all.
  auto other = m.context({bin}, {}, true, "windows", "x86_64");
  EXPECT_EQ(launch::unavailable(other, AgentId::claude_code)->message, "当前系统暂不支持辅助启动。");
  EXPECT_FALSE(fs::exists(mark));
}

TEST(LaunchLinux, DesktopAgentThroughItsEntry) {
  FixtureMachine m;
  fs::path bin = m.dir / "bin";
  auto record = m.dir / "argv";
  // No rename is needed in this recorder: launch waits for a desktop starter, so the record is
  // complete when it returns.
  auto recorder = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() + "'\n";
  auto ctx = m.context({bin}, {}, true, "linux", "x86_64");
  // A mac bundle means nothing on Linux.
  write_script(m.system_apps / "Claude.app/Contents/MacOS/Claude", "echo");
  EXPECT_FALSE(launch::local_target(ctx, AgentId::claude_desktop));

  m.dir.write("usr/share/applications/claude.desktop", "[Desktop Entry]\n");
  // Without an entry of the user's own, the one in the system folder is found, here under the name
  // claude.desktop.
  EXPECT_EQ(launch::local_target(ctx, AgentId::claude_desktop),
            (Target{Target::Kind::desktop, m.system_entries / "claude.desktop"}));
  // The user's own entry comes first.
  m.dir.write("home/.local/share/applications/claude-desktop.desktop", "[Desktop Entry]\n");
  auto user_entry = m.home / ".local/share/applications/claude-desktop.desktop";
  EXPECT_EQ(launch::local_target(ctx, AgentId::claude_desktop)->path, user_entry);

  write_script(bin / "gtk-launch", recorder);
  auto r = launch::launch(ctx, AgentId::claude_desktop);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->mode, "desktop");
  // gtk-launch receives the entry's name without folder or suffix, so claude-desktop.desktop
  // becomes claude-desktop.
  EXPECT_EQ(split_nul(TempDir::read(record)), (std::vector<std::string>{"claude-desktop"}));

  write_script(bin / "gio", recorder);
  ASSERT_TRUE(launch::launch(ctx, AgentId::claude_desktop).ok());
  // Once gio is present it is chosen over gtk-launch, and it receives the full path of the entry.
  EXPECT_EQ(split_nul(TempDir::read(record)), (std::vector<std::string>{"launch", user_entry.string()}));

  write_script(bin / "gio", "exit 1");
  // The working gtk-launch is still on PATH, so this shows that a failing gio ends the launch with
  // no second attempt.
  EXPECT_EQ(launch::launch(ctx, AgentId::claude_desktop).error().code, "AGENT_LAUNCH_FAILED");

  // WorkBuddy's entry in the system folder; DeepSeek Harness prefers its
  // desktop entry to its command-line program.
  m.dir.write("usr/share/applications/workbuddy.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(launch::local_target(ctx, AgentId::workbuddy)->path, m.system_entries / "workbuddy.desktop");
  write_script(bin / "dsh", "echo");
  // With no entry for this agent yet, its program is the only target; the entry written next takes
  // over.
  EXPECT_EQ(launch::local_target(ctx, AgentId::deepseek_harness)->kind, Target::Kind::cli);
  m.dir.write("usr/share/applications/deepseek-harness.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(launch::local_target(ctx, AgentId::deepseek_harness)->kind, Target::Kind::desktop);
}

}  // namespace
