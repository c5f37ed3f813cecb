// Every fault-point hit of every switch, killed: the files stay old or new,
// never mixed, and the next start finishes or undoes the switch.
//
// Every scenario runs with the home plain, reached through a symbolic link
// and with the agents' directories stowed into a dotfiles tree. By default
// one scenario per agent runs every hit in the plain home and every third
// hit once more in one of the linked layouts, and Codex also runs a deterministic sample of
// the two-level runs; ORTAVI_CRASH_FULL=1 runs every scenario of every agent
// in every layout and the two-level runs everywhere (in full for Codex and
// Claude Desktop, every third pair for the others), and a large Codex home
// (plain layout, every hit; two-level as sampled).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "crash_rig.hpp"
#include "ortavi_platform_testing/fault_points.hpp"

namespace crash_test {
namespace {

namespace crash = ortavi_platform_testing::crash;

// Each scenario's hits are spread over kParts tests (hit n goes to part
// (n - 1) % kParts), so that no single test runs long.
constexpr std::uint64_t kParts = 3;

using home_layout::Layout;

struct Scenario {
  AgentCase agent;
  Step step;
  std::uint64_t part = 0;
  Layout layout = Layout::plain;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.agent.name << " " << step_name(s.step) << " part " << s.part << " " << home_layout::name(s.layout);
}

bool in_part(const Scenario& s, std::uint64_t n) { return (n - 1) % kParts == s.part; }

// The linked layouts in the sample: each agent's first switch once more,
// in one of them, at every third hit (part 0); the switch tests run every
// agent in both.
bool sampled_layout(const Scenario& s) {
  if (s.part != 0) return false;
  static const std::map<std::string, Layout> kSample = {
      {"codex_wal", Layout::stowed},      {"claude_code", Layout::linked_home},
      {"opencode", Layout::stowed},       {"deepseek_harness", Layout::linked_home},
      {"workbuddy", Layout::linked_home}, {"claude_desktop", Layout::stowed}};
  auto it = kSample.find(s.agent.name);
  return it != kSample.end() && it->second == s.layout;
}

bool in_sample(const Scenario& s) {
  if (s.step != Step::first_switch || std::string(s.agent.name) == "codex_delete" || s.agent.bulk_threads != 0) {
    return false;
  }
  return s.layout == Layout::plain || sampled_layout(s);
}

bool two_level_in_full(const AgentCase& a) {
  return a.bulk_threads == 0 && (a.agent == AgentId::codex || a.agent == AgentId::claude_desktop);
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  for (Layout l : home_layout::all()) {
    for (const auto& a : agent_cases()) {
      // The large home lies plain: its size, not its layout, is the point.
      if (a.bulk_threads != 0 && l != Layout::plain) continue;
      for (Step s : {Step::first_switch, Step::switch_back, Step::save_activate, Step::second_switch}) {
        for (std::uint64_t part = 0; part < kParts; ++part) out.push_back({a, s, part, l});
      }
    }
  }
  return out;
}

std::string name_of(const ::testing::TestParamInfo<Scenario>& info) {
  std::string out =
      std::string(info.param.agent.name) + "_" + step_name(info.param.step) + "_" + std::to_string(info.param.part);
  if (info.param.layout != Layout::plain) out += std::string("_") + home_layout::name(info.param.layout);
  return out;
}

void report(const std::string& label, const Tally& t, std::size_t trace, std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("crash matrix %s: %zu hits traced, %llu killed, %llu runs (%llu two-level), %lld ms\n", label.c_str(),
              trace, static_cast<unsigned long long>(t.hits), static_cast<unsigned long long>(t.runs),
              static_cast<unsigned long long>(t.two_level), static_cast<long long>(ms));
}

class CrashMatrix : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashMatrix, KillAtEveryHitLeavesOldOrNewAndRecovers) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  if (!in_sample(GetParam()) && !crash::full_matrix()) GTEST_SKIP() << "outside the sample: ORTAVI_CRASH_FULL=1";
  const auto began = std::chrono::steady_clock::now();
  Rig rig(GetParam().agent, GetParam().step, ".part" + std::to_string(GetParam().part), GetParam().layout);
  ASSERT_TRUE(rig.prepare());
  Matrix m(rig);
  ASSERT_TRUE(m.golden());
  ASSERT_FALSE(m.trace().empty());
  std::uint64_t mine = 0;
  for (std::uint64_t n = 1; n <= m.trace().size(); ++n) {
    if (!in_part(GetParam(), n)) continue;
    ++mine;
    m.kill_at(n);
    if (HasFailure()) break;  // the first broken hit says enough
  }
  EXPECT_EQ(m.tally().hits, mine);
  report(rig.label() + " part " + std::to_string(GetParam().part), m.tally(), m.trace().size(),
         std::chrono::steady_clock::now() - began);
}

INSTANTIATE_TEST_SUITE_P(Agents, CrashMatrix, ::testing::ValuesIn(sample_part(scenarios(), in_sample, true)), name_of);
INSTANTIATE_TEST_SUITE_P(Full, CrashMatrix, ::testing::ValuesIn(sample_part(scenarios(), in_sample, false)), name_of);

// A kill while the write-ahead record was being written (its temp file
// made 0600, not yet renamed) left that temp file in the profile directory
// for good, with the user's original texts in it.
TEST(CrashRegression, KilledRecordWriteLeavesNoTempFileBehind) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  Rig rig(agent_cases()[2], Step::first_switch, ".temp");  // Claude Code
  ASSERT_TRUE(rig.prepare());
  Matrix m(rig);
  ASSERT_TRUE(m.golden());
  const auto& t = m.trace();
  const auto at = std::find(t.begin(), t.end(), "files.chmod");
  ASSERT_NE(at, t.end());
  m.kill_at(static_cast<std::uint64_t>(at - t.begin()) + 1);
}

// The record's directory flush failing after its rename: the committed
// record was in place while the rollback put the old files back under it (a
// kill then left files older than the record); and the write-ahead record
// stayed in place behind a plain error.
TEST(CrashRegression, RecordFlushFailureAfterTheRenameKeepsRecordAndFilesTogether) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  Rig rig(agent_cases()[0], Step::first_switch, ".flush");  // Codex, sessions moved
  ASSERT_TRUE(rig.prepare());
  Matrix m(rig);
  ASSERT_TRUE(m.golden());
  const auto& t = m.trace();
  const auto ahead = std::find(t.begin(), t.end(), "profile.pending_stored");
  ASSERT_NE(ahead, t.end());
  const auto last_sync = std::find(t.rbegin(), t.rend(), "files.sync");
  ASSERT_NE(last_sync, t.rend());
  auto every = [](std::uint64_t, std::uint64_t) { return true; };
  m.fail_then_kill(static_cast<std::uint64_t>(ahead - t.begin()), EIO, every);  // its directory flush
  m.fail_then_kill(static_cast<std::uint64_t>(t.rend() - last_sync), EIO, every);
}

bool two_level_sample(const Scenario& s) {
  return s.agent.agent == AgentId::codex && s.layout == Layout::plain && in_sample(s);
}

class CrashTwoLevel : public ::testing::TestWithParam<Scenario> {};

// Killed at hit n, then the recovery killed at each of its hits m; and hit n
// failed with EIO, then the rollback killed at each of its hits.
TEST_P(CrashTwoLevel, KilledRecoveryAndKilledRollbackStillRecover) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  const Scenario& s = GetParam();
  if (!two_level_sample(s) && !crash::full_matrix()) GTEST_SKIP() << "outside the sample: ORTAVI_CRASH_FULL=1";
  const auto began = std::chrono::steady_clock::now();
  Rig rig(s.agent, s.step, ".two-level" + std::to_string(s.part), s.layout);
  ASSERT_TRUE(rig.prepare());
  Matrix m(rig);
  ASSERT_TRUE(m.golden());
  const bool full = crash::full_matrix();
  const bool every = full && two_level_in_full(s.agent);
  std::uint64_t pair = 0;
  // The sample: the first, middle and last hit of every fourth n; in full,
  // every pair (Codex, Claude Desktop) or every third pair.
  // The large home, a thread's hits much like the next one's: the sample's
  // picks there too.
  const bool sampled = !full || s.agent.bulk_threads != 0;
  auto pick = [&](std::uint64_t i, std::uint64_t count) {
    if (sampled) return i == 1 || i == count || i == (count + 1) / 2;
    return every || pair++ % 3 == 0;
  };
  for (std::uint64_t n = 1; n <= m.trace().size() && !HasFailure(); ++n) {
    if (!in_part(s, n) || (sampled && n % 4 != 1)) continue;
    m.kill_recovery(n, pick);
    if (!HasFailure()) m.fail_then_kill(n, EIO, pick);
  }
  report(rig.label() + " two-level part " + std::to_string(s.part), m.tally(), m.trace().size(),
         std::chrono::steady_clock::now() - began);
}

INSTANTIATE_TEST_SUITE_P(Agents, CrashTwoLevel, ::testing::ValuesIn(sample_part(scenarios(), two_level_sample, true)),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Full, CrashTwoLevel, ::testing::ValuesIn(sample_part(scenarios(), two_level_sample, false)),
                         name_of);

}  // namespace
}  // namespace crash_test
