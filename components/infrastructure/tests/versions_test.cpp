/*
 * Tests how a version is found in an agent's output, which command a probe builds, and what the
 * service reports when it runs real shell scripts or reads application bundles. The Probe fixture
 * lays out a temporary machine; a test drops fake agents into its bin directory and then probes. A
 * run that fails comes back as an ok result whose report has the status "failed", while probing an
 * agent that is already being probed is an error result. Some tests use real delays and process
 * ids, so their time bounds are deliberately wide.
 */
#include "ortavi_infrastructure/versions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "discovery_fixture.hpp"
#include "ortavi_domain/encode.hpp"
#include "test_support.hpp"

namespace {

using namespace ortavi_infrastructure;
using namespace std::chrono_literals;
using ortavi_infrastructure::testing::FixtureMachine;
using ortavi_infrastructure::testing::package_asar;
using ortavi_infrastructure::testing::ScopedEnv;
using ortavi_platform_testing::process_gone;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;
namespace fs = std::filesystem;
using versions::VersionReport;
using versions::VersionService;

std::string slurp(const fs::path& p) { return TempDir::read(p); }

// A line counts only if nothing but a version remains once it is trimmed and the agent's
// decoration is removed. Lines that do not fit are skipped, even ones that are not UTF-8, and
// stderr is used when stdout has no match. In the length rows "1.2.3-" takes 6 characters, so 74
// more make an accepted 80, and 80 more make a refused 86. A leading zero as in 01.2.3 is refused
// too.
TEST(ParseVersion, Table) {
  struct Case {
    AgentId agent;
    std::string out, err;
    std::optional<std::string> want;
  } cases[] = {
      {AgentId::codex, "codex-cli 0.46.0\n", "", "0.46.0"},
      {AgentId::codex, "codex 0.46.0", "", "0.46.0"},
      {AgentId::codex, "codex-cli codex 0.46.0", "", std::nullopt},  // decoration removed once
      {AgentId::claude_code, "2.0.14 (Claude Code)\r\n", "", "2.0.14"},
      {AgentId::claude_code, "  2.0.14 (Claude Code)  ", "", "2.0.14"},
      {AgentId::opencode, "v0.15.3", "", "0.15.3"},
      {AgentId::opencode, "opencode vv1.0.0", "", "1.0.0"},
      {AgentId::opencode, "V1.0.0", "", std::nullopt},
      {AgentId::deepseek_harness, "dsh 1.2.3-beta.1+exp", "", "1.2.3-beta.1+exp"},
      {AgentId::codex, "Welcome to Codex\n\nsee --help\n0.50.1\n", "", "0.50.1"},
      {AgentId::codex, "banner only\n", "warning\ncodex-cli 0.9.0\n", "0.9.0"},
      {AgentId::codex, "", "1.2", std::nullopt},
      {AgentId::codex, "01.2.3", "", std::nullopt},
      {AgentId::codex, "1.2.3 extra", "", std::nullopt},
      {AgentId::codex, "codex-cli  0.46.0", "", std::nullopt},  // trimmed only before the decoration
      {AgentId::codex, "1.2.3-" + std::string(80, 'a'), "", std::nullopt},
      {AgentId::codex, "1.2.3-" + std::string(74, 'a'), "", "1.2.3-" + std::string(74, 'a')},
      {AgentId::claude_code, "\xff\n3.0.0 (Claude Code)", "", "3.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versions::parse_version(c.agent, c.out, c.err), c.want) << c.out << "|" << c.err;
  }
}

TEST(ProbeCommand, EnvironmentPathAndDirectory) {
  // HOME differs from the context's /home/snap on purpose: the expected environment holds the
  // process's own value.
  ScopedEnv home("HOME", "/home/app");
  ScopedEnv lang("LANG", "zh_CN.UTF-8");
  // Unset, so a value on the host cannot slip into the exact comparison below.
  ScopedEnv tmp("TMP", nullptr);
  // Must not reach the child. Comparing the whole environment catches it without a check of its
  // own.
  ScopedEnv secret("SOME_TOKEN", "do-not-pass");
  DiscoveryContext ctx("/home/snap", {{"CODEX_HOME", "/c"}, {"APPDATA", "/ad"}}, {"/p1", "/p2"});
  auto cmd = versions::probe_command("/opt/agents/codex", ctx);
  EXPECT_EQ(cmd.program, "/opt/agents/codex");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_EQ(cmd.scope, ortavi_platform::process::KillScope::group);
  EXPECT_EQ(cmd.cwd, ortavi_platform::process::temp_directory());
  ASSERT_TRUE(cmd.env);
  // PATH starts with the directory of the program itself, then the snapshot's /p1 and /p2, then
  // four fixed directories.
  ortavi_platform::process::Environment want = {
      {"HOME", "/home/app"},
      {"LANG", "zh_CN.UTF-8"},
      {"CODEX_HOME", "/c"},  // the snapshot's variables in their reading order
      {"APPDATA", "/ad"},
      {"PATH", "/opt/agents:/p1:/p2:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "true"},
      {"OPENCODE_DISABLE_MODELS_FETCH", "true"},
  };
  // TMPDIR may be set by the test runner; it is allowed through.
  auto env = *cmd.env;
  std::erase_if(env, [](const auto& kv) { return kv.first == "TMPDIR"; });
  EXPECT_EQ(env, want);

  // A colon separates PATH entries, so "/a:b" would be read as "/a" and "b". Such a directory
  // cannot be written down, and PATH is then left out altogether.
  DiscoveryContext colon("/h", {}, {"/a:b"});
  auto c2 = versions::probe_command("/x/codex", colon);
  for (const auto& [k, v] : *c2.env) EXPECT_NE(k, "PATH");
}

class Probe : public ::testing::Test {
 protected:
  FixtureMachine m;
  // Initialized from m, so it must stay declared after it: members are set up in order of
  // declaration.
  fs::path bin = m.dir / "bin";
  DiscoveryContext ctx() { return m.context({bin}); }
  // Makes a new service for each call, so no busy flag carries over from one probe to the next.
  // Tests that need shared state create their own service.
  VersionReport probe(AgentId agent, std::chrono::milliseconds limit = 10s) {
    VersionService svc(versions::ProbeOptions{limit, nullptr});
    auto r = svc.probe(ctx(), agent);
    EXPECT_TRUE(r.ok());
    // Falls back to an empty report, so after a failed probe the caller's checks fail normally
    // instead of reading a missing value.
    return r.ok() ? *r : VersionReport{};
  }
};

TEST_F(Probe, FakeAgentsPrintingVersionVariants) {
  write_script(bin / "codex", "echo 'codex-cli 0.46.0'");
  write_script(bin / "claude", "echo '2.0.14 (Claude Code)'");
  // The banner line comes first, so the version has to be found on a later line; the next script
  // prints its version to stderr only.
  write_script(bin / "opencode", "echo 'Starting...'\necho v0.15.3");
  write_script(bin / "dsh", "echo 'dsh 1.0.0-alpha.3' >&2");
  struct Case {
    AgentId agent;
    const char* version;
  } cases[] = {{AgentId::codex, "0.46.0"},
               {AgentId::claude_code, "2.0.14"},
               {AgentId::opencode, "0.15.3"},
               {AgentId::deepseek_harness, "1.0.0-alpha.3"}};
  for (const auto& c : cases) {
    auto r = probe(c.agent);
    EXPECT_EQ(r.agent_id, c.agent);
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.edition, "cli");
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.desktop_version);
    EXPECT_TRUE(r.path && r.path->rfind(bin.string(), 0) == 0);
  }
}

TEST_F(Probe, FailuresInsideTheReport) {
  struct Case {
    const char* script;
    const char* code;
  } cases[] = {
      {"echo 1.2", "VERSION_FORMAT"},
      {"echo 0.46.0\nexit 1", "VERSION_EXIT_FAILED"},
      {"echo 0.46.0\nkill -KILL $$", "VERSION_EXIT_FAILED"},
  };
  for (const auto& c : cases) {
    // Overwrites the same file for each row, so the path in the report stays the same.
    write_script(bin / "codex", c.script);
    auto r = probe(AgentId::codex);
    EXPECT_EQ(r.status, "failed") << c.script;
    ASSERT_TRUE(r.error) << c.script;
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_TRUE(r.error->retryable);
    EXPECT_FALSE(r.version);
    EXPECT_EQ(r.path, (bin / "codex").string());
  }
  // A file with execute bits that cannot be run.
  ortavi_platform_testing::write_file_mode(bin / "codex",
                                           "\x7f"
                                           "ELF not really",
                                           0755);
  // The file has execute bits, so discovery finds it, but it is no real ELF image and cannot be
  // started. Its literal is split after \x7f because the E that follows is a hex digit and would
  // become part of the escape.
  auto r = probe(AgentId::codex);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "VERSION_START_FAILED");
  EXPECT_EQ(r.error->message, "程序已找到，但无法启动版本检测。请检查安装及运行时。");
}

TEST_F(Probe, NineKilobytesStopsTheRunWithoutWaitingForExit) {
  // Prints 9216 sevens and then sleeps with its output still open. Waiting for the process to
  // exit, or for the 20 s limit, would miss the 5 s bound below.
  write_script(bin / "codex", "head -c 9216 /dev/zero | tr '\\0' 7\nexec sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto r = probe(AgentId::codex, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "VERSION_OUTPUT_LIMIT");
  EXPECT_EQ(r.error->message, "版本输出超过限制，已终止检测。");
}

TEST_F(Probe, HangingAgentTimesOutAndItsGroupIsKilled) {
  auto pids = m.dir / "pids";
  // $$ is the shell's id, which exec passes on to the second sleep, and $! is the background
  // sleep. The latter writes to /dev/null, so it does not hold the probe's output pipe open.
  write_script(bin / "opencode",
               "sleep 300 >/dev/null 2>&1 &\necho \"$$ $!\" > '" + pids.string() + "'\nexec sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto r = probe(AgentId::opencode, 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  // Slightly under the 1500 ms limit to leave room for timer differences; it shows that the probe
  // did wait for the agent.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "VERSION_TIMEOUT");
  EXPECT_EQ(r.error->message, "版本检测超过 15 秒，已终止。");
  std::ifstream in(pids);
  // Zero to begin with, so if the script never wrote its ids, the ASSERT below stops the test
  // before they are used.
  pid_t child = 0, grandchild = 0;
  in >> child >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(Probe, GrandchildLeftBehindIsGoneAfterASuccessfulProbe) {
  auto pids = m.dir / "grandchild";
  // The script ends by itself with a good version and leaves a sleep running. Cleaning up the
  // process group is therefore needed after success too, not just after a timeout.
  write_script(bin / "codex",
               "sleep 300 >/dev/null 2>&1 &\necho $! > '" + pids.string() + "'\necho 'codex-cli 0.46.0'");
  auto r = probe(AgentId::codex);
  EXPECT_EQ(r.status, "success");
  pid_t grandchild = 0;
  std::ifstream(pids) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(Probe, ChildSeesTheAllowListTheFixedPathItsOwnGroupAndTheTempDirectory) {
  ScopedEnv home("HOME", "/home/from-app");
  ScopedEnv leak("ORTAVI_NOT_ALLOWED", "1");
  auto report = m.dir / "seen";
  // The script saves its environment, directory and process group to a file, as its stdout is kept
  // for the version. Field 5 of /proc/<pid>/stat is the process group id, so this test needs
  // Linux.
  write_script(bin / "claude", "env > '" + report.string() + "'\necho \"cwd=$(pwd)\" >> '" + report.string() +
                                   "'\necho \"pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\" >> '" + report.string() +
                                   "'\necho 1.0.0");
  VersionService svc;
  auto r = svc.probe(m.context({bin, m.dir / "later"}, {{"CLAUDE_CONFIG_DIR", "/cfg"}}), AgentId::claude_code);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "success");
  auto seen = slurp(report);
  EXPECT_NE(seen.find("HOME=/home/from-app\n"), std::string::npos);
  EXPECT_NE(seen.find("CLAUDE_CONFIG_DIR=/cfg\n"), std::string::npos);
  // bin appears twice: once as the program's own directory and once from the context's list.
  // Duplicates are not removed.
  EXPECT_NE(seen.find("PATH=" + bin.string() + ":" + bin.string() + ":" + (m.dir / "later").string() +
                      ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n"),
            std::string::npos);
  EXPECT_NE(seen.find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(seen.find("OPENCODE_DISABLE_MODELS_FETCH=true\n"), std::string::npos);
  EXPECT_EQ(seen.find("ORTAVI_NOT_ALLOWED"), std::string::npos);
  // The temporary directory may be reached through a symbolic link while pwd prints the resolved
  // path, hence canonical.
  EXPECT_NE(seen.find("cwd=" + fs::canonical(ortavi_platform::process::temp_directory()).string() + "\n"),
            std::string::npos);
  auto g = seen.find("pgid=");
  ASSERT_NE(g, std::string::npos);
  // Skips the five characters of "pgid=". From "4321 pid=4321\n" the next lines take "4321" up to
  // the space and "4321\n" after "pid=", which is why a newline is added before comparing. Equal
  // ids mean the child leads its own group, so killing that group does not reach the test process.
  auto line = seen.substr(g + 5);
  auto pgid = line.substr(0, line.find(' '));
  auto pid = line.substr(line.find("pid=") + 4);
  EXPECT_EQ(pgid + "\n", pid);
}

TEST_F(Probe, BusyFlagPerAgent) {
  auto started = m.dir / "started";
  // The marker file shows that the script is running, and the 4 s sleep keeps the agent busy while
  // the second probe is made.
  write_script(bin / "codex", "touch '" + started.string() + "'\nsleep 4\necho 0.46.0");
  write_script(bin / "opencode", "echo 1.0.0");
  VersionService svc;
  auto c = ctx();
  // The task refers to svc and c. Both are declared earlier, and the future's destructor waits for
  // the task, so they stay alive even when an ASSERT leaves the test early.
  auto first = std::async(std::launch::async, [&] { return svc.probe(c, AgentId::codex); });
  // Waits up to 500 * 10 ms = 5 s for the script to start; without this the second probe could win
  // the race and take the flag itself.
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  auto t0 = std::chrono::steady_clock::now();
  auto second = svc.probe(c, AgentId::codex);
  // Less than the script's sleep, so the refusal came at once and did not wait for the first probe
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "VERSION_BUSY");
  EXPECT_EQ(second.error().message, "该 Agent 正在检测版本，请稍候。");
  EXPECT_TRUE(second.error().retryable);
  // The flag belongs to one agent, so a different one can be probed while codex is still running.
  auto other = svc.probe(c, AgentId::opencode);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->version, "1.0.0");
  auto done = first.get();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->version, "0.46.0");
  // Shows that the flag is given back once a probe ends.
  auto again = svc.probe(c, AgentId::codex);
  ASSERT_TRUE(again.ok());
  // A separate service shares no flag.
  auto guard = svc.try_acquire(AgentId::codex);
  ASSERT_TRUE(guard);
  // Refused while guard is alive, since the guard holds the flag for its lifetime.
  EXPECT_FALSE(svc.try_acquire(AgentId::codex));
  VersionService fresh;
  EXPECT_TRUE(fresh.try_acquire(AgentId::codex));
}

TEST_F(Probe, NotInstalled) {
  // A missing agent is a normal outcome: the status says so and error stays empty. The edition is
  // filled in even then, "cli" here and "desktop" for an agent that is an application.
  auto r = probe(AgentId::codex);
  EXPECT_EQ(r.status, "not_installed");
  EXPECT_FALSE(r.path);
  EXPECT_FALSE(r.version);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.edition, "cli");
  auto w = probe(AgentId::workbuddy);
  EXPECT_EQ(w.status, "not_installed");
  EXPECT_EQ(w.edition, "desktop");
}

TEST_F(Probe, DesktopApplications) {
  // Claude Desktop with a version that is not purely numeric.
  write_script(m.system_apps / "Claude.app/Contents/MacOS/Claude", "echo");
  m.dir.write("Applications/Claude.app/Contents/Info.plist", "{ CFBundleShortVersionString = \"1.0.0-beta\"; }");
  auto cd = probe(AgentId::claude_desktop);
  // The application is there but its version is not usable, which is neither a failure nor
  // "not_installed", so no error is set.
  EXPECT_EQ(cd.status, "installed_unknown");
  EXPECT_EQ(cd.edition, "desktop");
  EXPECT_EQ(cd.path, (m.system_apps / "Claude.app").string());
  EXPECT_FALSE(cd.error);
  // Only the property list changes; the next probe reads it again and finds the version.
  m.dir.write("Applications/Claude.app/Contents/Info.plist", "{ CFBundleShortVersionString = \"1.0.3\"; }");
  EXPECT_EQ(probe(AgentId::claude_desktop).version, "1.0.3");

  // WorkBuddy whose archive cannot be read.
  fs::create_directories(m.system_apps / "WorkBuddy.app");
  auto wb = probe(AgentId::workbuddy);
  // The empty bundle directory counts as installed, so the unreadable version is reported as a
  // failure and not as an absent application.
  EXPECT_EQ(wb.status, "failed");
  ASSERT_TRUE(wb.error);
  EXPECT_EQ(wb.error->code, "VERSION_FAILED");
  EXPECT_EQ(wb.error->message, "已找到桌面应用，但无法读取安装包版本。");
  EXPECT_EQ(wb.edition, "desktop");

  // DeepSeek Harness: only the application, then both.
  m.dir.write("Applications/DeepSeek Harness.app/Contents/Resources/app.asar",
              package_asar("@deepseek-ai/dsh-desktop", "0.8.0"));
  auto app_only = probe(AgentId::deepseek_harness);
  EXPECT_EQ(app_only.status, "success");
  EXPECT_EQ(app_only.edition, "desktop");
  EXPECT_EQ(app_only.version, "0.8.0");
  // With only the application present, its version fills both fields.
  EXPECT_EQ(app_only.desktop_version, "0.8.0");
  write_script(bin / "dsh", "echo 'dsh 1.1.0'");
  auto both = probe(AgentId::deepseek_harness);
  EXPECT_EQ(both.status, "success");
  // Once the command-line program exists too, it supplies the edition, version and path, and the
  // application's version remains in desktop_version alone.
  EXPECT_EQ(both.edition, "cli");
  EXPECT_EQ(both.version, "1.1.0");
  EXPECT_EQ(both.desktop_version, "0.8.0");
  EXPECT_EQ(both.path, (bin / "dsh").string());
}

TEST_F(Probe, CheckedAtComesFromTheClock) {
  // The half second makes the fraction visible as .500; on a whole second, as in the second probe,
  // it is left out.
  ortavi_platform::time::ManualClock clock(*ortavi_platform::time::UtcTime::from_unix(1767225600, 500000000));
  VersionService svc(versions::ProbeOptions{versions::kProbeLimit, &clock});
  auto r = svc.probe(ctx(), AgentId::codex);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->checked_at, "2026-01-01T00:00:00.500+00:00");
  // Changing the clock under the same service shows that the time is read for each probe and not
  // once at construction.
  clock.set(*ortavi_platform::time::UtcTime::from_unix(1767225600));
  auto second = svc.probe(ctx(), AgentId::codex);
  EXPECT_EQ(second->checked_at, "2026-01-01T00:00:00+00:00");
  // Pins down the JSON sent to consumers: the names and order of the keys, and that absent values
  // are written as null instead of being dropped.
  EXPECT_EQ(ortavi_domain::encode::to_text(*second),
            R"({"agentId":"codex","path":null,"status":"not_installed","version":null,)"
            R"("checkedAt":"2026-01-01T00:00:00+00:00","edition":"cli","desktopVersion":null,"error":null})");
}

}  // namespace
