// Saved site settings, notes, the usage cache and the OpenCode gate.
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

using ortavi_domain::site::KeyUsage;
using ortavi_domain::site::RecentTokenUsage;

// Reads the profile first, because save_advanced takes the revision the caller last saw. A nullopt
// key means "leave the key alone". The result is handed back unchecked, so a test can also look at
// a refusal.
ortavi_platform::Result<AgentProfile> save(Fixture& f, AgentId agent, std::optional<std::string> key,
                                           const std::string& model) {
  auto p = f.get(agent);
  return f.svc().save_advanced(agent, p.revision, key, model, false, std::nullopt);
}

TEST(Edits, KeyAndModelLimits) {
  // Both are two-byte UTF-8 sequences, U+00A0 and U+0085, so a check for ASCII blanks alone would
  // let them through inside a key.
  const std::string nbsp = "\xC2\xA0";
  const std::string nel = "\xC2\x85";
  struct Case {
    std::string key;
    std::string model;
    bool ok;
  } cases[] = {
      {std::string(4096, 'k'), "m", true},
      {std::string(4097, 'k'), "m", false},
      {"sk-a" + nbsp + "b", "m", false},
      {"sk-a" + nel + "b", "m", false},
      {"sk-a b", "m", false},
      {"  sk-trimmed  ", "m", true},
      {kKey, std::string(200, 'm'), true},
      {kKey, std::string(201, 'm'), false},
      {kKey, "   ", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case: the record an accepted case leaves behind would otherwise break
    // the check below that a refused save creates none.
    Fixture f;
    auto r = save(f, AgentId::claude_code, c.key, c.model);
    EXPECT_EQ(r.ok(), c.ok) << c.key.size() << "/" << c.model.size();
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "INPUT_INVALID");
      EXPECT_FALSE(fs::exists(f.profiles() / "claude_code.json"));
    }
  }
}

TEST(Edits, TrimmedKeyIsSavedAndASaveWithoutKeyKeepsIt) {
  Fixture f;
  ASSERT_TRUE(save(f, AgentId::claude_code, "  " + std::string(kKey) + " ", "m1").ok());
  auto d = f.svc().draft(AgentId::claude_code, f.get(AgentId::claude_code).revision);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->key, kKey);
  // Only the model changes here. The draft read afterwards must pair the key from the first save
  // with the model from the second.
  ASSERT_TRUE(save(f, AgentId::claude_code, std::nullopt, "m2").ok());
  d = f.svc().draft(AgentId::claude_code, f.get(AgentId::claude_code).revision);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->key, kKey);
  EXPECT_EQ(d->model, "m2");
  EXPECT_CODE(f.svc().draft(AgentId::claude_code, "stale"), "PROFILE_CONFLICT");
}

TEST(Edits, NoteOfEightyCharactersAndNotEightyOne) {
  std::string eighty;
  // The character takes three bytes in UTF-8, so the note is 240 bytes long and passes only if the
  // limit counts characters.
  for (int i = 0; i < 80; ++i) eighty += "注";
  Fixture f;
  auto p = f.get(AgentId::codex);
  auto r = f.svc().note(AgentId::codex, p.revision, ProfileKind::site, eighty);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->site_note, eighty);
  // The length is taken before trimming: the trailing blank makes 81 characters and is refused,
  // though trimmed it would fit. The refusal leaves r->revision valid for the next call.
  EXPECT_CODE(f.svc().note(AgentId::codex, r->revision, ProfileKind::original, eighty + " "), "INPUT_INVALID");
  auto o = f.svc().note(AgentId::codex, r->revision, ProfileKind::original, "  mine  ");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->original_note, "mine");
}

TEST(Gates, OpenCodeVersionTable) {
  // The major is the number before the first dot, or the whole text without one; a leading plus is
  // accepted. Anything else gives 0, as does a number too large for 64 bits, like the 21-digit
  // one.
  struct Case {
    std::optional<std::string> text;
    std::uint64_t major;
  } cases[] = {
      {"1.4.2", 1},     {"2", 2}, {"+3.0", 3}, {"v1.2", 0}, {"-1.0", 0}, {"", 0}, {"123456789012345678901.0", 0},
      {std::nullopt, 0}};
  Fixture f;
  for (const auto& c : cases) {
    f.svc().set_opencode_version(c.text);
    EXPECT_EQ(f.svc().opencode_major(), c.major) << c.text.value_or("(none)");
  }
}

TEST(Gates, OpenCodeProbeIsDueAfterThirtySeconds) {
  Fixture f;
  EXPECT_TRUE(f.svc().needs_opencode_probe());  // never probed
  f.svc().set_opencode_version("2.0.1");
  EXPECT_FALSE(f.svc().needs_opencode_probe());
  // The fixture's clock is moved by hand, so nothing waits. At 29999 ms the last probe still
  // counts; one more makes 30000, and the limit itself is already due.
  f.monotonic.advance(std::chrono::milliseconds(29999));
  EXPECT_FALSE(f.svc().needs_opencode_probe());
  f.monotonic.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(f.svc().needs_opencode_probe());
  f.svc().set_opencode_version(std::nullopt);
  EXPECT_TRUE(f.svc().needs_opencode_probe());  // major 0 closes the gate at once
}

TEST(Gates, OpenCodeWithUnknownMajorCannotApply) {
  Fixture f;
  // A version that parses, but to major 0, closes the gate just as an unreadable one does.
  f.svc().set_opencode_version(std::string("0.9"));
  auto p = f.get(AgentId::opencode);
  EXPECT_FALSE(p.can_apply);
  EXPECT_EQ(p.apply_unavailable, "当前 OpenCode 版本尚不支持写入，请检测版本后重试。");
  f.save(AgentId::opencode);
  EXPECT_CODE(f.switch_to(AgentId::opencode, ProfileKind::site), "AGENT_UNAVAILABLE");
  EXPECT_FALSE(f.exists(".config/opencode/opencode.json"));
}

TEST(Usage, KeepsEarlierFiguresBesideANewErrorAndDropsThemForAnotherKey) {
  Fixture f;
  f.save(AgentId::claude_code);
  auto p = f.get(AgentId::claude_code);
  // Nothing was saved for Codex in this fixture, so it has no key to query with.
  EXPECT_CODE(f.svc().usage_key(AgentId::codex, f.get(AgentId::codex).revision), "KEY_MISSING");
  auto key = f.svc().usage_key(AgentId::claude_code, p.revision);
  ASSERT_TRUE(key.ok());
  KeyUsage u{"10", "2", "12", false, "2027-01-15T08:00:00.000Z", "raw_quota"};
  RecentTokenUsage t{"1", "2", "3", 1, 1, std::nullopt, std::nullopt, "2027-01-15T08:00:00.000Z"};
  // The key the queries ran with is passed back in, which lets record_usage refuse figures that
  // belong to a key since replaced.
  auto r = f.svc().record_usage(AgentId::claude_code, *key, u, t);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->total_available, "10");
  const AppError failed = AppError::make("SITE_UNAVAILABLE", "x", true);
  // Only the key query fails this time. The error is stored beside the earlier figures, so
  // total_available is still the 10 recorded above.
  r = f.svc().record_usage(AgentId::claude_code, *key, failed, t);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->total_available, "10");
  EXPECT_EQ(r->usage_error, failed);
  // A key changed while the queries ran: refused, cache untouched.
  EXPECT_CODE(f.svc().record_usage(AgentId::claude_code, "sk-other-key-000000", u, t), "PROFILE_CONFLICT");
  // A save drops the entry.
  f.save(AgentId::claude_code, "sk-new-key-0000000000");
  p = f.get(AgentId::claude_code);
  EXPECT_FALSE(p.usage.has_value());
  EXPECT_FALSE(p.usage_error.has_value());
}

TEST(Usage, SavingTheKeyTheFilesAlreadyUseIsNoDraft) {
  Fixture f;
  // Nothing is saved or switched in this test: reading the profile is enough to find the relay
  // address, token and model in the agent's own settings.
  f.write(".claude/settings.json", std::string("{\"env\": {\"ANTHROPIC_BASE_URL\": \"") + kRelayV1 +
                                       "\", \"ANTHROPIC_AUTH_TOKEN\": \"" + kKey +
                                       "\", \"ANTHROPIC_MODEL\": \"m9\"}}\n");
  auto p = f.get(AgentId::claude_code);
  EXPECT_EQ(p.active, "site");
  EXPECT_TRUE(p.has_key);  // taken over from the files
  EXPECT_EQ(p.model, "m9");
  // No switch was made, so no original configuration was captured and there is nothing to go back
  // to.
  EXPECT_FALSE(p.can_restore);
  EXPECT_FALSE(p.original.has_value());
}

}  // namespace
}  // namespace profile_test
