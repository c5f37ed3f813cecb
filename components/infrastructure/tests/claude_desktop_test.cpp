/*
 * Checks how desktop apps are found and how their versions are read, using a made-up machine with
 * its own home and application directories. The first tests cover the Claude bundle: its property
 * list, its search order and its configuration paths. A table then pins the numeric version
 * format, and the archive tests build small Electron archives by hand to try offsets, sizes and
 * caps at their limits. The last test compares how the two archive-based apps treat a bundle whose
 * archive is of no use.
 */
#include "ortavi_infrastructure/claude_desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "discovery_fixture.hpp"
#include "ortavi_infrastructure/harness_cli.hpp"
#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_infrastructure/workbuddy_app.hpp"

namespace {

using namespace ortavi_infrastructure;
using ortavi_infrastructure::testing::FixtureMachine;
using ortavi_infrastructure::testing::make_asar;
using ortavi_infrastructure::testing::package_asar;
using ortavi_platform_testing::write_script;
namespace fs = std::filesystem;

// The version is inserted as given, so a case can pass spaces or a malformed number.
std::string xml_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string></dict></plist>\n";
}

// {CFBundleShortVersionString: "0.14.10"} as Python's plistlib writes it.
const std::string kBinaryPlist(
    "bplist00\xd1\x01\x02_\x10\x1a"
    "CFBundleShortVersionStringW0.14.10\x08\x0b(\x00\x00\x00\x00\x00\x00\x01\x01"
    "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x30",
    83);

// Makes a bundle with its program file in place. An empty plist means that no Info.plist is
// written, which leaves the path free for a test to put something else there.
fs::path claude_bundle(const fs::path& apps, const std::string& plist) {
  auto bundle = apps / "Claude.app";
  write_script(bundle / "Contents/MacOS/Claude", "echo");
  if (!plist.empty()) {
    fs::create_directories(bundle / "Contents");
    ortavi_platform_testing::write_file_mode(bundle / "Contents/Info.plist", plist, 0644);
  }
  return bundle;
}

// The key must hold a string of three or four numbers, whether the list is XML, binary or the old
// brace format. 1.2.4294967296 fails because its last part is one above the 32-bit maximum. A bad
// or missing list costs only the version: the bundle is still expected as found, with its path.
TEST(ClaudeDesktop, VersionFromInfoPlistInEveryEncoding) {
  struct Case {
    std::string plist;
    std::optional<std::string> want;
  } cases[] = {
      {xml_plist("1.2.3"), "1.2.3"},
      {kBinaryPlist, "0.14.10"},
      {"{ CFBundleShortVersionString = \"2.0.1\"; CFBundleName = Claude; }", "2.0.1"},
      {"{ CFBundleShortVersionString = 3.1.4.1; }", "3.1.4.1"},
      {xml_plist(" 1.2.3.4 "), "1.2.3.4"},
      {xml_plist("1.2"), std::nullopt},
      {xml_plist("1.2.3-beta"), std::nullopt},
      {xml_plist("1..3"), std::nullopt},
      {xml_plist("1.2.4294967296"), std::nullopt},
      {"<?xml version=\"1.0\"?><plist><array><string>1.2.3</string></array></plist>", std::nullopt},
      {"{ CFBundleShortVersionString = ( 1.2.3 ); }", std::nullopt},
      {"<plist><dict><key>CFBundleShortVersionString</key>", std::nullopt},
      {"", std::nullopt},  // no Info.plist at all
  };
  // A new machine for each case keeps the bundle of the case before out of the search.
  for (const auto& c : cases) {
    FixtureMachine m;
    auto bundle = claude_bundle(m.system_apps, c.plist);
    auto found = claude_desktop::desktop(m.context());
    ASSERT_TRUE(found) << c.plist;
    EXPECT_EQ(found->status, ortavi_domain::ExecutableStatus::found);
    EXPECT_EQ(found->path, bundle.string());
    EXPECT_EQ(found->version, c.want) << c.plist;
  }
}

TEST(ClaudeDesktop, HomeBundleFirstAndProgramFileRequired) {
  FixtureMachine m;
  auto system = claude_bundle(m.system_apps, xml_plist("1.0.0"));
  auto user = claude_bundle(m.home / "Applications", xml_plist("2.0.0"));
  EXPECT_EQ(claude_desktop::desktop(m.context())->path, user.string());
  // With false as the last argument the bundle under home is not considered, so the system one
  // answers although both exist.
  EXPECT_EQ(claude_desktop::desktop(m.context({}, {}, false))->path, system.string());
  // A bundle without Contents/MacOS/Claude is passed over.
  fs::remove(user / "Contents/MacOS/Claude");
  EXPECT_EQ(claude_desktop::desktop(m.context())->path, system.string());
  fs::remove(system / "Contents/MacOS/Claude");
  EXPECT_FALSE(claude_desktop::desktop(m.context()));
  // Discovery through the context has to follow the same rule as the direct call.
  EXPECT_EQ(m.context().executable(AgentId::claude_desktop).status, ortavi_domain::ExecutableStatus::not_found);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
// plain open would hang the test instead of failing it.
TEST(ClaudeDesktop, InfoPlistThatIsAFifoIsNotWaitedFor) {
  FixtureMachine m;
  auto bundle = claude_bundle(m.system_apps, "");
  fs::create_directories(bundle / "Contents");
  ASSERT_EQ(::mkfifo((bundle / "Contents/Info.plist").c_str(), 0644), 0);
  auto found = claude_desktop::desktop(m.context());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->version);
}

// The cap is inclusive: a file of exactly that size gives its version, one byte more gives none.
TEST(ClaudeDesktop, InfoPlistIsReadOnlyAsARegularFileWithinItsCap) {
  // Padded with trailing white space to a given size.
  auto sized = [](std::size_t size) {
    std::string text = xml_plist("1.2.3");
    // The padding comes after the closing tag, so both files carry the same list and differ only
    // in size.
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    std::string plist;
    std::optional<std::string> want;
  } cases[] = {
      {sized(claude_desktop::kInfoPlistCap), "1.2.3"},
      {sized(claude_desktop::kInfoPlistCap + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    FixtureMachine m;
    claude_bundle(m.system_apps, c.plist);
    auto found = claude_desktop::desktop(m.context());
    // The size is printed rather than the text, which would flood the log.
    ASSERT_TRUE(found) << c.plist.size();
    EXPECT_EQ(found->version, c.want) << c.plist.size();
  }
  FixtureMachine m;
  auto bundle = claude_bundle(m.system_apps, "");
  // A directory stands where the file should be; the app is still found, without a version.
  fs::create_directories(bundle / "Contents/Info.plist");
  auto found = claude_desktop::desktop(m.context());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->version);
}

// The paths are compared as a vector, so their order is part of what is checked. All of them lie
// under home, and a context without it gives an empty list rather than relative paths.
TEST(ClaudeDesktop, LayoutPathsAndLegacySets) {
  FixtureMachine m;
  auto base = m.home / "Library/Application Support";
  EXPECT_EQ(
      claude_desktop::paths(m.context()),
      (std::vector<fs::path>{base / "Claude-3p/configLibrary/b36ba668-4a90-4cc3-a830-2a814d7e6972.json",
                             base / "Claude/claude_desktop_config.json", base / "Claude-3p/claude_desktop_config.json",
                             base / "Claude-3p/configLibrary/_meta.json"}));
  EXPECT_TRUE(claude_desktop::paths(m.context({}, {}, false)).empty());
  EXPECT_TRUE(claude_desktop::legacy_path_sets(m.context()).empty());
  EXPECT_TRUE(claude_desktop::legacy_path_sets(m.context({}, {}, false)).empty());
  auto f = claude_desktop::found("/Applications/Claude.app", "1.0.0");
  EXPECT_EQ(f.status, ortavi_domain::ExecutableStatus::found);
  EXPECT_EQ(f.path, "/Applications/Claude.app");
  EXPECT_EQ(f.version, "1.0.0");
}

// Outer white space is trimmed but a space inside is not, so 1. 2.3 fails. The part with twenty
// nines would not fit in 64 bits and must be refused, not wrapped. A full-width digit is several
// bytes outside 0 to 9 and fails as well.
TEST(NumericDesktopVersion, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"  1.2.3.4\t", "1.2.3.4"},
      {"01.002.3", "01.002.3"},
      {"4294967295.0.0", "4294967295.0.0"},
      {"1.2", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.1.1", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"１.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versions::numeric_desktop_version(c.in), c.want) << c.in;
}

// ---- the Electron archive ----

class Asar : public ::testing::Test {
 protected:
  FixtureMachine m;
  // Writes the bytes to the same file name on each call and reads the version back through the
  // real function.
  std::optional<std::string> version_of(const std::string& bytes, std::string_view package = "@a/b") {
    auto p = m.dir.write("app.asar", bytes);
    return harness::asar_package_version(p, package);
  }
  // Takes the package.json entry as raw text, so a test can pass one that is malformed or of the
  // wrong type. The second file shows that other entries do not disturb the lookup.
  static std::string index_for(const std::string& entry) {
    return "{\"files\":{\"package.json\":" + entry + ",\"other.js\":{\"size\":1,\"offset\":\"0\"}}}";
  }
};

TEST_F(Asar, ReadsTheManifestAtItsOffset) {
  std::string manifest = R"({"name":"@a/b","version":"1.2.3-rc.1+build.5"})";
  // One byte before the manifest and some after it: with offset 1, a reader that started or
  // stopped in the wrong place would pick up a stray character and fail to parse the JSON.
  std::string data = "x" + manifest + "tail";
  auto index = index_for("{\"size\":" + std::to_string(manifest.size()) + ",\"offset\":\"1\"}");
  EXPECT_EQ(version_of(make_asar(index, data)), "1.2.3-rc.1+build.5");
  // The same archive gives nothing when the caller expects another package name.
  EXPECT_FALSE(version_of(make_asar(index, data), "@a/other"));
  // Header size exactly index length + 8.
  EXPECT_EQ(version_of(make_asar(index, data, static_cast<std::uint32_t>(index.size() + 8))), "1.2.3-rc.1+build.5");
}

// The offset must be a string of plain digits and the size a JSON integer; an unpacked key rules
// the entry out even when it is false. The manifest is 33 bytes, so offset 1 ends one byte past
// the data. Offset 18446744073709551615 fits in 64 bits, but adding 33 wraps to 32, which would
// look in range to an unchecked sum.
TEST_F(Asar, EntryRulesTable) {
  std::string manifest = R"({"name":"@a/b","version":"2.0.0"})";
  std::string n = std::to_string(manifest.size());
  struct Case {
    std::string entry;
    bool ok;
  } cases[] = {
      {"{\"size\":" + n + ",\"offset\":\"0\"}", true},
      {"{\"size\":" + n + ",\"offset\":\"0\",\"unpacked\":false}", false},
      {"{\"size\":" + n + ",\"offset\":\"0\",\"unpacked\":true}", false},
      {"{\"size\":" + n + ",\"offset\":0}", false},
      {"{\"size\":" + n + ",\"offset\":\"+0\"}", false},
      {"{\"size\":" + n + ",\"offset\":\"\"}", false},
      {"{\"size\":" + n + ",\"offset\":\"18446744073709551616\"}", false},
      {"{\"size\":" + n + ",\"offset\":\"18446744073709551615\"}", false},
      {"{\"size\":" + n + ".0,\"offset\":\"0\"}", false},
      {"{\"size\":-1,\"offset\":\"0\"}", false},
      {"{\"size\":\"" + n + "\",\"offset\":\"0\"}", false},
      {"{\"offset\":\"0\"}", false},
      {"{\"size\":" + std::to_string(manifest.size() + 1) + ",\"offset\":\"0\"}", false},  // past the end
      {"{\"size\":" + n + ",\"offset\":\"1\"}", false},
      {"[]", false},
  };
  // The manifest stays the same throughout, so only the entry can decide the outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(version_of(make_asar(index_for(c.entry), manifest)).has_value(), c.ok) << c.entry;
  }
  // In turn: no entry, files as an array, an array at the root, JSON cut short, and a package.json
  // in a subdirectory, which does not stand in for the one at the root.
  for (const std::string& index : {std::string("{\"files\":{}}"), std::string("{\"files\":[]}"), std::string("[]"),
                                   std::string("{\"files\":{\"package.json\":{\"size\":1,\"offset\":\"0\"}"),
                                   std::string("{\"files\":{\"sub\":{\"files\":{\"package.json\":{}}}}}")}) {
    EXPECT_FALSE(version_of(make_asar(index, manifest))) << index;
  }
}

// Stricter than reading a command's output: a leading v is refused here, not dropped. The package
// name is compared with case, and a version given as a number or with only two parts does not
// count.
TEST_F(Asar, ManifestRules) {
  for (const auto& [manifest, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"name":"@a/b","version":"1.0.0"})", "1.0.0"},
           {R"({"name":"@a/b","version":"v1.0.0"})", std::nullopt},
           {R"({"name":"@a/b","version":"1.0"})", std::nullopt},
           {R"({"name":"@a/b","version":1})", std::nullopt},
           {R"({"name":"@A/b","version":"1.0.0"})", std::nullopt},
           {R"({"version":"1.0.0"})", std::nullopt},
           {R"(not json)", std::nullopt},
       }) {
    auto index = index_for("{\"size\":" + std::to_string(manifest.size()) + ",\"offset\":\"0\"}");
    EXPECT_EQ(version_of(make_asar(index, manifest)), want) << manifest;
  }
}

TEST_F(Asar, BoundsOfTheIndexAndTheManifest) {
  // Index length above 16 MiB is refused from the prefix alone.
  std::string small = R"({"files":{}})";
  // The header size is raised along with the index length, so the rule that it must be at least
  // the length plus 8 is not what refuses this one.
  EXPECT_FALSE(version_of(make_asar(small, "", 16777217 + 8, 16777217)));
  // Header size below index length + 8.
  std::string manifest = R"({"name":"@a/b","version":"1.0.0"})";
  auto index = index_for("{\"size\":" + std::to_string(manifest.size()) + ",\"offset\":\"0\"}");
  EXPECT_FALSE(version_of(make_asar(index, manifest, static_cast<std::uint32_t>(index.size() + 7))));
  // An index length that runs past the end of the file.
  EXPECT_FALSE(version_of(make_asar(index, "", static_cast<std::uint32_t>(index.size() + 1000),
                                    static_cast<std::uint32_t>(index.size() + 900))));
  // Prefix shorter than 16 bytes.
  EXPECT_FALSE(version_of(std::string("\x04\x00\x00\x00", 4)));
  EXPECT_FALSE(version_of(""));

  // Exactly 16 MiB of index is read.
  std::string big = index;
  // The spaces go in before the last brace, where JSON allows them, so the index stays valid while
  // its length reaches the limit exactly.
  big.insert(big.size() - 1, std::string(16777216 - index.size(), ' '));
  ASSERT_EQ(big.size(), 16777216u);
  EXPECT_EQ(version_of(make_asar(big, manifest)), "1.0.0");

  // A manifest of exactly 1 MiB is read; one byte more is refused.
  std::string one_mib = R"({"name":"@a/b","version":"1.0.0","pad":")";
  // The 2 leaves room for the closing quote and brace.
  one_mib += std::string(1048576 - one_mib.size() - 2, 'p') + "\"}";
  ASSERT_EQ(one_mib.size(), 1048576u);
  EXPECT_EQ(version_of(make_asar(index_for("{\"size\":1048576,\"offset\":\"0\"}"), one_mib)), "1.0.0");
  // The added space makes the data as long as the entry claims and leaves the JSON valid, so only
  // the cap can refuse it.
  EXPECT_FALSE(version_of(make_asar(index_for("{\"size\":1048577,\"offset\":\"0\"}"), one_mib + " ")));
}

// A missing file, a directory and a FIFO each give no version; the FIFO would also block a plain
// open for reading.
TEST_F(Asar, OnlyARegularFileIsRead) {
  EXPECT_FALSE(harness::asar_package_version(m.dir / "missing.asar", "@a/b"));
  EXPECT_FALSE(harness::asar_package_version(m.dir.path(), "@a/b"));
  ASSERT_EQ(::mkfifo((m.dir / "fifo.asar").c_str(), 0644), 0);
  EXPECT_FALSE(harness::asar_package_version(m.dir / "fifo.asar", "@a/b"));
}

// The harness search passes over a bundle whose archive gives no version for its package and goes
// on to the next directory. The WorkBuddy search stops at the first bundle that exists.
TEST(DesktopApps, HarnessNeedsAReadableArchiveWorkBuddyDoesNot) {
  FixtureMachine m;
  // Harness: the home bundle's archive names another package, the system one is fine.
  m.dir.write("home/Applications/DeepSeek Harness.app/Contents/Resources/app.asar",
              package_asar("@genie/workbuddy-desktop", "1.0.0"));
  m.dir.write("Applications/DeepSeek Harness.app/Contents/Resources/app.asar",
              package_asar("@deepseek-ai/dsh-desktop", "0.3.0-nightly.20250101"));
  auto h = harness::desktop(m.context());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->path, (m.system_apps / "DeepSeek Harness.app").string());
  EXPECT_EQ(h->version, "0.3.0-nightly.20250101");
  fs::remove_all(m.system_apps / "DeepSeek Harness.app");
  // Only the home bundle with the wrong package name is left, and it does not count as a fallback.
  EXPECT_FALSE(harness::desktop(m.context()));

  // WorkBuddy: found with its version, or without one when the archive is unreadable.
  EXPECT_FALSE(workbuddy::desktop(m.context()));
  m.dir.write("Applications/WorkBuddy.app/Contents/Resources/app.asar",
              package_asar("@genie/workbuddy-desktop", "3.2.1"));
  auto w = m.context().executable(AgentId::workbuddy);
  EXPECT_EQ(w.status, ortavi_domain::ExecutableStatus::found);
  EXPECT_EQ(w.path, (m.system_apps / "WorkBuddy.app").string());
  EXPECT_EQ(w.version, "3.2.1");
  // An empty bundle under home now hides the system one, although that one still has a readable
  // 3.2.1.
  fs::create_directories(m.home / "Applications/WorkBuddy.app");
  auto home_w = workbuddy::desktop(m.context());
  ASSERT_TRUE(home_w);
  EXPECT_EQ(home_w->path, (m.home / "Applications/WorkBuddy.app").string());
  EXPECT_FALSE(home_w->version);
}

}  // namespace
