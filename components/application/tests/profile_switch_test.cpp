// Switching each agent to the site profile and back on fixture homes.
#include <sys/stat.h>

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
      {"codex",
       AgentId::codex,
       {{".codex/config.toml", kCodexConfig}}},
      {"claude_code",
       AgentId::claude_code,
       {{".claude/settings.json", kClaudeSettings}}},
      {"opencode",
       AgentId::opencode,
       {{".config/opencode/opencode.jsonc", kOpenCodeJsonc}}},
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
  };
}

class SwitchRoundTrip : public ::testing::TestWithParam<HomeCase> {};

TEST_P(SwitchRoundTrip, SiteThenBackGivesEveryByteBack) {
  Fixture f;
  for (const auto& [rel, text] : GetParam().files) f.write(rel, text);
  const auto start = f.files();
  const AgentId agent = GetParam().agent;
  f.save(agent);
  EXPECT_EQ(f.files(), start);  // a save without activation writes nothing

  auto on = f.switch_to(agent, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(on->active, "site");
  EXPECT_TRUE(on->can_restore);
  EXPECT_FALSE(on->pending_changes);
  EXPECT_NE(f.files(), start);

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

TEST_P(SwitchRoundTrip, HandEditedRelayKeyIsAConflictWithNothingWritten) {
  Fixture f;
  for (const auto& [rel, text] : GetParam().files) f.write(rel, text);
  const AgentId agent = GetParam().agent;
  f.save(agent);
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  // The user pastes another key over the relay key, wherever it was written.
  const std::string other = "sk-someone-elses-key-000";
  int edited = 0;
  for (const auto& [rel, text] : f.files()) {
    std::string t = text;
    for (std::size_t at = t.find(kKey); at != std::string::npos; at = t.find(kKey, at)) {
      t.replace(at, std::string(kKey).size(), other);
      ++edited;
    }
    if (t != text) f.write(rel, t);
  }
  ASSERT_GT(edited, 0);
  const auto before = f.files();
  const auto record = f.tmp.read(f.profiles() / (ortavi_application::profiles::id_name(agent) + ".json"));
  EXPECT_CODE(f.switch_to(agent, ProfileKind::original), "PROFILE_CONFLICT");
  EXPECT_EQ(f.files(), before);
  EXPECT_EQ(f.tmp.read(f.profiles() / (ortavi_application::profiles::id_name(agent) + ".json")), record);
}

INSTANTIATE_TEST_SUITE_P(Agents, SwitchRoundTrip, ::testing::ValuesIn(home_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
