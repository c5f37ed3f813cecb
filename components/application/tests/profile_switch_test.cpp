// Switching each agent to the site profile and back on fixture homes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "ortavi_adapters/claude_desktop.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

struct HomeCase {
  const char* name;
  AgentId agent;
  std::map<std::string, std::string> files;  // relative path -> text
};

std::vector<HomeCase> home_cases() {
  return {
      {"codex", AgentId::codex, {{".codex/config.toml", kCodexConfig}}},
      {"claude_code", AgentId::claude_code, {{".claude/settings.json", kClaudeSettings}}},
      {"opencode", AgentId::opencode, {{".config/opencode/opencode.jsonc", kOpenCodeJsonc}}},
      // OpenCode reads opencode.json with comments and trailing commas too.
      {"opencode_json_trailing_comma",
       AgentId::opencode,
       {{".config/opencode/opencode.json", "{\n  \"theme\": \"x\", // mine\n}\n"}}},
      {"deepseek_harness",
       AgentId::deepseek_harness,
       {{".dsh/cordis.patch.yml", "# harness patch\n- id: other\n  config:\n    a: 1 # note\n"}}},
      {"workbuddy", AgentId::workbuddy, {}},
      {"claude_desktop",
       AgentId::claude_desktop,
       {{"Library/Application Support/Claude/claude_desktop_config.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n"}}},
      // The user's own applied third-party profile is the fifth file.
      {"claude_desktop_own_profile",
       AgentId::claude_desktop,
       {{"Library/Application Support/Claude/claude_desktop_config.json", "{\r\n  \"mcpServers\": {}\r\n}\r\n"},
        {"Library/Application Support/Claude-3p/configLibrary/_meta.json",
         "{\"appliedId\": \"A1B2C3D4-0000-4000-8000-000000000001\"}\n"},
        {"Library/Application Support/Claude-3p/configLibrary/a1b2c3d4-0000-4000-8000-000000000001.json",
         "{\n  \"name\": \"mine\"\n}\n"}}},
  };
}

using home_layout::Layout;

// Every home case in every home layout.
struct SwitchCase {
  HomeCase home;
  Layout layout;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.home.name << " " << home_layout::name(c.layout); }

std::vector<SwitchCase> switch_cases() {
  std::vector<SwitchCase> out;
  for (Layout l : home_layout::all()) {
    for (auto& h : home_cases()) out.push_back({h, l});
  }
  return out;
}

std::string switch_case_name(const ::testing::TestParamInfo<SwitchCase>& info) {
  std::string out = info.param.home.name;
  if (info.param.layout != Layout::plain) out += std::string("_") + home_layout::name(info.param.layout);
  return out;
}

class SwitchRoundTrip : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchRoundTrip, SiteThenBackGivesEveryByteBack) {
  Fixture f({}, GetParam().layout);
  for (const auto& [rel, text] : GetParam().home.files) f.write(rel, text);
  const auto start = f.files();
  const AgentId agent = GetParam().home.agent;
  f.save(agent);
  EXPECT_EQ(f.files(), start);  // a save without activation writes nothing

  auto on = f.switch_to(agent, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(on->active, "site");
  EXPECT_TRUE(on->can_restore);
  EXPECT_FALSE(on->pending_changes);
  EXPECT_NE(f.files(), start);
  // Loading the agent again finds the files where the record says.
  auto shown = f.svc().get(agent);
  ASSERT_TRUE(shown.ok()) << shown.error().display();
  EXPECT_EQ(shown->active, "site");

  auto off = f.switch_to(agent, ProfileKind::original);
  ASSERT_TRUE(off.ok()) << off.error().display();
  EXPECT_EQ(f.files(), start);  // absent files absent again
  EXPECT_FALSE(off->can_restore);
  EXPECT_EQ(off->active, start.empty() ? "none" : "original");
  ASSERT_TRUE(off->original.has_value());
  EXPECT_TRUE(off->original->backed_up);

  // Once more: the backup stays, the second round trip is as clean.
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::original).ok());
  EXPECT_EQ(f.files(), start);
}

// The relay key the user pasted over ours is theirs: switching back keeps
// it, names where, and reverts the rest; activating again puts ours over it
// and the next switch back gives the user's key back.
TEST_P(SwitchRoundTrip, HandEditedRelayKeyIsKeptAndNamedAndTheRestReverted) {
  Fixture f({}, GetParam().layout);
  for (const auto& [rel, text] : GetParam().home.files) f.write(rel, text);
  const AgentId agent = GetParam().home.agent;
  f.save(agent);
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  const std::string other = "sk-someone-elses-key-000";
  auto paste_other = [&] {
    int edited = 0;
    for (const auto& [rel, text] : f.files()) {
      std::string t = text;
      for (std::size_t at = t.find(kKey); at != std::string::npos; at = t.find(kKey, at)) {
        t.replace(at, std::string(kKey).size(), other);
        ++edited;
      }
      if (t != text) f.write(rel, t);
    }
    return edited;
  };
  ASSERT_GT(paste_other(), 0);
  auto holds = [&](const std::string& what) {
    for (const auto& [rel, text] : f.files()) {
      if (text.find(what) != std::string::npos) return true;
    }
    return false;
  };
  auto back = f.switch_to(agent, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_TRUE(back->kept_entries.has_value());
  ASSERT_FALSE(back->kept_entries->empty());
  for (const auto& k : *back->kept_entries) {
    EXPECT_NE(std::find(back->files.begin(), back->files.end(), k.file), back->files.end()) << k.file;
  }
  EXPECT_TRUE(holds(other));
  EXPECT_FALSE(holds(kKey));
  EXPECT_FALSE(back->can_restore);
  // Activation plans from what switching back gave.
  auto on = f.switch_to(agent, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(on->active, "site");
  EXPECT_FALSE(on->kept_entries.has_value());
  EXPECT_TRUE(holds(kKey));
  auto again = f.switch_to(agent, ProfileKind::original);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_FALSE(again->kept_entries.has_value());
  EXPECT_TRUE(holds(other));
  EXPECT_FALSE(holds(kKey));
}

// A dotfile manager (a plain copy: the same file rewritten in place) puts
// the user's original back while the relay is active: the files are already
// restored, so switching back only removes what we created, and an
// activation plans from the original again.
TEST_P(SwitchRoundTrip, OriginalPutBackByADotfileManagerSwitchesBackAndActivatesAgain) {
  Fixture f({}, GetParam().layout);
  auto files = GetParam().home.files;
  if (files.empty()) files[".workbuddy/models.json"] = "[\n  {\"id\": \"mine\"}\n]\n";  // something to put back
  for (const auto& [rel, text] : files) f.write(rel, text);
  const auto start = f.files();
  const AgentId agent = GetParam().home.agent;
  f.save(agent);
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  const auto site = f.files();
  auto put_back = [&] {
    for (const auto& [rel, text] : start) f.write(rel, text);
  };

  put_back();
  EXPECT_TRUE(f.get(agent).can_restore);
  auto back = f.switch_to(agent, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.files(), start);  // the files we created are gone
  EXPECT_FALSE(back->can_restore);

  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  put_back();
  auto again = f.switch_to(agent, ProfileKind::site);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->active, "site");
  EXPECT_EQ(f.files(), site);

  put_back();
  auto p = f.get(agent);
  auto saved = f.svc().save_advanced(agent, p.revision, std::nullopt, p.model, true, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(f.files(), site);
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::original).ok());
  EXPECT_EQ(f.files(), start);
}

INSTANTIATE_TEST_SUITE_P(Agents, SwitchRoundTrip, ::testing::ValuesIn(switch_cases()), switch_case_name);

// Our own profile id in upper case in "_meta.json" is our own profile: it
// was taken for the user's fifth file, listing one file twice for good.
TEST(Switch, ClaudeDesktopOwnIdInUpperCaseIsNoFifthFile) {
  Fixture f;
  std::string upper(ortavi_adapters::claude_desktop::kProfileId);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.write("Library/Application Support/Claude-3p/configLibrary/_meta.json", "{\"appliedId\": \"" + upper + "\"}\n");
  const auto start = f.files();
  auto set = f.svc().paths(AgentId::claude_desktop);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->size(), 4u);
  f.save(AgentId::claude_desktop);
  auto on = f.switch_to(AgentId::claude_desktop, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(on->files.size(), 4u);
  EXPECT_EQ(f.get(AgentId::claude_desktop).files.size(), 4u);
  ASSERT_TRUE(f.switch_to(AgentId::claude_desktop, ProfileKind::original).ok());
  EXPECT_EQ(f.files(), start);
}

TEST(Switch, UnrelatedUserEditSurvivesSwitchBack) {
  Fixture f;
  f.write(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  f.save(AgentId::claude_code);
  ASSERT_TRUE(f.switch_to(AgentId::claude_code, ProfileKind::site).ok());
  std::string text = f.read(".claude/settings.json");
  text.replace(text.find("\"theme\": \"dark\""), 15, "\"theme\": \"light\"");
  f.write(".claude/settings.json", text);
  auto back = f.switch_to(AgentId::claude_code, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.read(".claude/settings.json"), "{\n  \"theme\": \"light\"\n}\n");
}

TEST(Switch, OpenCodeJsonEditedWithCommentsOnTheRelaySwitchesBack) {
  Fixture f;
  f.write(".config/opencode/opencode.json", "{\n  \"theme\": \"x\"\n}\n");
  f.save(AgentId::opencode);
  ASSERT_TRUE(f.switch_to(AgentId::opencode, ProfileKind::site).ok());
  std::string text = f.read(".config/opencode/opencode.json");
  ASSERT_TRUE(json::parse_strict(text).ok());  // still strict JSON after the switch
  const std::size_t end = text.rfind("\n}");
  ASSERT_NE(end, std::string::npos);
  text.insert(end, ",\n  // added on the relay\n  \"share\": \"manual\",");
  f.write(".config/opencode/opencode.json", text);

  auto back = f.switch_to(AgentId::opencode, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.read(".config/opencode/opencode.json"),
            "{\n  \"theme\": \"x\",\n  // added on the relay\n  \"share\": \"manual\",\n}\n");
}

TEST(Switch, BackWithoutBackupIsBackupMissing) {
  Fixture f;
  EXPECT_CODE(f.switch_to(AgentId::claude_code, ProfileKind::original), "BACKUP_MISSING");
}

TEST(Switch, StaleRevisionIsAConflict) {
  Fixture f;
  f.save(AgentId::claude_code);
  auto p = f.get(AgentId::claude_code);
  f.write(".claude/settings.json", "{}\n");
  EXPECT_CODE(f.svc().switch_to(AgentId::claude_code, p.revision, ProfileKind::site), "PROFILE_CONFLICT");
  EXPECT_EQ(f.read(".claude/settings.json"), "{}\n");
}

TEST(Switch, SymlinkSwappedInIsAConflict) {
  Fixture f;
  f.write(".claude/settings.json", "{}\n");
  const fs::path elsewhere = f.write("elsewhere/settings.json", "{}\n");
  f.save(AgentId::claude_code);
  auto p = f.get(AgentId::claude_code);
  // Same bytes, but the path now resolves elsewhere.
  fs::remove(f.at(".claude/settings.json"));
  fs::create_symlink(elsewhere, f.at(".claude/settings.json"));
  EXPECT_CODE(f.svc().switch_to(AgentId::claude_code, p.revision, ProfileKind::site), "PROFILE_CONFLICT");
  EXPECT_EQ(f.read("elsewhere/settings.json"), "{}\n");
}

TEST(Switch, WritesUpToTwoMebibytesAndRefusesOneByteMore) {
  for (std::size_t extra : {0u, 1u}) {
    Fixture f;
    f.write(".claude/settings.json", "{}\n");
    f.save(AgentId::claude_code);
    ASSERT_TRUE(f.switch_to(AgentId::claude_code, ProfileKind::site).ok());
    const std::string site = f.read(".claude/settings.json");
    // Pad the file the application wrote so its original (restored) text has
    // the target size: the restored text is planned from the backup.
    auto loaded = f.svc().state(AgentId::claude_code);
    ASSERT_TRUE(loaded.ok());
    const std::size_t target = ortavi_application::profiles::kMaxFileBytes + extra;
    auto planned = loaded->files;
    planned[0].text = std::string("{\"pad\": \"") + std::string(target - 12, 'x') + "\"}\n";
    ASSERT_EQ(planned[0].text->size(), target);
    auto lock = f.svc().store().lock();
    ASSERT_TRUE(lock.ok());
    auto next = loaded->record;
    next.generation += 1;
    auto st = f.svc().transaction(AgentId::claude_code, loaded->record, next, loaded->files, planned, std::nullopt);
    if (extra == 0) {
      EXPECT_TRUE(st.ok()) << st.error().display();
      EXPECT_EQ(f.read(".claude/settings.json").size(), target);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code, "FILE_TOO_LARGE");
      EXPECT_EQ(f.read(".claude/settings.json"), site);
    }
  }
}

}  // namespace
}  // namespace profile_test

namespace profile_test {
namespace {

// Another program starts saving the agent's file right after our commit,
// half-way through when we read the files again for the answer: the first
// read of the file once the record on disk is a committed one, no longer
// the one it was, finds the half-written text.
class SaveAfterCommit final : public ortavi_platform::files::ForwardingFileSystem {
 public:
  SaveAfterCommit(fs::path record, fs::path target, std::string half)
      : record_(std::move(record)),
        target_(std::move(target)),
        half_(std::move(half)),
        initial_(ortavi_platform_testing::TempDir::read(record_)) {}
  int open_read_nofollow(const fs::path& p, ortavi_platform::files::Fd* out) override {
    if (!fired_ && p == target_) {
      const std::string now = ortavi_platform_testing::TempDir::read(record_);
      if (now != initial_ && now.find("\"pending\": {") == std::string::npos) {
        ortavi_platform_testing::write_file(target_, half_);
        fired_ = true;
      }
    }
    return ForwardingFileSystem::open_read_nofollow(p, out);
  }
  bool fired() const { return fired_; }

 private:
  fs::path record_;
  fs::path target_;
  std::string half_;
  std::string initial_;
  bool fired_ = false;
};

TEST(Switch, CommittedSwitchIsAnsweredAsCommittedWhileAnEditorIsHalfWaySaving) {
  for (ProfileKind kind : {ProfileKind::site, ProfileKind::original}) {
    Fixture f;
    f.write(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    f.save(AgentId::claude_code);
    if (kind == ProfileKind::original) {
      ASSERT_TRUE(f.switch_to(AgentId::claude_code, ProfileKind::site).ok());
    }
    SaveAfterCommit disturbed(f.profiles() / "claude_code.json", fs::canonical(f.at(".claude/settings.json")),
                              "{\n  \"theme\": ");
    f.fs = &disturbed;
    auto svc = f.make_service();
    auto p = svc->get(AgentId::claude_code);
    ASSERT_TRUE(p.ok()) << p.error().display();
    auto r = svc->switch_to(AgentId::claude_code, p->revision, kind);
    ASSERT_TRUE(disturbed.fired());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(f.read(".claude/settings.json"), "{\n  \"theme\": ");
    EXPECT_EQ(r->active, kind == ProfileKind::site ? "site" : "original");
    EXPECT_EQ(r->can_restore, kind == ProfileKind::site);
    // The editor finishes its save: the record is the committed one.
    f.write(".claude/settings.json", "{\n  \"theme\": \"light\"\n}\n");
    f.fs = nullptr;
    auto after = f.make_service()->get(AgentId::claude_code);
    ASSERT_TRUE(after.ok()) << after.error().display();
    EXPECT_EQ(after->can_restore, kind == ProfileKind::site);
  }
}

}  // namespace
}  // namespace profile_test

namespace profile_test {
namespace {

// With both of OpenCode's names gone, the file set is the one the backup
// names: the deleted opencode.jsonc comes back, no opencode.json appears.
TEST(Switch, OpenCodeJsoncDeletedWhileActiveComesBack) {
  Fixture f;
  f.write(".config/opencode/opencode.jsonc", kOpenCodeJsonc);
  const auto start = f.files();
  f.save(AgentId::opencode);
  ASSERT_TRUE(f.switch_to(AgentId::opencode, ProfileKind::site).ok());
  fs::remove(f.at(".config/opencode/opencode.jsonc"));
  auto back = f.switch_to(AgentId::opencode, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.files(), start);
  fs::remove(f.at(".config/opencode/opencode.jsonc"));
  auto on = f.switch_to(AgentId::opencode, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_TRUE(f.exists(".config/opencode/opencode.jsonc"));
  EXPECT_FALSE(f.exists(".config/opencode/opencode.json"));
}

}  // namespace
}  // namespace profile_test
