/*
 * Pins the text forms and equality rules of the domain records, so that a changed spelling or
 * order fails here. Agent ids are checked against a literal table in both directions, id to
 * ordinal and text and back again. The later tests build on that table: the placeholder snapshot
 * is compared with display_name and kAgentIds instead of repeating the literals. The tests share
 * no state and can run in any order.
 */
#include "ortavi_domain/records.hpp"

#include <gtest/gtest.h>

#include "ortavi_domain/build.hpp"
#include "ortavi_domain/profiles.hpp"
#include "ortavi_domain/site.hpp"

namespace ortavi_domain {
namespace {

TEST(AgentIdValues, OrdinalStringAndDisplayName) {
  struct Row {
    AgentId id;
    std::size_t ordinal;
    std::string_view text;
    std::string_view name;
  };
  const Row rows[] = {
      {AgentId::codex, 0, "codex", "Codex"},
      {AgentId::claude_code, 1, "claude_code", "Claude Code"},
      {AgentId::opencode, 2, "opencode", "OpenCode"},
      {AgentId::deepseek_harness, 3, "deepseek_harness", "DeepSeek Harness"},
      {AgentId::workbuddy, 4, "workbuddy", "WorkBuddy"},
      {AgentId::claude_desktop, 5, "claude_desktop", "Claude Desktop"},
  };
  // ASSERT ends the test on a wrong size, because the loop indexes kAgentIds with ordinals up to 5
  // and a shorter array would be read past its end.
  ASSERT_EQ(kAgentIds.size(), 6u);
  for (const Row& r : rows) {
    EXPECT_EQ(kAgentIds[r.ordinal], r.id);
    EXPECT_EQ(ordinal(r.id), r.ordinal);
    EXPECT_EQ(agent_from_ordinal(r.ordinal), r.id);
    EXPECT_EQ(to_string(r.id), r.text);
    EXPECT_EQ(parse_agent_id(r.text), r.id);
    EXPECT_EQ(display_name(r.id), r.name);
  }
  // The first ordinal past the end gives nullopt, not a wrapped or clamped id.
  EXPECT_EQ(agent_from_ordinal(6), std::nullopt);
}

TEST(AgentIdValues, OnlyTheSixStringsRead) {
  for (std::string_view bad :
       {"claude-code", "Codex", "codex ", " codex", "CODEX", "", "claude", "Claude Code", "deepseek-harness"}) {
    // Parsing is exact: no case folding, no trimming, no prefix match, no hyphen for the
    // underscore, and a display name is not accepted as an id.
    EXPECT_EQ(parse_agent_id(bad), std::nullopt) << bad;
  }
  // A parser that rejected everything would pass the loop above; this accepted string rules that
  // out.
  EXPECT_EQ(parse_agent_id("claude_code"), AgentId::claude_code);
}

TEST(EnumerationStrings, InDeclarationOrder) {
  using profiles::ProfileKind;
  using site::CredentialState;
  EXPECT_EQ(to_string(ExecutableStatus::found), "found");
  EXPECT_EQ(to_string(ExecutableStatus::not_found), "not_found");
  EXPECT_EQ(to_string(ConfigStatus::not_scanned), "not_scanned");
  EXPECT_EQ(to_string(ConfigStatus::error), "error");
  EXPECT_EQ(to_string(CredentialState::saved_unverified), "saved_unverified");
  EXPECT_EQ(to_string(CredentialState::vault_unavailable), "vault_unavailable");
  EXPECT_EQ(to_string(ProfileKind::original), "original");
  EXPECT_EQ(from_string<ProfileKind>("site"), ProfileKind::site);
  EXPECT_EQ(from_string<ProfileKind>("Site"), std::nullopt);
  EXPECT_EQ(from_string<CredentialState>("verified"), CredentialState::verified);
}

TEST(Placeholder, SnapshotBeforeTheFirstScan) {
  for (AgentId id : kAgentIds) {
    AgentSnapshot s = placeholder_snapshot(id);
    EXPECT_EQ(s.agent_id, id);
    EXPECT_EQ(s.name, display_name(id));
    EXPECT_EQ(s.executable.status, ExecutableStatus::not_found);
    // Both are optionals, so one check covers either being set.
    EXPECT_FALSE(s.executable.path || s.executable.version);
    EXPECT_EQ(s.config_status, ConfigStatus::not_scanned);
    EXPECT_TRUE(s.sources.empty());
    EXPECT_FALSE(s.error);
    // The build's own system and processor, not a fixed Mac's.
    EXPECT_EQ(s.environment.os, build_os());
    EXPECT_EQ(s.environment.arch, build_arch());
    EXPECT_EQ(s.environment.label, "本机");
  }
}

TEST(AgentPathEquality, ComparesComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/u/a/config.toml", "/u/a/config.toml", true},
      {"/u//a/config.toml", "/u/a/config.toml", true},
      {"/u/a/", "/u/a", true},
      {"/u/a//", "/u/a", true},
      {"//u/a", "/u/a", true},
      {"u/a", "/u/a", false},
      {"/u/a/b", "/u/a", false},
      {"/u/a", "/u/A", false},
      {"/u/./a", "/u/a", false},  // only separators are folded
      {"/", "//", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    // Repeated and trailing separators vanish, so "/u//a/config.toml" gives the same components as
    // the single-slash form. A leading separator still counts, which keeps "u/a" apart from
    // "/u/a", and case matters.
    EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call checks symmetry, for example that a prefix is unequal whichever side is the
    // longer one.
    EXPECT_EQ(same_path_components(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
  // AgentPath equality uses the same folding for its path, but the agent must match too: one path
  // under two agents is two different values.
  EXPECT_EQ((AgentPath{AgentId::codex, "/u/a/"}), (AgentPath{AgentId::codex, "/u//a"}));
  EXPECT_NE((AgentPath{AgentId::codex, "/u/a"}), (AgentPath{AgentId::opencode, "/u/a"}));
}

}  // namespace
}  // namespace ortavi_domain
