/*
 * Checks how a home directory, variables, PATH directories and system folders are turned into an
 * agent's configuration paths and into the program to run. Only the first test changes the process
 * environment; the later ones pass these inputs to the context as arguments, directly or through
 * FixtureMachine. The harness tests follow its fallbacks, from a program in a directory to an npx
 * cache entry or the desktop application. Cache entries are built by npx_entry and then dated by
 * date_entry, in that order, because creating node_modules inside an entry changes its
 * modification time.
 */
#include "ortavi_infrastructure/discovery.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "discovery_fixture.hpp"
#include "ortavi_infrastructure/harness_cli.hpp"
#include "ortavi_platform/process.hpp"
#include "test_support.hpp"

namespace {

using namespace ortavi_infrastructure;
using ortavi_infrastructure::testing::FixtureMachine;
using ortavi_infrastructure::testing::package_asar;
using ortavi_infrastructure::testing::ScopedEnv;
using ortavi_platform_testing::write_file_mode;
using ortavi_platform_testing::write_script;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A nullptr leaves the variable unset, while "" sets it to an empty value. The context keeps the
// two apart: DSH_HOME is in the map with an empty value, WORKBUDDY_CONFIG_DIR is not in it. A
// variable of no interest to the lookups is left out.
TEST(Discovery, CurrentReadsHomeVariablesAndAbsolutePathEntries) {
  ScopedEnv home("HOME", "/home/fixture");
  ScopedEnv codex("CODEX_HOME", "/x/codex");
  ScopedEnv empty("DSH_HOME", "");
  ScopedEnv unset("WORKBUDDY_CONFIG_DIR", nullptr);
  ScopedEnv other("UNRELATED_VARIABLE", "1");
  // Splits into /a, relative, empty, /b, /a and empty. The relative and empty entries are dropped,
  // since they would depend on the working directory; the order and the second /a are kept.
  ScopedEnv path("PATH", "/a:relative::/b:/a:");
  auto c = DiscoveryContext::current();
  EXPECT_EQ(c.home(), fs::path("/home/fixture"));
  EXPECT_EQ(c.variables().at("CODEX_HOME"), "/x/codex");
  ASSERT_TRUE(c.variables().count("DSH_HOME"));
  EXPECT_EQ(c.variables().at("DSH_HOME"), "");
  EXPECT_FALSE(c.variables().count("WORKBUDDY_CONFIG_DIR"));
  EXPECT_FALSE(c.variables().count("UNRELATED_VARIABLE"));
  EXPECT_EQ(c.path_dirs(), (Paths{"/a", "/b", "/a"}));
  EXPECT_EQ(c.os(), build_os());
  EXPECT_EQ(c.arch(), build_arch());

  // Without HOME the home is absent rather than an empty path, and without PATH the list is empty;
  // neither makes current() fail.
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_path("PATH", nullptr);
  auto bare = DiscoveryContext::current();
  EXPECT_FALSE(bare.home());
  EXPECT_TRUE(bare.path_dirs().empty());
}

TEST(Discovery, BuildPlatformAndEnvironmentLabel) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(build_os(), "linux");
  EXPECT_EQ(build_arch(), "x86_64");
#endif
  // The fixture passes macos and aarch64 by default, so this label does not depend on the machine
  // that runs the test.
  FixtureMachine m;
  auto env = m.context().environment();
  EXPECT_EQ(env.os, "macos");
  EXPECT_EQ(env.arch, "aarch64");
  EXPECT_EQ(env.label, "macos 原生 · aarch64");
}

TEST(Discovery, VariablePathNeedsANonEmptyAbsoluteValue) {
  // An empty value, a relative one and a variable missing from the map give the same result: no
  // path.
  DiscoveryContext c(std::nullopt, {{"CODEX_HOME", "/abs"}, {"DSH_HOME", ""}, {"OPENCODE_CONFIG", "rel/o.json"}}, {});
  EXPECT_EQ(c.variable_path("CODEX_HOME"), fs::path("/abs"));
  EXPECT_FALSE(c.variable_path("DSH_HOME"));
  EXPECT_FALSE(c.variable_path("OPENCODE_CONFIG"));
  EXPECT_FALSE(c.variable_path("CLAUDE_CONFIG_DIR"));
}

// The test creates none of these paths, so candidates must list them without asking whether they
// exist. For codex, claude_code and opencode a usable variable puts its location ahead of the one
// under home; for deepseek_harness and workbuddy it replaces that one. An empty or relative value
// counts as not set, so without a home the list is then empty.
TEST(Discovery, CandidateTable) {
  const fs::path h = "/home/u";
  struct Case {
    const char* name;
    AgentId agent;
    DiscoveryContext::Variables vars;
    bool home;
    // The order counts. fs::path compares element by element, so the doubled slash in
    // /home/u//.codex/ makes no difference to the match; that row checks that a variable naming
    // the home location yields two paths, not four.
    Paths want;
  } cases[] = {
      {"codex home only", AgentId::codex, {}, true, {h / ".codex/config.toml", h / ".codex/auth.json"}},
      {"codex variable first",
       AgentId::codex,
       {{"CODEX_HOME", "/c"}},
       true,
       {"/c/config.toml", "/c/auth.json", h / ".codex/config.toml", h / ".codex/auth.json"}},
      {"codex variable is the home dir",
       AgentId::codex,
       {{"CODEX_HOME", "/home/u//.codex/"}},
       true,
       {"/home/u//.codex/config.toml", "/home/u//.codex/auth.json"}},
      {"codex empty variable",
       AgentId::codex,
       {{"CODEX_HOME", ""}},
       true,
       {h / ".codex/config.toml", h / ".codex/auth.json"}},
      {"codex without home", AgentId::codex, {}, false, {}},
      {"claude",
       AgentId::claude_code,
       {{"CLAUDE_CONFIG_DIR", "/cc"}},
       true,
       {"/cc/settings.json", h / ".claude/settings.json"}},
      {"opencode all",
       AgentId::opencode,
       {{"OPENCODE_CONFIG", "/o/my.json"}, {"XDG_CONFIG_HOME", "/x"}},
       true,
       {"/o/my.json", "/x/opencode/opencode.json", "/x/opencode/opencode.jsonc", h / ".config/opencode/opencode.json",
        h / ".config/opencode/opencode.jsonc"}},
      {"opencode relative file ignored",
       AgentId::opencode,
       {{"OPENCODE_CONFIG", "my.json"}},
       true,
       {h / ".config/opencode/opencode.json", h / ".config/opencode/opencode.jsonc"}},
      {"harness home",
       AgentId::deepseek_harness,
       {},
       true,
       {h / ".dsh/cordis.patch.yml", h / ".dsh/.credentials.yaml"}},
      {"harness variable replaces home",
       AgentId::deepseek_harness,
       {{"DSH_HOME", "/d"}},
       true,
       {"/d/cordis.patch.yml", "/d/.credentials.yaml"}},
      {"harness variable without home",
       AgentId::deepseek_harness,
       {{"DSH_HOME", "/d"}},
       false,
       {"/d/cordis.patch.yml", "/d/.credentials.yaml"}},
      {"harness nothing", AgentId::deepseek_harness, {{"DSH_HOME", "rel"}}, false, {}},
      {"workbuddy", AgentId::workbuddy, {{"WORKBUDDY_CONFIG_DIR", "/w"}}, true, {"/w/models.json"}},
      {"workbuddy home", AgentId::workbuddy, {}, true, {h / ".workbuddy/models.json"}},
      {"workbuddy nothing", AgentId::workbuddy, {}, false, {}},
      {"claude desktop",
       AgentId::claude_desktop,
       {},
       true,
       {h / "Library/Application Support/Claude-3p/configLibrary/b36ba668-4a90-4cc3-a830-2a814d7e6972.json",
        h / "Library/Application Support/Claude/claude_desktop_config.json",
        h / "Library/Application Support/Claude-3p/claude_desktop_config.json",
        h / "Library/Application Support/Claude-3p/configLibrary/_meta.json"}},
      {"claude desktop without home", AgentId::claude_desktop, {}, false, {}},
  };
  for (const auto& c : cases) {
    DiscoveryContext ctx(c.home ? std::optional<fs::path>(h) : std::nullopt, c.vars, {});
    EXPECT_EQ(ctx.candidates(c.agent), c.want) << c.name;
  }
}

TEST(Discovery, ExecutableSearchOrderAndAcceptance) {
  FixtureMachine m;
  auto a = m.dir / "a";
  auto b = m.dir / "b";
  write_file_mode(a / "codex", "#!/bin/sh\n", 0644);  // not executable: skipped
  write_script(b / "codex", "echo");
  // A file with the right name but no execute bit must not end the search: it goes on from a to b.
  auto found = m.context({a, b}).executable(AgentId::codex);
  EXPECT_EQ(found.status, ortavi_domain::ExecutableStatus::found);
  EXPECT_EQ(found.path, (b / "codex").string());
  // A program found in a directory carries no version, unlike the desktop application tested
  // further down.
  EXPECT_FALSE(found.version);

  // Only the group's execute bit counts as well.
  write_file_mode(a / "codex", "#!/bin/sh\n", 0610);
  // 0610 & 0111 is 0010, so a/codex now qualifies and, with a first on PATH, wins over b/codex.
  EXPECT_EQ(m.context({a, b}).executable(AgentId::codex).path, (a / "codex").string());

  // A symlink to an executable counts under its own name; a directory does not.
  fs::create_directories(a / "claude");
  // The target has another name and lies outside the searched directories, so a result with the
  // link resolved would show up as a different path.
  write_script(m.dir / "real/claude-bin", "echo");
  fs::create_directories(m.dir / "links");
  fs::create_symlink(m.dir / "real/claude-bin", m.dir / "links/claude");
  // Directories usually have execute bits too, so a check of the mode alone would accept a/claude
  // and never reach the link.
  EXPECT_EQ(m.context({a, m.dir / "links"}).executable(AgentId::claude_code).path, (m.dir / "links/claude").string());
  fs::create_symlink(m.dir / "nowhere", m.dir / "links/opencode");  // dangling
  EXPECT_EQ(m.context({m.dir / "links"}).executable(AgentId::opencode).status,
            ortavi_domain::ExecutableStatus::not_found);
}

TEST(Discovery, UserAndSystemDirectoriesAfterPath) {
  FixtureMachine m;
  write_script(m.home / ".bun/bin/opencode", "echo");
  // The last of the three system directories, so the earlier ones, which are empty, must be passed
  // over without ending the search.
  write_script(m.system_bins[2] / "opencode", "echo");
  EXPECT_EQ(m.context().executable(AgentId::opencode).path, (m.home / ".bun/bin/opencode").string());
  // Without a home directory only the system directories are searched.
  EXPECT_EQ(m.context({}, {}, false).executable(AgentId::opencode).path, (m.system_bins[2] / "opencode").string());
  // A PATH directory comes before both; listing it twice changes nothing.
  write_script(m.dir / "p/opencode", "echo");
  EXPECT_EQ(m.context({m.dir / "p", m.dir / "p"}).executable(AgentId::opencode).path, (m.dir / "p/opencode").string());
  EXPECT_EQ(m.context().executable(AgentId::codex).status, ortavi_domain::ExecutableStatus::not_found);
  EXPECT_FALSE(m.context().executable(AgentId::codex).path);
}

TEST(Discovery, PathIsReportedAsTextWithInvalidBytesReplaced) {
  FixtureMachine m;
  // The literal is split because a hex escape takes in every hex digit that follows it: in
  // "\xffdir" the d would become part of the number.
  auto odd = m.dir /
             "bad\xff"
             "dir";
  write_script(odd / "codex", "echo");
  // 0xFF cannot occur in UTF-8, so this one byte becomes U+FFFD, written EF BF BD, while the text
  // around it stays as it was.
  EXPECT_EQ(m.context({odd}).executable(AgentId::codex).path, (m.dir.path().string() + "/bad\xEF\xBF\xBD"
                                                                                       "dir/codex"));
}

// Sets an entry's own modification time with touch -d (not following links).
void date_entry(const fs::path& p, const char* when) {
  namespace proc = ortavi_platform::process;
  proc::Command c;
  c.program = "/usr/bin/touch";
  c.args = {"-h", "-d", when, p.string()};
  auto r = proc::run(c, std::chrono::seconds(5));
  // A failed ASSERT returns from this helper only; the calling test records the failure but runs
  // on with the entry's old date.
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->status && r->status->success()) << r->err;
}

// Lays out what the cache lookup inspects in an entry: the package manifest and the launcher in
// .bin. With exec false the launcher is written as 0644, which makes it the only fault of an
// otherwise good entry.
void npx_entry(const fs::path& entry, const std::string& manifest, bool exec = true) {
  write_file_mode(entry / "node_modules/@deepseek-ai/dsh/package.json", manifest, 0644);
  write_file_mode(entry / "node_modules/.bin/dsh", "#!/bin/sh\n", exec ? 0755 : 0644);
}

TEST(Discovery, HarnessFromTheNewestValidNpxCacheEntry) {
  FixtureMachine m;
  auto npx = m.home / ".npm/_npx";
  // A prerelease suffix is part of a valid version, while the leading v in the bad-version entry
  // is not.
  const std::string good = R"({"name":"@deepseek-ai/dsh","version":"1.4.0-beta.2"})";
  npx_entry(npx / "old", good);
  npx_entry(npx / "mid", good);
  npx_entry(npx / "wrong-name", R"({"name":"@deepseek-ai/other","version":"2.0.0"})");
  npx_entry(npx / "bad-version", R"({"name":"@deepseek-ai/dsh","version":"v2.0.0"})");
  npx_entry(npx / "no-exec", good, false);
  // The name and version are valid and the JSON is complete, so only the size, a little over 70000
  // bytes, can rule this entry out.
  npx_entry(npx / "huge",
            std::string(R"({"name":"@deepseek-ai/dsh","version":"2.0.0","pad":")") + std::string(70000, 'x') + "\"}");
  // The four invalid entries get later dates than the two good ones. Choosing by date before
  // validating would therefore pick huge from 2024, and the right answer is mid, from 2021, over
  // old, from 2020.
  date_entry(npx / "old", "2020-01-01 00:00:00");
  date_entry(npx / "mid", "2021-01-01 00:00:00");
  date_entry(npx / "wrong-name", "2024-01-01 00:00:00");
  date_entry(npx / "bad-version", "2024-02-01 00:00:00");
  date_entry(npx / "no-exec", "2024-03-01 00:00:00");
  date_entry(npx / "huge", "2024-04-01 00:00:00");
  auto ctx = m.context();
  auto cli = harness::cached_cli(ctx);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->path, (npx / "mid/node_modules/.bin/dsh").string());
  // The version in the manifest is checked but not reported.
  EXPECT_FALSE(cli->version);
  // And the lookup falls back to it when no directory has the program.
  EXPECT_EQ(ctx.executable(AgentId::deepseek_harness).path, cli->path);

  // The date of the entry itself counts, not of a symlink's target.
  fs::create_symlink(npx / "old", npx / "link-to-old");
  // If the target's date counted, the link would stand at 2020 and mid would still win; with its
  // own 2025 it comes first, and the result keeps the link's name in the path.
  date_entry(npx / "link-to-old", "2025-01-01 00:00:00");
  EXPECT_EQ(harness::cached_cli(ctx)->path, (npx / "link-to-old/node_modules/.bin/dsh").string());
}

TEST(Discovery, NpxCacheRootsInOrder) {
  FixtureMachine m;
  const std::string good = R"({"name":"@deepseek-ai/dsh","version":"1.0.0"})";
  npx_entry(m.dir / "first/_npx/e", good);
  npx_entry(m.dir / "second/_npx/e", good);
  npx_entry(m.home / ".npm/_npx/e", good);
  // The entry under first was written before the other two, yet it wins: the order of the roots
  // decides, not the dates of entries in different roots.
  auto both = m.context(
      {}, {{"npm_config_cache", (m.dir / "first").string()}, {"NPM_CONFIG_CACHE", (m.dir / "second").string()}});
  EXPECT_EQ(harness::cached_cli(both)->path, (m.dir / "first/_npx/e/node_modules/.bin/dsh").string());
  // A relative value is skipped and the search moves on to the next variable.
  auto second = m.context({}, {{"npm_config_cache", "relative"}, {"NPM_CONFIG_CACHE", (m.dir / "second").string()}});
  EXPECT_EQ(harness::cached_cli(second)->path, (m.dir / "second/_npx/e/node_modules/.bin/dsh").string());
  EXPECT_EQ(harness::cached_cli(m.context())->path, (m.home / ".npm/_npx/e/node_modules/.bin/dsh").string());
  // With neither variable nor home there is no root to search, which gives an empty result.
  EXPECT_FALSE(harness::cached_cli(m.context({}, {}, false)));
}

TEST(Discovery, NpxManifestThatIsNotARegularFileIsSkippedWithoutBlocking) {
  FixtureMachine m;
  auto entry = m.home / ".npm/_npx/e";
  fs::create_directories(entry / "node_modules/@deepseek-ai/dsh");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((entry / "node_modules/@deepseek-ai/dsh/package.json").c_str(), 0644), 0);
  // The launcher is good, which leaves the manifest as the only reason to refuse the entry.
  write_file_mode(entry / "node_modules/.bin/dsh", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(harness::cached_cli(m.context()));
}

TEST(Discovery, HarnessFallsBackToTheDesktopApplication) {
  FixtureMachine m;
  m.dir.write("Applications/DeepSeek Harness.app/Contents/Resources/app.asar",
              package_asar("@deepseek-ai/dsh-desktop", "0.9.1"));
  // The result names the .app bundle, not the archive inside it, and the version comes from the
  // package.json in that archive.
  auto found = m.context().executable(AgentId::deepseek_harness);
  EXPECT_EQ(found.status, ortavi_domain::ExecutableStatus::found);
  EXPECT_EQ(found.path, (m.system_apps / "DeepSeek Harness.app").string());
  EXPECT_EQ(found.version, "0.9.1");
  // The program in a directory wins over the application.
  write_script(m.home / ".local/bin/dsh", "echo");
  EXPECT_EQ(m.context().executable(AgentId::deepseek_harness).path, (m.home / ".local/bin/dsh").string());
}

}  // namespace
