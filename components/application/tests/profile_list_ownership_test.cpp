// Ownership inside list elements (Harness records, WorkBuddy model entries)
// and stale copies of one of several relay files after a switch back.
#include "ortavi_adapters/deepseek.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

const std::string kHarnessPatch = ".dsh/cordis.patch.yml";
const std::string kHarnessCredentials = ".dsh/.credentials.yaml";
const std::string kHarnessOriginal = "# harness patch\n- id: other\n  config:\n    a: 1 # note\n";
const std::string kModels = ".workbuddy/models.json";

json::Value yaml_data(const std::string& text) {
  auto v = ortavi_adapters::deepseek::data(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().display());
  return v.ok() ? *v : json::Value();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<std::vector<std::string>> kept(const AgentProfile& p) {
  std::vector<std::vector<std::string>> out;
  if (p.kept_entries) {
    for (const auto& k : *p.kept_entries) out.push_back(k.entry);
  }
  return out;
}

TEST(ListOwnership, HarnessRecordEditedInsideKeepsTheUsersMemberAndRevertsOurs) {
  Fixture f;
  f.write(kHarnessPatch, kHarnessOriginal);
  f.save(AgentId::deepseek_harness);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  f.write(kHarnessPatch, replaced(f.read(kHarnessPatch), std::string("\"baseURL\":\"") + ORTAVI_RELAY_ORIGIN,
                                  "\"baseURL\":\"https://mine.example"));

  auto back = f.switch_to(AgentId::deepseek_harness, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  const std::string text = f.read(kHarnessPatch);
  EXPECT_EQ(text.rfind(kHarnessOriginal, 0), 0u) << text;  // the user's text and comments stay
  EXPECT_EQ(yaml_data(text), json::Value::parse(R"([{"id": "other", "config": {"a": 1}},
      {"id": "llm-deepseek", "config": {"baseURL": "https://mine.example"}}])"));
  EXPECT_FALSE(f.exists(kHarnessCredentials));
  EXPECT_EQ(kept(*back), (std::vector<std::vector<std::string>>{{"llm-deepseek", "config", "baseURL"}}));

  // Activation plans from that, and the next switch back gives it again.
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  EXPECT_EQ(f.get(AgentId::deepseek_harness).active, "site");
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original).ok());
  EXPECT_EQ(f.read(kHarnessPatch), text);
}

// With nothing of the user's left in it but what names it, our record goes
// whole: no bare id stays behind.
TEST(ListOwnership, HarnessRecordWithOneOfOurMembersRemovedGoesWhole) {
  Fixture f;
  f.write(kHarnessPatch, kHarnessOriginal);
  f.save(AgentId::deepseek_harness);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  f.write(kHarnessPatch, replaced(f.read(kHarnessPatch), "\"apiKeyEnv\":\"ORTAVI_DEEPSEEK_API_KEY\",", ""));

  auto back = f.switch_to(AgentId::deepseek_harness, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.read(kHarnessPatch), kHarnessOriginal);
  EXPECT_FALSE(back->kept_entries.has_value());
}

TEST(ListOwnership, WorkBuddyEntryEditedInsideKeepsOnlyTheUsersMember) {
  Fixture f;
  const std::string model = f.save(AgentId::workbuddy).model;
  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::site).ok());
  f.write(kModels, replaced(f.read(kModels), "\"Corvana · " + model + "\"", "\"My relay\""));

  auto back = f.switch_to(AgentId::workbuddy, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(json::Value::parse(f.read(kModels)),
            json::Value::parse(R"([{"id": ")" + model + R"(", "name": "My relay"}])"));
  EXPECT_EQ(kept(*back), (std::vector<std::vector<std::string>>{{model, "name"}}));

  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::site).ok());
  EXPECT_NE(f.read(kModels).find(kKey), std::string::npos);
  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::original).ok());
  EXPECT_EQ(json::Value::parse(f.read(kModels)),
            json::Value::parse(R"([{"id": ")" + model + R"(", "name": "My relay"}])"));

  // A member of ours removed by hand: the rest of the entry is ours, and the
  // file we created goes.
  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::site).ok());
  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::original).ok());
  f.write(kModels, "[]\n");
  ASSERT_TRUE(f.switch_to(AgentId::workbuddy, ProfileKind::site).ok());
  f.write(kModels, replaced(f.read(kModels), "\"supportsToolCall\": true,", ""));
  back = f.switch_to(AgentId::workbuddy, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.read(kModels), "[]\n");
  EXPECT_FALSE(back->kept_entries.has_value());
}

// A credential store the user gave another version is not ours to write
// into: activation says so and names the file; switching back still works.
TEST(HarnessCredentials, AnotherVersionSetByHandIsRefusedNamingTheFileAndSwitchesBack) {
  Fixture f;
  f.write(kHarnessPatch, kHarnessOriginal);
  f.save(AgentId::deepseek_harness);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  f.write(kHarnessCredentials, replaced(f.read(kHarnessCredentials), "version: 1", "version: 2"));

  auto back = f.switch_to(AgentId::deepseek_harness, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(f.read(kHarnessPatch), kHarnessOriginal);
  EXPECT_EQ(yaml_data(f.read(kHarnessCredentials)), json::Value::parse(R"({"version": 2})"));
  EXPECT_EQ(kept(*back), (std::vector<std::vector<std::string>>{{"version"}}));

  const auto before = f.files();
  auto on = f.switch_to(AgentId::deepseek_harness, ProfileKind::site);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().code, "HARNESS_CONFIG_UNSUPPORTED");
  EXPECT_NE(on.error().message.find("（文件："), std::string::npos) << on.error().message;
  EXPECT_NE(on.error().message.find(".credentials.yaml）"), std::string::npos) << on.error().message;
  EXPECT_EQ(f.files(), before);
}

// After a switch back, an editor's stale copy of one file of the relay text
// brings our relay back (the key alone, or the relay's address without the
// key): it is ours again and switching back reverts it. A copy whose entries
// of ours name neither stays the user's.
TEST(StaleRelayCopy, OneFileOfSeveralBringsTheRelayBackAndSwitchesBack) {
  Fixture f;
  f.write(kHarnessPatch, kHarnessOriginal);
  f.save(AgentId::deepseek_harness);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  const std::string credentials = f.read(kHarnessCredentials);
  const std::string patch = f.read(kHarnessPatch);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original).ok());
  const auto original = f.files();

  for (const auto& [rel, text] : {std::pair{kHarnessCredentials, credentials}, std::pair{kHarnessPatch, patch}}) {
    SCOPED_TRACE(rel);
    f.write(rel, text);
    EXPECT_TRUE(f.get(AgentId::deepseek_harness).can_restore);
    auto back = f.switch_to(AgentId::deepseek_harness, ProfileKind::original);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(f.files(), original);
  }

  const std::string mine = replaced(credentials, kKey, "sk-mine-0000");
  f.write(kHarnessCredentials, mine);
  EXPECT_FALSE(f.get(AgentId::deepseek_harness).can_restore);
  EXPECT_CODE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original), "BACKUP_MISSING");
  EXPECT_EQ(f.read(kHarnessCredentials), mine);
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original).ok());
  EXPECT_EQ(yaml_data(f.read(kHarnessCredentials)), yaml_data(mine));
  EXPECT_EQ(f.read(kHarnessPatch), kHarnessOriginal);
}

}  // namespace
}  // namespace profile_test
