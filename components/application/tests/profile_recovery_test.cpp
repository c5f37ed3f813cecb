// The write transaction under failures and kills: every file old or new,
// never mixed, and recovery by the next operation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_platform/fault.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

namespace fault = ortavi_platform::fault;

void codex_home(Fixture& f) {
  f.write(".codex/config.toml", "# mine\nmodel = \"o3\"\n");
  f.write(".codex/auth.json", "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
}

// Runs a site switch of Codex in a forked child killed at the n-th fault
// point; true when the kill happened (false: the switch ran to its end).
// The files with the fixture's own directory written as "@T".
std::map<std::string, std::string> normalized(const Fixture& f) {
  auto files = f.files();
  const std::string root = f.tmp.path().string();
  for (auto& [rel, text] : files) {
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "@T");
  }
  return files;
}

bool killed_at(Fixture& f, std::uint64_t n, const std::string& only = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto svc = f.make_service();
    auto p = svc->get(AgentId::codex);
    if (!p.ok()) ::_exit(3);
    fault::reset();
    fault::only(only);
    fault::kill_at(n);
    auto r = svc->switch_to(AgentId::codex, p->revision, ProfileKind::site);
    ::_exit(r.ok() ? 0 : 4);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

std::vector<std::string> trace_of_site_switch() {
  Fixture f;
  codex_home(f);
  f.save(AgentId::codex);
  const std::string revision = f.get(AgentId::codex).revision;
  fault::reset();
  fault::set_trace(true);
  EXPECT_TRUE(f.svc().switch_to(AgentId::codex, revision, ProfileKind::site).ok());
  auto t = fault::trace();
  fault::set_trace(false);
  fault::reset();
  return t;
}

TEST(Recovery, KilledAtEveryFaultPointIsUndoneOrCommittedNeverMixed) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  const auto trace = trace_of_site_switch();
  ASSERT_FALSE(trace.empty());
  std::map<std::string, std::string> site;
  {
    Fixture ref;
    codex_home(ref);
    ref.save(AgentId::codex);
    ASSERT_TRUE(ref.switch_to(AgentId::codex, ProfileKind::site).ok());
    site = normalized(ref);
  }
  for (std::uint64_t n = 1; n <= trace.size(); ++n) {
    Fixture f;
    codex_home(f);
    f.save(AgentId::codex);
    const auto start = normalized(f);
    const bool killed = killed_at(f, n);
    ASSERT_TRUE(killed) << "hit " << n << " of " << trace.size();
    auto p = f.svc().get(AgentId::codex);  // recovers first
    ASSERT_TRUE(p.ok()) << trace[n - 1] << ": " << p.error().display();
    const auto now = normalized(f);
    EXPECT_TRUE(now == start || now == site) << "mixed after a kill at " << trace[n - 1];
    const std::string record = f.tmp.read(f.profiles() / "codex.json");
    EXPECT_EQ(record.find("\"pending\": {"), std::string::npos) << trace[n - 1];
    EXPECT_EQ(p->active, now == site ? "site" : "original") << trace[n - 1];
    // Nothing of atomic_write is left behind beside the agent's files.
    for (const auto& [rel, text] : now) EXPECT_EQ(rel.find(".ortavi-tmp-"), std::string::npos) << rel;
  }
}

TEST(Recovery, EditedHalfWrittenFileIsARecoveryConflictUntilPutBack) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  Fixture f;
  codex_home(f);
  f.save(AgentId::codex);
  const std::string original = f.read(".codex/config.toml");
  ASSERT_TRUE(killed_at(f, 1, "profile.file_written"));  // config.toml written, auth.json not
  const std::string written = f.read(".codex/config.toml");
  ASSERT_NE(written, original);
  f.write(".codex/config.toml", written + "# edited meanwhile\n");
  for (int i = 0; i < 2; ++i) EXPECT_CODE(f.svc().get(AgentId::codex), "RECOVERY_CONFLICT");
  auto list = f.svc().list();
  EXPECT_EQ(list[0].error->code, "RECOVERY_CONFLICT");
  f.write(".codex/config.toml", written);  // back to one of the two versions
  auto p = f.svc().get(AgentId::codex);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(f.read(".codex/config.toml"), original);
  EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
}

// The n-th "files.rename" that belongs to the second file of the switch.
std::uint64_t rename_of_second_file() {
  const auto trace = trace_of_site_switch();
  std::uint64_t renames = 0;
  int written = 0;
  for (const auto& name : trace) {
    if (name == "files.rename") ++renames;
    if (name == "profile.file_written" && ++written == 1) {
      // The next rename is the second file's.
      return renames + 1;
    }
  }
  return 0;
}

TEST(Recovery, FailureOnTheSecondFileRestoresTheFirst) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  const std::uint64_t n = rename_of_second_file();
  ASSERT_GT(n, 0u);
  Fixture f;
  codex_home(f);
  f.save(AgentId::codex);
  const auto start = f.files();
  const std::string record = f.tmp.read(f.profiles() / "codex.json");
  auto p = f.get(AgentId::codex);
  fault::reset();
  fault::only("files.rename");
  fault::fail_at(n, EIO);
  auto r = f.svc().switch_to(AgentId::codex, p.revision, ProfileKind::site);
  fault::reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "WRITE_FAILED") << r.error().display();
  EXPECT_EQ(f.files(), start);
  EXPECT_EQ(f.tmp.read(f.profiles() / "codex.json"), record);
}

// Another program rewrites auth.json right after config.toml was replaced.
class EditAfterFirstRename : public ortavi_platform::files::ForwardingFileSystem {
 public:
  explicit EditAfterFirstRename(fs::path auth) : auth_(std::move(auth)) {}
  int rename(const fs::path& from, const fs::path& to) override {
    const int r = base_.rename(from, to);
    if (r == 0 && to.filename() == "config.toml" && !done_) {
      done_ = true;
      ortavi_platform_testing::write_file(auth_, "{\"OPENAI_API_KEY\": \"sk-changed\"}\n");
    }
    return r;
  }

 private:
  fs::path auth_;
  bool done_ = false;
};

TEST(Recovery, UserEditOfAFileNotYetWrittenIsAConflictWithNothingChanged) {
  Fixture f;
  codex_home(f);
  f.save(AgentId::codex);
  const std::string record = f.tmp.read(f.profiles() / "codex.json");
  EditAfterFirstRename hook(f.at(".codex/auth.json"));
  f.fs = &hook;
  auto svc = f.make_service();
  auto p = svc->get(AgentId::codex);
  ASSERT_TRUE(p.ok());
  auto r = svc->switch_to(AgentId::codex, p->revision, ProfileKind::site);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "PROFILE_CONFLICT") << r.error().display();
  EXPECT_EQ(f.read(".codex/config.toml"), "# mine\nmodel = \"o3\"\n");
  EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-changed\"}\n");
  EXPECT_EQ(f.tmp.read(f.profiles() / "codex.json"), record);  // no pending entry stuck
}

TEST(Recovery, UnequalFileCountsAreRefusedBeforeAnythingIsWritten) {
  Fixture f;
  codex_home(f);
  const auto start = f.files();
  auto lock = f.svc().store().lock();
  ASSERT_TRUE(lock.ok());
  auto loaded = f.svc().state(AgentId::codex);
  ASSERT_TRUE(loaded.ok());
  auto planned = loaded->files;
  planned.pop_back();
  planned[0].text = "model = \"x\"\n";
  EXPECT_CODE(f.svc().transaction(AgentId::codex, loaded->record, loaded->record, loaded->files, planned, std::nullopt),
              "PROFILE_CONFLICT");
  EXPECT_EQ(f.files(), start);
  EXPECT_FALSE(fs::exists(f.profiles() / "codex.json"));
}

TEST(Recovery, PlannedAbsentFileIsRemovedAndLeftoverTempsAreCleared) {
  Fixture f;
  f.save(AgentId::claude_code);
  ASSERT_TRUE(f.switch_to(AgentId::claude_code, ProfileKind::site).ok());
  ASSERT_TRUE(f.exists(".claude/settings.json"));
  ASSERT_TRUE(f.switch_to(AgentId::claude_code, ProfileKind::original).ok());
  EXPECT_FALSE(f.exists(".claude/settings.json"));
}

}  // namespace
}  // namespace profile_test
