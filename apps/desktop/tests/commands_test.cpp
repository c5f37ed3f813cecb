// The backend, link, launch and update commands against fixture homes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "ortavi_desktop/diagnostics.hpp"
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_platform/url.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"

namespace ortavi_desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;

// Sends the app's commands by name with JSON arguments and checks each answer together with its
// effect on files, dialogs, the link opener, the updater and the keychain. A test changes what
// make_env() gives before start() takes it over, then uses data() where success is expected and
// error() where a refusal is. State carries over between the commands of one test: a scan replaces
// the agents that app_bootstrap shows, an update check leaves the release that an install needs,
// and a settings write moves the revision, so the order of the calls matters.
constexpr const char* kSecretKey = "sk-live-abcdefghijklmnop";

// Adds two helpers to the shared fixture: one fills the home with agent files, the other reads
// permission bits.
class CommandsTest : public AppFixture {
 protected:
  // Gives a scan both outcomes: Claude Code and Codex get readable files, while the WorkBuddy file
  // is not JSON and must end as an error. The key stands in both readable agents' files, so the
  // diagnostics test can search the export for it.
  void write_agents() {
    home_.write(".claude/settings.json",
                std::string(R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":")") +
                    kSecretKey + R"("}})");
    home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
    home_.write(".codex/auth.json", std::string(R"({"OPENAI_API_KEY":")") + kSecretKey + R"("})");
    home_.write(".workbuddy/models.json", "not json");
  }
  // Returns the permission bits of a path. The struct starts zeroed, so a path that cannot be read
  // gives 0, which matches none of the modes the tests expect.
  unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type: a regular file's 0100600 becomes 0600 and can be compared
    // directly.
    return st.st_mode & 0777;
  }
};

// Reads the bootstrap answer twice, before and after a scan, to show that the scan's result is
// kept by the app and not just returned.
TEST_F(CommandsTest, BootstrapShowsPlaceholdersUntilAScan) {
  write_agents();
  start();
  auto boot = data("app_bootstrap");
  EXPECT_EQ(boot["appVersion"], "0.1.3");
  EXPECT_EQ(boot["contractVersion"], "0.2.0-draft.1");
  ASSERT_EQ(boot["agents"].size(), 6u);
  EXPECT_EQ(boot["agents"][5]["agentId"], "claude_desktop");
  // The agent files already exist here, so this also shows that starting the app does not read
  // them.
  for (const auto& a : boot["agents"]) EXPECT_EQ(a["configStatus"], "not_scanned");
  EXPECT_EQ(boot["settings"]["locale"], "en");
  EXPECT_EQ(boot["site"]["credentialState"], "missing");
  auto scan = data("agents_scan");
  EXPECT_EQ(scan[0]["configStatus"], "found");
  // Index 4 is WorkBuddy, whose file is not JSON. One broken file marks its own agent and leaves
  // the rest of the scan, such as Codex at index 0, intact.
  EXPECT_EQ(scan[4]["configStatus"], "error");
  EXPECT_EQ(data("app_bootstrap")["agents"], scan);
  EXPECT_TRUE(fs::exists(data_.path() / "app" / "metadata.sqlite3"));
}

// Compares system and processor for each agent in three places: the placeholder, the scan and the
// build's own values.
TEST_F(CommandsTest, PlaceholdersCarryTheSystemAScanReports) {
  auto env = make_env();
  // The build's own system and processor, as on a user's machine.
  env.environment.os.reset();
  env.environment.arch.reset();
  start(std::move(env));
  // Must be read before the scan. Afterwards app_bootstrap returns the scanned agents, and the
  // loop would compare the scan with itself.
  auto before = data("app_bootstrap")["agents"];
  auto scan = data("agents_scan");
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(scan.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(before[i]["environment"]["os"], scan[i]["environment"]["os"]) << i;
    EXPECT_EQ(before[i]["environment"]["arch"], scan[i]["environment"]["arch"]) << i;
    EXPECT_EQ(before[i]["environment"]["os"].get<std::string>(), ortavi_infrastructure::build_os());
    EXPECT_EQ(before[i]["environment"]["arch"].get<std::string>(), ortavi_infrastructure::build_arch());
  }
}

// The data directory, "profiles" and the settings database with its side
// files are the user's alone, whatever the file-creation mask, and files that
// an earlier version left with wider modes are narrowed at start.
TEST_F(CommandsTest, DataFilesAreOwnerOnly) {
  // One start under a given file-creation mask. made_before says whether the directory and
  // database exist beforehand with wide modes; those modes follow from the mask, 0777/0666 for
  // mask 0 and 0755/0644 otherwise.
  struct Case {
    const char* what;
    mode_t umask;
    bool made_before;
  } cases[] = {
      {"fresh, umask 022", 022, false},
      {"fresh, umask 000", 0, false},
      {"fresh, umask 077", 077, false},
      {"made before with 0755/0644, umask 022", 022, true},
      {"made before with 0777/0666, umask 000", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so files narrowed in one round cannot make the next one pass.
    TempDir dir;
    auto env = make_env();
    env.data_dir = dir.path() / "app";
    const fs::path db = env.data_dir / "metadata.sqlite3";
    if (c.made_before) {
      mode_t wide_dir = c.umask == 0 ? 0777 : 0755;
      mode_t wide_file = c.umask == 0 ? 0666 : 0644;
      fs::create_directories(env.data_dir / "profiles");
      ::chmod(env.data_dir.c_str(), wide_dir);
      ::chmod((env.data_dir / "profiles").c_str(), wide_dir);
      {
        // Opens the repository in a scope of its own, so a real database exists and is closed
        // again before its mode is widened.
        auto old = ortavi_infrastructure::metadata::MetadataRepository::open(db);
        ASSERT_TRUE(old.ok());
      }
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path f = db.string() + suffix;
        // SQLite normally removes -wal and -shm when the last connection closes, so empty ones are
        // put back to give the start something to narrow.
        if (!fs::exists(f)) ortavi_platform_testing::write_file(f, "");
        ::chmod(f.c_str(), wide_file);
      }
    }
    // The mask belongs to the whole process. It is set after the old files are made and put back
    // before the checks; the old files get their modes from chmod, which ignores it.
    mode_t saved = ::umask(c.umask);
    // Lets go of an app left from before, so that two are not alive at once.
    app_.reset();
    start(std::move(env));
    // A write keeps the -wal and -shm files in place while the app runs.
    auto rev = data("app_bootstrap")["settings"]["revision"].get<std::uint64_t>();
    // Sends back the revision just read, since an update with a stale one is refused and would
    // write nothing.
    data("settings_update", R"({"expectedRevision":)" + std::to_string(rev) + R"(,"patch":{"locale":"zh-CN"}})");
    ASSERT_EQ(data("profiles_get").size(), 6u);
    ::umask(saved);
    EXPECT_EQ(mode(dir.path() / "app"), 0700u);
    EXPECT_EQ(mode(dir.path() / "app" / "profiles"), 0700u);
    // The empty suffix stands for the database itself. The side files must exist at this point,
    // which is why the app is still running during the checks.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path f = db.string() + suffix;
      ASSERT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(mode(f), 0600u) << f;
    }
    EXPECT_EQ(mode(dir.path() / "app" / "profiles" / "profiles.lock"), 0600u);
    // Ends the app while its directory still exists, because the TempDir goes out of scope with
    // this round.
    app_.reset();
  }
}

// Ties the compiled-in page list to build-settings.json in both directions: a page added, dropped
// or changed on one side alone makes the maps differ.
TEST_F(CommandsTest, OfficialPagesAreTheBuildSettings) {
  std::ifstream in(std::string(ORTAVI_SOURCE_DIR) + "/build-settings.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = ortavi_platform::json::parse_strict(text);
  ASSERT_TRUE(settings.ok());
  std::map<std::string, std::string> pages;
  for (auto it = (*settings)["publicPages"].begin(); it != (*settings)["publicPages"].end(); ++it) {
    pages[it.key()] = it.value().get<std::string>();
  }
  EXPECT_EQ(default_official_pages(), pages);
  // Pins the number as well, so removing a page from both places at once is still noticed.
  EXPECT_EQ(pages.size(), 7u);
  // A default-made AppEnv must carry the same pages, as tests and callers that set none depend on
  // it.
  EXPECT_EQ(AppEnv{}.official_pages, pages);
}

// Covers two separate ways for a start to fail; both must come back as an error result without an
// app.
TEST_F(CommandsTest, StartFailsWhenTheDataDirectoryCannotBeMade) {
  home_.write("blocker", "a file");
  auto env = make_env();
  // "blocker" is a plain file, so no directory can be created beneath it, whatever rights the user
  // running the test has.
  env.data_dir = home_.path() / "blocker" / "app";
  auto app = App::start(std::move(env));
  ASSERT_FALSE(app.ok());
  auto db_dir = make_env();
  // Here the data directory itself is fine, but a directory occupies the database's name, so the
  // failure comes from opening the settings store.
  fs::create_directories(db_dir.data_dir / "metadata.sqlite3");
  auto second = App::start(std::move(db_dir));
  ASSERT_FALSE(second.ok());
  // display() joins the code and the message with a colon and a blank.
  EXPECT_EQ(second.error().display(), "METADATA_UNAVAILABLE: 无法读写应用设置，请检查应用数据目录权限。");
}

// A fresh store is at revision 0 and the first write makes it 1. The second write still expects 0,
// so it is refused as a conflict and the locale stays zh-CN.
TEST_F(CommandsTest, SettingsUpdateChecksTheRevision) {
  start();
  auto updated = data("settings_update", R"({"expectedRevision":0,"patch":{"locale":"zh-CN"}})");
  EXPECT_EQ(updated["revision"], 1);
  EXPECT_EQ(updated["locale"], "zh-CN");
  auto stale = error("settings_update", R"({"expectedRevision":0,"patch":{"locale":"en"}})");
  EXPECT_EQ(stale["code"], "REVISION_CONFLICT");
  EXPECT_EQ(data("app_bootstrap")["settings"]["locale"], "zh-CN");
}

TEST_F(CommandsTest, ChoosingAFileReplacesOnlyThatAgentsSnapshot) {
  write_agents();
  auto mine = home_.write("mine/settings.json", "{}");
  start();
  data("agents_scan");
  // The dialog's answer has to be queued before the command runs, since the command asks for it
  // while it works.
  dialogs_->push({mine});
  auto snap = data("config_choose_source", R"({"agentId":"claude_code"})");
  // The chosen file comes first with scope "manual"; the agent's own settings file stays behind it
  // as the second source.
  ASSERT_EQ(snap["sources"].size(), 2u);
  EXPECT_EQ(snap["sources"][0]["scope"], "manual");
  auto shown = dialogs_->shown().back();
  EXPECT_EQ(shown.title, "选择配置文件（只读）");
  EXPECT_EQ(shown.filter_name, "Agent 配置");
  EXPECT_EQ(shown.extensions, std::vector<std::string>{"json"});
  auto boot = data("app_bootstrap");
  // The new snapshot is stored as well as returned. Index 1 is Claude Code; Codex at index 0 keeps
  // what the scan found.
  EXPECT_EQ(boot["agents"][1], snap);
  EXPECT_EQ(boot["agents"][0]["configStatus"], "found");
  // Cancelled: null and nothing changes.
  EXPECT_TRUE(data("config_choose_source", R"({"agentId":"deepseek_harness"})").is_null());
  // The dialog was shown even though it was cancelled, and its filter follows the agent: YAML
  // endings here, json for Claude Code.
  EXPECT_EQ(dialogs_->shown().back().extensions, (std::vector<std::string>{"yml", "yaml"}));
  EXPECT_EQ(data("app_bootstrap")["agents"], boot["agents"]);
}

// Shows that the command takes a source id from a scan, not a path, and opens the folder holding
// that source.
TEST_F(CommandsTest, RevealOpensTheDirectoryThroughTheOpener) {
  write_agents();
  start();
  auto scan = data("agents_scan");
  std::string id = scan[1]["sources"][0]["sourceId"];
  EXPECT_TRUE(data("config_reveal_source", R"({"sourceId":")" + id + "\"}").is_null());
  // The expected path is canonical, because a temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{fs::canonical(home_.path() / ".claude").string()});
  opener_->fail = true;
  auto failed = error("config_reveal_source", R"({"sourceId":")" + id + "\"}");
  EXPECT_EQ(failed["code"], "OPEN_DIRECTORY_FAILED");
  EXPECT_EQ(failed["message"], "无法打开配置目录。");
  EXPECT_EQ(error("config_reveal_source", R"({"sourceId":"nope"})")["code"], "SOURCE_NOT_FOUND");
  // The good call and the failing one both reached the opener; the unknown id was refused before
  // it. That makes 1 + 1 + 0 = 2.
  EXPECT_EQ(opener_->opened().size(), 2u);
}

// Runs the opener against small scripts in place of the real program: one succeeds, one exits with
// 3, one hangs and one cannot be found.
TEST_F(CommandsTest, XdgOpenIsWaitedForAndKilledAtItsLimit) {
  // The script writes its first argument to a file beside itself, so the test can see exactly what
  // was passed.
  auto ok = write_script(bin() / "xdg-open", "echo \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  CommandOpener opener("xdg-open", {bin()}, 2s);
  ASSERT_TRUE(opener.open_url("https://example.com/").ok());
  EXPECT_EQ(TempDir::read(bin() / "opened"), "https://example.com/\n");
  write_script(bin() / "xdg-open", "exit 3\n");
  EXPECT_FALSE(opener.open_directory("/tmp").ok());
  write_script(bin() / "xdg-open", "sleep 30\n");
  CommandOpener quick("xdg-open", {bin()}, 300ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick.open_url("https://example.com/").ok());
  // The script would sleep for 30 seconds and the limit is 300 ms. A bound of 10 seconds proves
  // the wait was cut short and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The search covers the given directories, so a program missing from them is reported as a
  // failure.
  CommandOpener missing("xdg-open", {home_.path() / "nowhere"}, 1s);
  EXPECT_FALSE(missing.open_url("https://example.com/").ok());
}

// Both link commands check their input before the opener is called; the list of opened links at
// the end shows what got through.
TEST_F(CommandsTest, LinksAreCheckedBeforeOpening) {
  auto env = make_env();
  env.official_pages["corvana"] = "https://corvana.example/";
  start(std::move(env));
  EXPECT_TRUE(data("official_link_open", R"({"destination":"corvana"})").is_null());
  // Destinations are matched exactly: neither case nor surrounding blanks are forgiven.
  for (const char* bad : {"Codex", " codex", "", "codex "}) {
    auto e = error("official_link_open", std::string(R"({"destination":")") + bad + "\"}");
    EXPECT_EQ(e["message"], "未知的官方链接。") << bad;
  }
  // Refused are other schemes, text that is no URL, a user name or password in the address (even a
  // password with an empty user) and a missing host.
  for (const char* bad : {"ftp://example.com/", "mailto:a@example.com", "file:///etc/passwd", "no url",
                          "https://user@example.com/", "https://:pw@example.com/", "http://"}) {
    auto e = error("web_link_open", std::string(R"({"url":")") + bad + "\"}");
    EXPECT_EQ(e["code"], "INPUT_INVALID") << bad;
    EXPECT_EQ(e["message"], "只支持 HTTP 或 HTTPS 网页链接。") << bad;
  }
  // The link is opened in its normal form: scheme and host in lower case and the blank as %20,
  // with query and fragment kept.
  EXPECT_TRUE(data("web_link_open", R"({"url":"HTTPS://Example.COM/a b?q=1#f"})").is_null());
  // Two entries, although eleven bad inputs were tried before: 4 destinations and 7 addresses.
  EXPECT_EQ(opener_->opened(),
            (std::vector<std::string>{"https://corvana.example/", "https://example.com/a%20b?q=1#f"}));
  opener_->fail = true;
  // The address itself is good, so the different code tells a failing browser from refused input.
  EXPECT_EQ(error("web_link_open", R"({"url":"https://example.com/"})")["code"], "OPEN_BROWSER_FAILED");
}

// On Linux without a terminal the scan tells the window why Launch cannot
// work, and the command answers the same without starting anything.
TEST_F(CommandsTest, LaunchOnLinuxWithoutATerminalSaysWhy) {
  // The claude script creates this file when it runs, so its absence shows that neither the scan
  // nor the launch started the program.
  auto ran = home_.path() / "ran";
  write_script(bin() / "claude", "touch '" + ran.string() + "'\n");
  start();
  auto scan = data("agents_scan");
  ASSERT_EQ(scan[1]["agentId"], "claude_code");
  const auto why = scan[1]["launchUnavailable"];
  EXPECT_EQ(why["code"], "AGENT_LAUNCH_UNSUPPORTED");
  EXPECT_NE(why["message"].get<std::string>().find("xterm"), std::string::npos);
  EXPECT_EQ(scan[0]["launchUnavailable"]["code"], "AGENT_NOT_INSTALLED");  // no Codex at all
  auto e = error("agent_launch", R"({"agentId":"claude_code"})");
  // The whole error object must match the scan's, so the window shows the same reason before and
  // after a click.
  EXPECT_EQ(e, why);
  EXPECT_FALSE(fs::exists(ran));
  // Another system has no launch at all.
  auto other = make_env();
  other.environment.os = "windows";
  app_.reset();
  start(std::move(other));
  EXPECT_EQ(error("agent_launch", R"({"agentId":"claude_code"})")["message"], "当前系统暂不支持辅助启动。");
}

// With a terminal on PATH the agent's command line reaches it whole: a home
// and a program path with blanks and quotes stay single words.
TEST_F(CommandsTest, LaunchOnLinuxOpensTheUsersTerminal) {
  // An apostrophe, a blank and double quotes in one path: each would split or end a word if the
  // quoting were wrong.
  auto tools = home_.path() / "it's a \"bin\"";
  auto record = home_.path() / "argv";
  write_script(tools / "claude", "echo 1.0.0\n");
  // Plays the terminal and stores its arguments, each ended by a NUL byte, since they may hold
  // blanks or quotes. It writes to a .tmp file and renames it, so the record appears complete; the
  // loop below tests just for its existence.
  write_script(bin() / "x-terminal-emulator", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() +
                                                  ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                                                  "'\n");
  auto env = make_env();
  env.environment.path_dirs = std::vector<fs::path>{bin(), tools};
  start(std::move(env));
  auto scan = data("agents_scan");
  EXPECT_TRUE(scan[1]["launchUnavailable"].is_null()) << scan[1].dump();
  auto cli = data("agent_launch", R"({"agentId":"claude_code"})");
  EXPECT_EQ(cli["mode"], "cli");
  // The command answers without waiting for the terminal, so the test polls for the record, up to
  // a generous limit.
  auto give_up = std::chrono::steady_clock::now() + 60s;  // the terminal runs detached
  while (!fs::exists(record) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  std::string raw = TempDir::read(record);
  std::vector<std::string> words;
  // Cuts the record at each NUL. For "-e\0/bin/sh\0" the first end is 2, so the next word starts
  // at 3.
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    words.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  // Four words mean that the complete command line arrived as the single argument after -c.
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "-e");
  EXPECT_EQ(words[1], "/bin/sh");
  EXPECT_EQ(words[2], "-c");
  // rfind with position 0 tests for a prefix: the line must begin by entering the home and setting
  // PATH.
  EXPECT_EQ(words[3].rfind("cd -- '" + home_.path().string() + "' && env PATH='", 0), 0u) << words[3];
  // Inside single quotes an apostrophe is written as '\'' (close, escaped quote, open again),
  // while the blank and the double quotes stand as they are.
  EXPECT_NE(words[3].find(" '" + home_.path().string() + "/it'\\''s a \"bin\"/claude'; exec "), std::string::npos)
      << words[3];
}

// Pretends to be macOS on any build machine. One script serves as both launchers, so a launch can
// be read back from the arguments it recorded.
TEST_F(CommandsTest, LaunchOnMacosRunsOsascriptOrOpen) {
  write_script(bin() / "claude", "echo 1.0.0\n");
  auto record = home_.path() / "argv";
  // Records its own path first and then its arguments, NUL-ended, and appends, so a second call
  // would show up as extra words.
  auto launcher =
      write_script(home_.path() / "fake-launcher",
                   "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done >> \"" + record.string() + "\"\n");
  auto env = make_env();
  env.environment.os = "macos";
  env.environment.arch = "aarch64";
  // Keeps the lookup of system-wide applications inside the fixture home, so programs installed on
  // the test machine do not change the result.
  env.environment.layout = ortavi_infrastructure::SystemLayout{{}, home_.path() / "Applications-system"};
  env.launchers.osascript = launcher.string();
  env.launchers.open = launcher.string();
  start(std::move(env));
  auto cli = data("agent_launch", R"({"agentId":"claude_code"})");
  EXPECT_EQ(cli["mode"], "cli");
  EXPECT_EQ(cli["agentId"], "claude_code");
  // Read without polling, unlike in the Linux test: the launcher has to have finished when the
  // command answers.
  std::string argv = TempDir::read(record);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < argv.size();) {
    auto end = argv.find('\0', at);
    words.push_back(argv.substr(at, end - at));
    at = end + 1;
  }
  // The launcher's path, -e, the script and the shell command. The command being a word of its own
  // means that it is not pasted into the script text.
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[1], "-e");
  // Pins the script by its length in bytes, so an edit that changes the length fails here.
  EXPECT_EQ(words[2].size(), 92u);
  EXPECT_NE(words[3].find("'" + (bin() / "claude").string() + "'"), std::string::npos);

  fs::remove(record);
  // A bundle in the home's Applications folder with just an Info.plist is enough for Codex to
  // count as installed, and it is launched as a desktop app.
  home_.write("Applications/Codex.app/Contents/Info.plist", "<plist/>");
  auto desktop = data("agent_launch", R"({"agentId":"codex"})");
  EXPECT_EQ(desktop["mode"], "desktop");
  EXPECT_EQ(error("agent_launch", R"({"agentId":"claude_desktop"})")["code"], "AGENT_NOT_INSTALLED");
  // Replaces the launcher under the running app: the path stays the same, so the next launch runs
  // the failing script.
  write_script(home_.path() / "fake-launcher", "exit 1\n");
  EXPECT_EQ(error("agent_launch", R"({"agentId":"codex"})")["code"], "AGENT_LAUNCH_FAILED");
}

// Exports through the dialog and inspects the file: its mode, its last byte and the absence of the
// key, the home path and the relay host.
TEST_F(CommandsTest, DiagnosticsExactBytesModesAndNoSecrets) {
  write_agents();
  start();
  data("agents_scan");
  auto target = data_.path() / "out" / "diag.json";
  fs::create_directories(target.parent_path());
  dialogs_->push({target});
  EXPECT_EQ(data("diagnostics_export"), true);
  auto shown = dialogs_->shown().back();
  EXPECT_EQ(shown.title, "导出脱敏诊断 · 分享前请检查");
  EXPECT_EQ(shown.proposed_name, "ortavi-diagnostics.json");
  EXPECT_TRUE(shown.confirm_overwrite);
  std::string text = TempDir::read(target);
  EXPECT_EQ(mode(target), 0600u);
  // The text ends with the closing brace, without a line feed.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find(kSecretKey), std::string::npos);
  EXPECT_EQ(text.find(home_.path().string()), std::string::npos);
  EXPECT_EQ(text.find("relay.example"), std::string::npos);

  // An existing file keeps its mode; declining the overwrite writes nothing.
  ::chmod(target.c_str(), 0644);
  dialogs_->push({target});
  EXPECT_EQ(data("diagnostics_export"), true);
  EXPECT_EQ(mode(target), 0644u);
  ortavi_platform_testing::write_file(target, "mine");
  ScriptedDialogs::Answer declined{target};
  declined.confirm_overwrite = false;
  dialogs_->push(declined);
  // Declining the overwrite counts as no export: the answer is false and the user's own text
  // stays.
  EXPECT_EQ(data("diagnostics_export"), false);
  EXPECT_EQ(TempDir::read(target), "mine");
  EXPECT_EQ(data("diagnostics_export"), false);  // cancelled
}

// Builds the snapshots by hand, so the text depends on no scan, and compares it whole with the
// golden file; a change in key order or spacing fails too.
TEST_F(CommandsTest, DiagnosticsGoldenText) {
  std::vector<ortavi_domain::AgentSnapshot> agents;
  for (auto id : ortavi_domain::kAgentIds) agents.push_back(ortavi_domain::placeholder_snapshot(id));
  agents[0].config_status = ortavi_domain::ConfigStatus::found;
  agents[0].executable.status = ortavi_domain::ExecutableStatus::found;
  agents[0].executable.path = "/home/u/bin/codex";
  ortavi_domain::ConfigSource s;
  s.path = "/home/u/.codex/config.toml";
  s.scope = "user";
  s.schema_family = "codex_toml";
  s.content_hash = std::string(64, 'a');
  s.summary.credential_source = "Codex 原生认证";
  agents[0].sources.push_back(s);
  agents[4].config_status = ortavi_domain::ConfigStatus::error;
  agents[4].error = AppError::make("CONFIG_PARSE_ERROR", "配置文件格式无效。", false);
  // System and processor are passed in, so the golden text is the same on each build machine.
  auto text = diagnostics_text(agents, "linux", "x86_64");
  auto golden = TempDir::read(ortavi_platform_testing::source_dir() / "apps/desktop/tests/diagnostics.golden.json");
  EXPECT_EQ(text, golden);
}

TEST_F(CommandsTest, DiagnosticsToAFolderWeMayNotWrite) {
  start();
  auto dir = data_.path() / "locked";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  // Root may write to a folder regardless of its mode, so the attempt is made in a child process
  // that gives up its rights; the test process keeps its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // means the ids could not be switched, which happens without root rights.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    auto r = write_diagnostics(dir / "d.json", "{}");
    // Exit code 0 needs both the refusal and its message; anything else gives 1. _exit ends the
    // child without running the parent's exit handlers or destructors.
    _exit(!r.ok() && r.error().message == "无法保存诊断文件，请选择可写位置。" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Walks through an update in order: no release, a release found, a wrong version asked for, then
// the install with its progress and restart.
TEST_F(CommandsTest, UpdateCheckAndInstallAroundTheUpdater) {
  auto updater = std::make_shared<FakeUpdater>();
  auto env = make_env();
  env.updater = updater;
  // Atomic because the test polls the count while the restart callback may run on another thread.
  std::atomic<int> restarts{0};
  env.restart = [&] { ++restarts; };
  start(std::move(env));

  EXPECT_EQ(data("app_check_update"),
            (ortavi_platform::json::parse_strict(R"({"status":"current","version":null,"notes":null})").value()));
  // The last check found nothing, so there is no pending release to install.
  EXPECT_EQ(error("app_install_update", R"({"version":"0.2.0"})")["code"], "UPDATE_FAILED");

  updater->release = UpdateHandle{"0.2.0", "notes", "https://updates.example/ortavi/a.tar.gz", "sig", {}};
  auto found = data("app_check_update");
  EXPECT_EQ(found["status"], "available");
  EXPECT_EQ(found["version"], "0.2.0");
  // The version must equal the pending one exactly; a trailing blank is enough to refuse it.
  EXPECT_EQ(error("app_install_update", R"({"version":"0.2.0 "})")["code"], "UPDATE_FAILED");

  // Six pieces of 100000 bytes make 600000. Progress is reported at 300000 and 600000, not after
  // each piece.
  updater->pieces = {100000, 100000, 100000, 100000, 100000, 100000};
  updater->total = 600000;
  std::vector<std::string> messages;
  std::mutex mu;
  // Shared with the reply callback, so the promise lives as long as the callback does.
  auto promise = std::make_shared<std::promise<Reply>>();
  app_->dispatch(
      "main", "app_install_update", args_for("app_install_update", R"({"version":"0.2.0"})"),
      [promise](Reply r) { promise->set_value(std::move(r)); },
      [&](std::string_view m) {
        std::lock_guard lock(mu);
        messages.emplace_back(m);
        return true;
      });
  // Waits for the restart and not for the reply, since restarting is the last step of a successful
  // install.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (restarts == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(restarts, 1);
  // The first message goes out before the size is known, hence the null total; the installing
  // stage starts again from 0 and null.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"({"stage":"downloading","downloaded":0,"total":null})",
                          R"({"stage":"downloading","downloaded":300000,"total":600000})",
                          R"({"stage":"downloading","downloaded":600000,"total":600000})",
                          R"({"stage":"installing","downloaded":0,"total":null})",
                      }));
}

// Installs twice with an updater that fails. Both flags must be clear after the first failure, or
// later updates would stay blocked.
TEST_F(CommandsTest, FailedInstallClearsTheFlagsAndKeepsThePendingUpdate) {
  auto updater = std::make_shared<FakeUpdater>();
  updater->release = UpdateHandle{"0.2.0", std::nullopt, "https://updates.example/a.tar.gz", "sig", {}};
  updater->fail_install = true;
  updater->pieces = {300000};
  auto env = make_env();
  env.updater = updater;
  start(std::move(env));
  EXPECT_TRUE(data("app_check_update")["notes"].is_null());
  auto failed = error("app_install_update", R"({"version":"0.2.0"})");
  EXPECT_EQ(failed["code"], "UPDATE_FAILED");
  EXPECT_EQ(failed["message"], "更新检查或安装失败，请检查网络与发布配置后重试。");
  EXPECT_FALSE(app_->states().updates.installing->load());
  EXPECT_FALSE(app_->states().updates.busy.load());
  EXPECT_EQ(error("app_install_update", R"({"version":"0.2.0"})")["code"], "UPDATE_FAILED");
  // One check in total: neither install asked the updater for a new release.
  EXPECT_EQ(updater->checks, 1);
}

// Runs one check for each configuration against the same app, then tries a release whose download
// address breaks the rules.
TEST_F(CommandsTest, UpdateConfigurationRules) {
  auto updater = std::make_shared<FakeUpdater>();
  auto env = make_env();
  env.updater = updater;
  // Plain http is accepted for this host alone, and the cases show that port 18009 and the path
  // /ortavi/ are needed too: leaving out the port, using host .8 or the path /other/ each fails.
  env.update_host = "203.0.113.7";
  start(std::move(env));
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    const char* answer;  // status, or an error code
  } cases[] = {
      {{}, "key", "not_configured"},
      {{"https://u.example/"}, " \t\n", "not_configured"},
      {{"https://u.example/?q=1"}, "key", "UPDATE_FAILED"},
      {{"https://u.example/#f"}, "key", "UPDATE_FAILED"},
      {{"https://me@u.example/"}, "key", "UPDATE_FAILED"},
      {{"http://203.0.113.7/ortavi/"}, "key", "UPDATE_FAILED"},
      {{"http://203.0.113.8:18009/ortavi/"}, "key", "UPDATE_FAILED"},
      {{"http://203.0.113.7:18009/other/"}, "key", "UPDATE_FAILED"},
      {{"http://203.0.113.7:18009/ortavi/"}, "key", "current"},
      {{"https://u.example:8443/x", "http://ignored"}, "key", "current"},
      {{"not a url"}, "key", "UPDATE_FAILED"},
  };
  for (const auto& c : cases) {
    // Changed under the running app, which therefore has to read the configuration anew at each
    // check.
    updater->config_value = UpdaterConfig{c.endpoints, c.pubkey};
    auto r = parsed(call("app_check_update", "{}"));
    if (r["ok"] == true) {
      EXPECT_EQ(r["data"]["status"], c.answer) << r;
    } else {
      EXPECT_EQ(r["error"]["code"], c.answer) << r;
    }
    // The busy flag must be released on the refused paths too, or the next case would be turned
    // away as busy.
    EXPECT_FALSE(app_->states().updates.busy.load());
  }
  updater->config_value = UpdaterConfig{{"https://u.example/"}, "key"};
  // The endpoint is good but the download is plain http on another host, so the check fails and
  // leaves nothing pending for the install after it.
  updater->release = UpdateHandle{"0.2.0", std::nullopt, "http://elsewhere.example/a.tar.gz", "sig", {}};
  EXPECT_EQ(error("app_check_update")["code"], "UPDATE_FAILED");
  EXPECT_EQ(error("app_install_update", R"({"version":"0.2.0"})")["code"], "UPDATE_FAILED");
}

// Having no updater set up is a status in a successful answer, not an error.
TEST_F(CommandsTest, DefaultUpdaterIsNotConfigured) {
  start();
  EXPECT_EQ(data("app_check_update")["status"], "not_configured");
}

// "Save & activate" while the keyring waits on its unlock prompt (a held
// keychain call): the save holds the profile service, yet the cancel gets
// through at once; the save then fails as a refused keychain, and neither
// the key nor the agent's file changed. Nothing waiting: nothing cancelled.
TEST_F(CommandsTest, KeychainCancelEndsASaveWaitingOnTheKeyring) {
  write_script(bin() / "claude", "echo '2.0.0 (Claude Code)'\n");
  const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
  auto file = home_.write(".claude/settings.json", settings);
  start();
  EXPECT_EQ(data("keychain_cancel"), false);
  // Index 1 is Claude Code. Its revision goes into the save, which would otherwise conflict.
  auto profile = data("profiles_get")[1];
  keychain_->hold(ortavi_platform_testing::FakeKeychain::Op::set);
  // Runs in the background, because the save blocks on the held keychain call while the test sends
  // the cancel.
  auto save =
      async("profile_save", R"({"agentId":"claude_code","revision":")" + profile["revision"].get<std::string>() +
                                R"(","key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":true})");
  // Without this wait the cancel could arrive before the save reaches the keychain, find nothing
  // waiting and answer false.
  ASSERT_TRUE(keychain_->wait_for_held(1));
  EXPECT_EQ(data("keychain_cancel"), true);
  auto answer = parsed(save.get());
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["error"]["code"], "VAULT_UNAVAILABLE") << answer;
  EXPECT_EQ(keychain_->size(), 0u);
  EXPECT_EQ(TempDir::read(file), settings);
  // Read again after the failure, so the retry below sends a current revision.
  auto after = data("profiles_get")[1];
  EXPECT_EQ(after["hasKey"], false) << after;
  EXPECT_EQ(after["active"], profile["active"]);
  EXPECT_EQ(data("keychain_cancel"), false);
  // The keyring unlocked at last: the same save goes through.
  keychain_->release();
  auto saved =
      data("profile_save", R"({"agentId":"claude_code","revision":")" + after["revision"].get<std::string>() +
                               R"(","key":"sk-site-abcdefghijkl","model":"claude-sonnet-4-5","activate":true})");
  EXPECT_EQ(saved["active"], "site") << saved;
}

}  // namespace
}  // namespace ortavi_desktop::testing
