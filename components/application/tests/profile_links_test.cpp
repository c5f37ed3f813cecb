// What users of dotfile managers and our own crashes leave behind: homes
// reached through links, lock files of ended processes, relay settings
// written by hand.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_platform/fault.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

namespace fault = ortavi_platform::fault;
using home_layout::Layout;

const char* kHarnessPatch = "# harness patch\n- id: other\n  config:\n    a: 1 # note\n";

void harness_home(Fixture& f) {
  f.write(".dsh/cordis.patch.yml", kHarnessPatch);
  f.write(".dsh/profiles/desktop/package.json", "{}\n");
  f.write(".dsh/profiles/desktop/cordis.patch.yml", "# desktop\n- id: mine\n");
}

// The agent's files, lock files apart.
std::map<std::string, std::string> without_locks(std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& e) { return e.first.ends_with(".lock"); });
  return files;
}

std::vector<std::string> locks_in(const Fixture& f) {
  std::vector<std::string> out;
  for (const auto& [rel, text] : f.files()) {
    if (rel.ends_with(".lock")) out.push_back(rel);
  }
  return out;
}

// A site switch in a forked child, killed at the first `point`.
bool killed_switch(Fixture& f, AgentId agent, const std::string& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto svc = f.make_service();
    auto p = svc->get(agent);
    if (!p.ok()) ::_exit(3);
    fault::reset();
    fault::only(point);
    fault::kill_at(1);
    auto r = svc->switch_to(agent, p->revision, ProfileKind::site);
    ::_exit(r.ok() ? 0 : 4);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string record_text(const Fixture& f, AgentId agent) {
  return f.tmp.read(f.profiles() / (ortavi_application::profiles::id_name(agent) + ".json"));
}

bool pending_in(const Fixture& f, AgentId agent) {
  auto v = json::Value::parse(record_text(f, agent), nullptr, false);
  return v.is_object() && v.contains("pending") && !v["pending"].is_null();
}

class LinkedHarness : public ::testing::TestWithParam<Layout> {};

// Killed with one file written and its locks in place, the home reached
// through a link: recovery locked one file twice (by the linked and by the
// recorded path) and every later operation answered HARNESS_CONFIG_BUSY.
TEST_P(LinkedHarness, KilledSwitchIsRecoveredByTheNextStart) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  Fixture f({}, GetParam());
  harness_home(f);
  f.save(AgentId::deepseek_harness);
  const auto start = f.files();
  ASSERT_TRUE(killed_switch(f, AgentId::deepseek_harness, "profile.file_written"));
  ASSERT_TRUE(pending_in(f, AgentId::deepseek_harness));
  ASSERT_FALSE(locks_in(f).empty());  // the killed child's own
  ASSERT_NE(without_locks(f.files()), start);

  auto p = f.svc().get(AgentId::deepseek_harness);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(f.files(), start);  // every file old, no lock left
  EXPECT_FALSE(pending_in(f, AgentId::deepseek_harness));
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::site).ok());
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original).ok());
  EXPECT_EQ(f.files(), start);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinkedHarness, ::testing::ValuesIn(home_layout::all()),
                         [](const auto& info) { return std::string(home_layout::name(info.param)); });

// A lock file of a process that still runs keeps the agent busy, and the
// error says which file; once that process has ended the lock is stale
// and the next switch takes it over.
TEST(HarnessLock, LiveOwnerIsBusyWithTheLockNamedAndAnEndedOneIsTakenOver) {
  Fixture f;
  harness_home(f);
  f.save(AgentId::deepseek_harness);
  const auto start = f.files();
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  f.write(".dsh/cordis.patch.yml.lock", std::to_string(sleeper) + "\n");
  auto busy = f.switch_to(AgentId::deepseek_harness, ProfileKind::site);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "HARNESS_CONFIG_BUSY");
  EXPECT_EQ(busy.error().message, "Harness 正在修改配置，请稍后重试。");
  EXPECT_NE(busy.error().detail.find(f.at(".dsh/cordis.patch.yml.lock").string()), std::string::npos)
      << busy.error().detail;
  auto with_lock = start;
  with_lock[".dsh/cordis.patch.yml.lock"] = std::to_string(sleeper) + "\n";
  EXPECT_EQ(f.files(), with_lock);  // nothing written, the lock left alone

  ::kill(sleeper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  auto on = f.switch_to(AgentId::deepseek_harness, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_TRUE(locks_in(f).empty());
  ASSERT_TRUE(f.switch_to(AgentId::deepseek_harness, ProfileKind::original).ok());
  EXPECT_EQ(f.files(), start);
}

// Replaces every occurrence of `from` in the agent's files by `to`.
int replace_in_files(Fixture& f, const std::string& from, const std::string& to) {
  int edited = 0;
  for (const auto& [rel, text] : f.files()) {
    std::string t = text;
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) {
      t.replace(at, from.size(), to);
      ++edited;
    }
    if (t != text) f.write(rel, t);
  }
  return edited;
}

struct HandEdit {
  const char* name;
  AgentId agent;
  const char* file;  // a first file to start from ("" for none)
  const char* text;
};

class HandWrittenRelay : public ::testing::TestWithParam<HandEdit> {};

// After a switch the user writes another relay key, then another model,
// into the agent's file: the saved ones stay, the card shows pending
// changes, and a note, a draft and a second view keep the saved key.
TEST_P(HandWrittenRelay, KeyAndModelInTheFileNeverBecomeTheSavedOnes) {
  Fixture f;
  const AgentId agent = GetParam().agent;
  if (*GetParam().file) f.write(GetParam().file, GetParam().text);
  const auto saved = f.save(agent);
  ASSERT_TRUE(f.switch_to(agent, ProfileKind::site).ok());
  ASSERT_FALSE(f.get(agent).pending_changes);

  const std::string other = "sk-relay-handwritten-0000";
  ASSERT_GT(replace_in_files(f, kKey, other), 0);
  auto p = f.get(agent);
  EXPECT_EQ(p.active, "site");
  EXPECT_TRUE(p.pending_changes);
  EXPECT_EQ(p.masked_key, saved.masked_key);
  auto noted = f.svc().note(agent, p.revision, ProfileKind::site, "mine");
  ASSERT_TRUE(noted.ok()) << noted.error().display();
  EXPECT_TRUE(noted->pending_changes);
  auto draft = f.svc().draft(agent, noted->revision);
  ASSERT_TRUE(draft.ok()) << draft.error().display();
  EXPECT_EQ(draft->key, kKey);
  EXPECT_EQ(record_text(f, agent).find(other), std::string::npos);

  ASSERT_GT(replace_in_files(f, other, kKey), 0);
  EXPECT_FALSE(f.get(agent).pending_changes);
  ASSERT_GT(replace_in_files(f, saved.model, "hand-model-7"), 0);
  p = f.get(agent);
  EXPECT_TRUE(p.pending_changes);
  EXPECT_EQ(p.model, saved.model);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, HandWrittenRelay,
    ::testing::Values(HandEdit{"claude_code", AgentId::claude_code, ".claude/settings.json", "{}\n"},
                      HandEdit{"opencode", AgentId::opencode, "", ""},
                      HandEdit{"deepseek_harness", AgentId::deepseek_harness, ".dsh/cordis.patch.yml", "[]\n"},
                      HandEdit{"claude_desktop", AgentId::claude_desktop, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a saved key the relay settings found in the files are adopted.
TEST(HandWrittenRelay, AnAgentWithoutASavedKeyAdoptsTheFilesRelay) {
  Fixture written;
  written.save(AgentId::claude_code);
  ASSERT_TRUE(written.switch_to(AgentId::claude_code, ProfileKind::site).ok());
  Fixture f;
  f.write(".claude/settings.json", written.read(".claude/settings.json"));
  auto p = f.get(AgentId::claude_code);
  EXPECT_TRUE(p.has_key);
  EXPECT_EQ(p.active, "site");
  EXPECT_FALSE(p.pending_changes);
  auto draft = f.svc().draft(AgentId::claude_code, p.revision);
  ASSERT_TRUE(draft.ok());
  EXPECT_EQ(draft->key, kKey);
}

}  // namespace
}  // namespace profile_test
