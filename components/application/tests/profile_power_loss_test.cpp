// Power lost part-way through a switch: whatever was not flushed is gone.
// The record and the agent's files must still agree once the next start has
// recovered, whichever step the power went at, with the committed record
// flushed beside the files and renamed only after their directories.
#include <gtest/gtest.h>

#include "ortavi_platform_testing/power_loss_file_system.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

using ortavi_platform_testing::PowerLossFileSystem;

struct Case {
  const char* name;
  AgentId agent;
  std::vector<std::pair<std::string, std::string>> files;  // written before the first switch
};

// Claude Code rewrites one file; Codex two in one directory (one of them
// created); OpenCode a JSONC file beside nothing else.
std::vector<Case> cases() {
  return {
      {"claude_code", AgentId::claude_code, {{".claude/settings.json", kClaudeSettings}}},
      {"codex", AgentId::codex, {{".codex/config.toml", kCodexConfig}}},
      {"opencode", AgentId::opencode, {{".config/opencode/opencode.jsonc", kOpenCodeJsonc}}},
  };
}

TEST(PowerLoss, ASwitchCutAtEveryStepLeavesRecordAndFilesTogether) {
  for (const Case& c : cases()) {
    for (ProfileKind kind : {ProfileKind::site, ProfileKind::original}) {
      bool finished = false;
      for (int cut = 1; !finished; ++cut) {
        SCOPED_TRACE(testing::Message() << c.name << (kind == ProfileKind::site ? " to the site" : " back")
                                        << ", power lost at change " << cut);
        ASSERT_LT(cut, 200);
        Fixture f;
        for (const auto& [rel, text] : c.files) f.write(rel, text);
        f.save(c.agent);
        if (kind == ProfileKind::original) {
          ASSERT_TRUE(f.switch_to(c.agent, ProfileKind::site).ok());
        }
        const auto old_files = f.files();
        std::map<std::string, std::string> new_files;
        {
          // What the switch gives when nothing goes wrong.
          Fixture g;
          for (const auto& [rel, text] : c.files) g.write(rel, text);
          g.save(c.agent);
          if (kind == ProfileKind::original) {
            ASSERT_TRUE(g.switch_to(c.agent, ProfileKind::site).ok());
          }
          ASSERT_TRUE(g.switch_to(c.agent, kind).ok());
          // Texts that name our own directory (Codex's catalog) name f's.
          for (auto [rel, text] : g.files()) {
            const std::string from = g.tmp.path().string();
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
              text.replace(at, from.size(), f.tmp.path().string());
            }
            new_files[rel] = text;
          }
        }

        // The profile store writes its records past the service's file
        // system, flushed for real: they count as durable once written, and
        // only the home loses what was not flushed.
        PowerLossFileSystem lossy(f.home());
        f.fs = &lossy;
        auto svc = f.make_service();
        auto p = svc->get(c.agent);
        ASSERT_TRUE(p.ok()) << p.error().display();
        lossy.fail_from(cut);
        auto r = svc->switch_to(c.agent, p->revision, kind);
        finished = lossy.changes() < cut;
        EXPECT_EQ(r.ok(), finished) << (r.ok() ? "" : r.error().display());
        svc.reset();
        lossy.power_loss();

        // The next start, on the disk as the power loss left it.
        f.fs = nullptr;
        auto next = f.make_service();
        auto after = next->get(c.agent);
        ASSERT_TRUE(after.ok()) << after.error().display();
        const bool on_site = after->active == "site";
        const auto now = f.files();
        if (finished) {
          EXPECT_EQ(on_site, kind == ProfileKind::site);
        }
        if (on_site == (kind == ProfileKind::site)) {
          EXPECT_EQ(now, new_files);
        } else {
          EXPECT_EQ(now, old_files);
        }
        // And the agent is not stuck: the other way and back again.
        const ProfileKind other = on_site ? ProfileKind::original : ProfileKind::site;
        auto away = next->switch_to(c.agent, after->revision, other);
        ASSERT_TRUE(away.ok()) << away.error().display();
        auto home = next->switch_to(c.agent, away->revision, on_site ? ProfileKind::site : ProfileKind::original);
        ASSERT_TRUE(home.ok()) << home.error().display();
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace profile_test
