// The headless driver end to end, and the answer of every command through it
// against golden envelopes in tests/contract/driver/ (time fields, ids,
// revisions and fixture paths normalised).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "driver_fixture.hpp"
#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;

using DriverTest = DriverFixture;

// Without --serve the driver takes the command and its arguments as the last two options. This
// checks that it prints a single line holding the envelope, writes nothing after it and ends with
// status 0.
TEST_F(DriverTest, OneCallPrintsOneAnswer) {
  auto args = base_args();
  args.push_back("site_get_status");
  args.push_back(request("{}"));
  DriverProcess driver(args);
  auto line = driver.line();
  ASSERT_TRUE(line);
  std::string prefix = std::string(R"({"ok":true,"requestId":")") + kId + "\",";
  // Only the start of the envelope is fixed here. If the line carries no answer, envelope gives an
  // empty string, which fails the comparison instead of throwing.
  EXPECT_EQ(envelope(*line).substr(0, prefix.size()), prefix);
  // End of output makes line return at once, and the two seconds bound the wait only if the driver
  // is still running.
  EXPECT_FALSE(driver.line(2s));
  // A driver that has not ended in time gives an empty optional, which does not equal 0, so a hang
  // fails here too.
  EXPECT_EQ(driver.wait_exit(10s), 0);
}

// Keys pass through the driver: it switches core files off at start.
TEST_F(DriverTest, NoCoreFilesWhileRunning) {
  // The driver inherits a core limit as high as this process may set.
  struct rlimit mine {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &mine), 0);
  // With a hard limit of 0 the child would inherit 0 anyway, and the zeros read below would prove
  // nothing about the driver.
  if (mine.rlim_max == 0) GTEST_SKIP() << "core files are already off for this process";
  struct rlimit raised = mine;
  // Raising the soft limit as far as the hard one needs no privilege. It has to happen before the
  // fork in serve, because a child takes its limits from its parent at that moment.
  raised.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  // serve comes back after the ready line, so the limits are read once startup is over.
  auto driver = serve();
  // The child now has its own copy, so putting the old limit back here does not touch it and keeps
  // the change from leaking into later tests in this process.
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &mine), 0);
  std::ifstream limits("/proc/" + std::to_string(driver->pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  // Stays empty if the limits file could not be opened or has no such row.
  ASSERT_FALSE(core.empty());
  // The row's name contains spaces itself, so it is cut off before splitting. What is left starts
  // with the soft limit, then the hard one.
  std::istringstream words(core.substr(std::strlen("Max core file size")));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  // A hard limit of 0 matters as well as the soft one: an unprivileged process can't raise it
  // again.
  EXPECT_EQ(hard, "0") << core;
}

// The data directory is placed below a regular file, so it cannot be created and startup has to
// fail.
TEST_F(DriverTest, FailedStartExits101) {
  home_.write("blocker", "x");
  DriverProcess driver({"--home", home_.path().string(), "--data", (home_.path() / "blocker" / "d").string(),
                        "app_bootstrap", request("{}")});
  // 101 is distinct from the other ways a child can end: DriverProcess gives 127 when exec fails
  // and 128 plus the signal number when a signal ended it.
  EXPECT_EQ(driver.wait_exit(20s), 101);
}

// One driver goes through the whole serve protocol: answers matched by id, rejected and unhandled
// lines, the dialog and clock controls, and a normal end once its input closes. The steps share
// that process, so each one starts from the state the earlier ones left.
TEST_F(DriverTest, ServeDispatchesConcurrentlyWithRejectionsAndControls) {
  // The pause keeps this probe running while the next call is sent. Its folder reaches the driver
  // through --path in base_args.
  write_script(bin() / "codex", "sleep 1\necho 'codex-cli 0.50.0'\n");
  DriverProcess driver([&] {
    auto a = base_args();
    a.push_back("--serve");
    return a;
  }());
  // Built directly instead of through serve, because the ready line itself is inspected for its
  // "ms" field.
  auto ready = driver.until("ready");
  ASSERT_TRUE(ready);
  EXPECT_GE((*ready)["ms"].get<int>(), 0);
  driver.send(call_line("slow", "agent_probe_version", R"({"agentId":"codex"})"));
  driver.send(call_line("fast", "site_get_status", "{}"));
  // Answers are picked by id, and until keeps the lines it passes over, so both waits work in
  // whichever order the two calls finish.
  auto fast = driver.until("answer", "fast");
  ASSERT_TRUE(fast);
  auto slow = driver.until("answer", "slow");
  ASSERT_TRUE(slow);
  // The script prints "codex-cli 0.50.0", and the answer holds the bare version.
  EXPECT_EQ((*slow)["answer"]["data"]["version"], "0.50.0");

  // Repeated keys and integer edge cases reach the core as written.
  driver.send(
      R"({"id":"dup","cmd":"site_get_status","args":{"request":{"requestId":"x","requestId":"y","payload":{}}}})");
  EXPECT_TRUE(driver.until("rejected", "dup"));
  driver.send(
      R"({"id":"big","cmd":"site_refresh_balance","args":"{\"request\":{\"requestId\":\"7d444840-9dc0-11d1-b245-5ffdce74fad2\",\"payload\":{\"expectedGeneration\":18446744073709551615}}}"})");
  // The arguments are sent here as a JSON string, not an object. The number is 2^64 - 1, the
  // largest unsigned 64-bit value, so it must survive decoding exactly and fail later, on the
  // generation check, inside an envelope.
  auto big = driver.until("answer", "big");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["answer"]["error"]["code"], "CREDENTIAL_GENERATION_CONFLICT");
  driver.send(call_line("none", "App_bootstrap", "{}"));
  EXPECT_TRUE(driver.until("unhandled", "none"));
  driver.send(call_line("stranger", "agents_scan", "{}", "popup"));
  EXPECT_TRUE(driver.until("rejected", "stranger"));

  // A held save dialog keeps the backend busy until it is released.
  auto target = data_.path() / "diag.json";
  driver.send(R"({"control":"dialog","path":")" + target.string() + R"(","hold":true})");
  // Waiting for the control's own line makes sure the dialog is set up before the export goes out.
  EXPECT_TRUE(driver.until("control"));
  driver.send(call_line("export", "diagnostics_export", "{}"));
  // This line shows that the export has reached its save dialog, so the scan sent next meets a
  // backend that is already held.
  auto dialog = driver.until("dialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["kind"], "save");
  EXPECT_EQ((*dialog)["proposedName"], "ortavi-diagnostics.json");
  driver.send(call_line("scan", "agents_scan", "{}"));
  // line reads fresh output and ignores skipped, so silence for half a second means that neither
  // the scan nor the export has answered.
  EXPECT_FALSE(driver.line(500ms));
  driver.send(R"({"control":"dialog_release"})");
  EXPECT_TRUE(driver.until("answer", "export"));
  EXPECT_TRUE(driver.until("answer", "scan"));
  EXPECT_TRUE(fs::exists(target));

  driver.send(R"({"control":"clock","advanceMs":60000})");
  auto moved = driver.until("control");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["ok"], true);
  // End of input is what ends serve mode. The destructor may close the input again without harm,
  // since close_input resets the descriptor to -1.
  driver.close_input();
  EXPECT_EQ(driver.wait_exit(20s), 0);
}

// One call per command through the driver, on a fixture home.
TEST_F(DriverTest, GoldenEnvelopes) {
  home_.write(
      ".claude/settings.json",
      R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"sk-fixture-0123456789"}})");
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  write_script(bin() / "codex", "echo 'codex-cli 0.50.0'\n");
  // Stands in for the system opener through --opener, so the link and reveal cases start no real
  // program.
  write_script(bin() / "xdg-open", "exit 0\n");

  ortavi_platform_testing::TestServer server;
  server.on("/v2/update", ortavi_platform_testing::Reply::json(
                              R"({"url":"https://download.example/workbuddy/saas/win32-x64-user/WorkBuddy-1.0.exe"})"));
  server.on("/codex/latest", ortavi_platform_testing::Reply::json(R"({"version":"0.51.0"})"));
  server.otherwise(ortavi_platform_testing::Reply::text("nothing", 404));
  // The test server's certificate authority goes to the driver through --ca, so that its requests
  // to the server can be verified.
  auto ca = data_.write("ca.pem", server.ca_pem());
  // Must be set before the first golden call: normalise replaces this origin with @SERVER@, so the
  // golden files don't depend on where the server listens.
  server_origin_ = server.origin();

  auto args = base_args();
  for (const char* a : {"--serve", "--ca"}) args.push_back(a);
  args.push_back(ca.string());
  args.push_back("--opener");
  args.push_back((bin() / "xdg-open").string());
  args.push_back("--workbuddy-service");
  args.push_back(server.origin());
  args.push_back("--workbuddy-host");
  // Matches the host of the link in the /v2/update reply above, not that of the test server.
  args.push_back("download.example");
  args.push_back("--version-source");
  args.push_back("codex=" + server.url("/codex/latest"));
  args.push_back("--official");
  args.push_back("corvana=https://corvana.example/");
  DriverProcess driver(args);
  ASSERT_TRUE(driver.until("ready"));

  struct Case {
    std::string name;
    std::string command;
    std::string payload;
  };
  // Order matters, because the cases share one driver. Both settings cases send expectedRevision
  // 0, so the second depends on the first having run. The two cancelled cases rely on no dialog
  // path having been set yet; the later steps set one before repeating those commands.
  std::vector<Case> cases = {
      {"app_bootstrap", "app_bootstrap", "{}"},
      {"agents_scan", "agents_scan", "{}"},
      {"site_get_status", "site_get_status", "{}"},
      {"site_save_key_invalid", "site_save_key", R"({"key":"has blank","expectedGeneration":0,"saveUnverified":true})"},
      {"site_refresh_balance_missing", "site_refresh_balance", R"({"expectedGeneration":0})"},
      {"site_remove_key", "site_remove_key", R"({"expectedGeneration":0})"},
      {"agent_probe_version", "agent_probe_version", R"({"agentId":"codex"})"},
      {"agent_probe_version_not_installed", "agent_probe_version", R"({"agentId":"opencode"})"},
      {"provider_test_invalid", "provider_test",
       R"({"kind":"model","baseUrl":"ftp://x","protocol":"responses","auth":"bearer","model":"m","key":"sk-1234567890"})"},
      {"config_read_preview_unknown", "config_read_preview", R"({"sourceId":"nope","expectedContentHash":"x"})"},
      {"config_read_document_unknown", "config_read_document", R"({"sourceId":"nope","expectedContentHash":"x"})"},
      {"config_choose_source_cancelled", "config_choose_source", R"({"agentId":"codex"})"},
      {"config_reveal_source_unknown", "config_reveal_source", R"({"sourceId":"nope"})"},
      {"settings_update", "settings_update", R"({"expectedRevision":0,"patch":{"scanOnStartup":false}})"},
      {"settings_update_conflict", "settings_update", R"({"expectedRevision":0,"patch":{"locale":"en"}})"},
      {"diagnostics_export_cancelled", "diagnostics_export", "{}"},
      {"official_link_open", "official_link_open", R"({"destination":"corvana"})"},
      {"official_link_open_unknown", "official_link_open", R"({"destination":"Codex"})"},
      {"app_check_update", "app_check_update", "{}"},
      {"app_install_update_nothing_pending", "app_install_update", R"({"version":"0.2.0"})"},
      {"agent_check_update", "agent_check_update", R"({"agentId":"codex"})"},
      {"agent_check_update_native", "agent_check_update", R"({"agentId":"workbuddy"})"},
      {"workbuddy_download_url", "workbuddy_download_url", R"({"platform":"win-x64"})"},
      {"web_link_open", "web_link_open", R"({"url":"https://example.com/x?y#z"})"},
      {"web_link_open_refused", "web_link_open", R"({"url":"mailto:a@example.com"})"},
      {"agent_launch_unsupported", "agent_launch", R"({"agentId":"codex"})"},
      {"gate_refused", "site_get_status", "{}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = std::to_string(n++);
    // call_line takes no request id, so the line with a malformed one is put together by hand.
    if (c.name == "gate_refused") {
      driver.send(R"({"id":")" + id + R"(","cmd":"site_get_status","args":)" + request("{}", "not-a-uuid") + "}");
    } else {
      driver.send(call_line(id, c.command, c.payload));
    }
    ASSERT_TRUE(driver.until("answer", id)) << c.name;
    // last_raw holds the line as it was received, so the golden file also pins key order and
    // spacing, which a parsed and rewritten value could lose.
    golden(c.name, envelope(driver.last_raw));
  }
  // A scanned source can be previewed and read.
  driver.send(call_line("scan", "agents_scan", "{}"));
  auto scan = driver.until("answer", "scan");
  ASSERT_TRUE(scan);
  // Source ids are not fixed values, and the golden files mask them, so the id and content hash
  // for the next calls come from this scan's parsed answer.
  auto source = (*scan)["answer"]["data"][1]["sources"][0];
  std::string read = R"({"sourceId":")" + source["sourceId"].get<std::string>() + R"(","expectedContentHash":")" +
                     source["contentHash"].get<std::string>() + "\"}";
  driver.send(call_line("preview", "config_read_preview", read));
  ASSERT_TRUE(driver.until("answer", "preview"));
  golden("config_read_preview", envelope(driver.last_raw));
  driver.send(call_line("document", "config_read_document", read));
  ASSERT_TRUE(driver.until("answer", "document"));
  golden("config_read_document", envelope(driver.last_raw));
  driver.send(
      call_line("reveal", "config_reveal_source", R"({"sourceId":")" + source["sourceId"].get<std::string>() + "\"}"));
  ASSERT_TRUE(driver.until("answer", "reveal"));
  golden("config_reveal_source", envelope(driver.last_raw));
  // No hold is asked for here, so the choose call can finish without a release.
  driver.send(R"({"control":"dialog","path":")" + (home_.path() / ".claude" / "settings.json").string() + "\"}");
  ASSERT_TRUE(driver.until("control"));
  driver.send(call_line("choose", "config_choose_source", R"({"agentId":"claude_code"})"));
  ASSERT_TRUE(driver.until("answer", "choose"));
  golden("config_choose_source", envelope(driver.last_raw));
  driver.send(R"({"control":"dialog","path":")" + (data_.path() / "d.json").string() + "\"}");
  ASSERT_TRUE(driver.until("control"));
  driver.send(call_line("export", "diagnostics_export", "{}"));
  ASSERT_TRUE(driver.until("answer", "export"));
  golden("diagnostics_export", envelope(driver.last_raw));
  // normalise turns the home path, as given or in canonical form, into @HOME@. Finding no such
  // mark means the exported file does not reveal the home directory.
  EXPECT_EQ(normalise(TempDir::read(data_.path() / "d.json")).find("@HOME@"), std::string::npos);
}

// The profile commands through the driver: Claude Code to the site and back,
// with the relay on loopback for the test and usage queries.
TEST_F(DriverTest, ProfileGoldenEnvelopes) {
  home_.write(".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  write_script(bin() / "claude", "echo '2.0.0 (Claude Code)'\n");
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");

  ortavi_platform_testing::TestServer relay;
  relay.on("/api/usage/token/",
           ortavi_platform_testing::Reply::json(
               R"({"code":true,"data":{"object":"token_usage","total_available":100,"total_used":25,)"
               R"("total_granted":125,"unlimited_quota":false}})"));
  relay.on("/api/log/token",
           ortavi_platform_testing::Reply::json(
               R"({"success":true,"data":[{"type":2,"prompt_tokens":3,"completion_tokens":4,"created_at":0}]})"));
  relay.on("/v1/messages", ortavi_platform_testing::Reply::json(R"({"content":[{"type":"text","text":"OK"}]})"));
  relay.otherwise(ortavi_platform_testing::Reply::text("nothing", 404));
  auto ca = data_.write("ca.pem", relay.ca_pem());
  // Set before the first step, so that the relay's address is masked in the golden files.
  server_origin_ = relay.origin();

  auto args = base_args();
  for (std::string a :
       {std::string("--serve"), std::string("--ca"), ca.string(), std::string("--relay-origin"), relay.origin()}) {
    args.push_back(a);
  }
  DriverProcess driver(args);
  ASSERT_TRUE(driver.until("ready"));
  int n = 0;
  // Sends one call, checks its envelope against the golden file and answers it.
  auto step = [&](const std::string& name, const std::string& command, const std::string& payload) {
    std::string id = "p" + std::to_string(n++);
    driver.send(call_line(id, command, payload));
    auto answer = driver.until("answer", id);
    EXPECT_TRUE(answer) << name;
    if (!answer) return ortavi_platform::json::Value();
    golden(name, envelope(driver.last_raw));
    return (*answer)["answer"];
  };
  // rest is spliced in before the closing brace, so it must be empty or start with a comma. For
  // example, revision r with ,"kind":"site" gives
  // {"agentId":"claude_code","revision":"r","kind":"site"}.
  auto claude = [](const std::string& revision, const std::string& rest) {
    return R"({"agentId":"claude_code","revision":")" + revision + "\"" + rest + "}";
  };

  auto list = step("profiles_get", "profiles_get", "{}");
  // Entry 1 is Claude Code and entry 0, used at the end, is Codex. The steps up to the save all
  // send this same revision.
  std::string rev = list["data"][1]["revision"];
  step("profile_read_draft", "profile_read_draft", claude(rev, ""));
  step("profile_usage_key_missing", "profile_usage", claude(rev, ""));
  step("profile_migrate_backup", "profile_migrate_backup", claude(rev, ""));
  auto saved = step("profile_save", "profile_save",
                    claude(rev, R"(,"key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":false)"));
  // Saving hands back a new revision, and the next change must send it. The same goes for the note
  // below.
  rev = saved["data"]["revision"];
  auto noted = step("profile_note", "profile_note", claude(rev, R"(,"kind":"site","note":"relay")"));
  rev = noted["data"]["revision"];
  step("profile_documents", "profile_documents", claude(rev, R"(,"kind":"site")"));
  step("profile_test", "profile_test", claude(rev, R"(,"model":"claude-sonnet-4-5")"));
  step("profile_usage", "profile_usage", claude(rev, ""));
  auto site = step("profile_switch", "profile_switch", claude(rev, R"(,"kind":"site")"));
  // Sends the revision from before the switch just made, which is why it is stale. The step after
  // it takes the revision that the switch returned.
  step("profile_switch_stale", "profile_switch", claude(rev, R"(,"kind":"original")"));
  step("profile_switch_original", "profile_switch",
       claude(site["data"]["revision"].get<std::string>(), R"(,"kind":"original")"));
  // The revision from the first list still serves, since the steps in between all name
  // claude_code.
  std::string codex = list["data"][0]["revision"];
  step("profile_switch_codex_catalog_unavailable", "profile_switch",
       R"({"agentId":"codex","revision":")" + codex + R"(","kind":"site"})");
}

}  // namespace
}  // namespace ortavi_desktop::testing
