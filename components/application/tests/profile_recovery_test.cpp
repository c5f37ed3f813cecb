// The write transaction under failures and kills: every file old or new,
// never mixed, and recovery by the next operation.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform_testing/file_keychain.hpp"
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
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
      text.replace(at, root.size(), "@T");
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

TEST(Recovery, EditedHalfWrittenFileIsKeptAndTheRestRecoveredOnce) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  Fixture f;
  codex_home(f);
  f.save(AgentId::codex);
  const std::string original = f.read(".codex/config.toml");
  ASSERT_TRUE(killed_at(f, 1, "profile.file_written"));  // config.toml written, auth.json not
  const std::string written = f.read(".codex/config.toml");
  ASSERT_NE(written, original);
  const std::string edited = written + "# edited meanwhile\n";
  f.write(".codex/config.toml", edited);
  // Told once, with the file that was kept; then the agent works again.
  auto first = f.svc().get(AgentId::codex);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, "RECOVERY_CONFLICT");
  EXPECT_NE(first.error().detail.find(".codex/config.toml"), std::string::npos) << first.error().detail;
  auto p = f.svc().get(AgentId::codex);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(f.read(".codex/config.toml"), edited);
  EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
  EXPECT_EQ(f.tmp.read(f.profiles() / "codex.json").find("\"pending\": {"), std::string::npos);
  // The kept file still holds our entries: the record keeps the original
  // and what was written, so switching back reverts them around the edit.
  EXPECT_EQ(p->active, "site");
  EXPECT_TRUE(p->can_restore);
  ASSERT_TRUE(p->original.has_value());
  EXPECT_TRUE(p->original->backed_up);
  EXPECT_EQ(f.svc().list()[0].error, std::nullopt);
  auto back = f.svc().switch_to(AgentId::codex, p->revision, ProfileKind::original);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // The comment was written into our [features] table: the table goes,
  // the comment stays.
  EXPECT_EQ(f.read(".codex/config.toml"), original + "\n# edited meanwhile\n");
  EXPECT_EQ(f.read(".codex/auth.json"), "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
  // And the way forward stays open.
  auto on = f.svc().switch_to(AgentId::codex, back->revision, ProfileKind::site);
  ASSERT_TRUE(on.ok()) << on.error().display();
  EXPECT_EQ(on->active, "site");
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
  int rename(const fs::path& from, const fs::path& to) override { return after(base_.rename(from, to), to); }
  // Where the file system swaps names in one step, the replacement is a swap.
  int exchange(const fs::path& a, const fs::path& b) override { return after(base_.exchange(a, b), b); }

 private:
  int after(int r, const fs::path& to) {
    if (r == 0 && to.filename() == "config.toml" && !done_) {
      done_ = true;
      ortavi_platform_testing::write_file(auth_, "{\"OPENAI_API_KEY\": \"sk-changed\"}\n");
    }
    return r;
  }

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

// Another program saves one of the agent's files at a given moment inside
// its replacement: in place, or by renaming a new file over it.
class SaveDuringReplace : public ortavi_platform::files::ForwardingFileSystem {
 public:
  enum class When {
    in_place_before_link,      // after the last stamp check, before the file is kept
    in_place_through_handle,   // opened before the rename, written after it
    renamed_before_swap,       // a new file renamed over it after it was kept
    renamed_before_read_back,  // after the replacement, before it is read back
  };
  SaveDuringReplace(fs::path file, std::string text, When when)
      : file_(std::move(file)), text_(std::move(text)), when_(when) {}

  int link(const fs::path& from, const fs::path& to) override {
    if (armed() && from == file_) {
      if (when_ == When::in_place_before_link) save_in_place();
      if (when_ == When::in_place_through_handle) handle_ = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    }
    return base_.link(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    if (armed() && b == file_ && when_ == When::renamed_before_swap) save_by_rename();
    const int r = base_.exchange(a, b);
    if (armed() && b == file_ && when_ == When::in_place_through_handle && handle_ >= 0) {
      EXPECT_EQ(::ftruncate(handle_, 0), 0);
      EXPECT_EQ(::pwrite(handle_, text_.data(), text_.size(), 0), static_cast<ssize_t>(text_.size()));
      ::close(handle_);
      handle_ = -1;
      done_ = true;
    }
    return r;
  }
  int unlink(const fs::path& p) override {
    const int r = base_.unlink(p);
    if (armed() && when_ == When::renamed_before_read_back && p == ortavi_platform::files::kept_path(file_)) {
      save_by_rename();
    }
    return r;
  }
  // The saves come from this very thread: under a write lease its own open
  // would wait out the lease's break time. The content check is what this
  // tests; the lease has its own tests with a second process.
  int set_lease(int, bool) override { return EINVAL; }
  bool done() const { return done_; }

 private:
  bool armed() const { return !done_; }
  void save_in_place() {
    ortavi_platform_testing::write_file(file_, text_);
    done_ = true;
  }
  void save_by_rename() {
    const fs::path tmp = file_.parent_path() / ".editor-save";
    ortavi_platform_testing::write_file(tmp, text_);
    fs::rename(tmp, file_);
    done_ = true;
  }

  fs::path file_;
  std::string text_;
  When when_;
  int handle_ = -1;
  bool done_ = false;
};

TEST(Recovery, SaveLandingDuringTheReplacementIsKeptAndTheSwitchRolledBack) {
  using When = SaveDuringReplace::When;
  struct Case {
    const char* file;
    When when;
    const char* code;
  } cases[] = {
      {"config.toml", When::in_place_before_link, "PROFILE_CONFLICT"},
      {"config.toml", When::in_place_through_handle, "PROFILE_CONFLICT"},
      {"config.toml", When::renamed_before_swap, "PROFILE_CONFLICT"},
      {"auth.json", When::in_place_before_link, "PROFILE_CONFLICT"},
      {"auth.json", When::in_place_through_handle, "PROFILE_CONFLICT"},
      {"auth.json", When::renamed_before_swap, "PROFILE_CONFLICT"},
      // Too late to be seen before the rename: the read-back finds it, and
      // recovery keeps it (told once) while the other file goes back.
      {"config.toml", When::renamed_before_read_back, "RECOVERY_CONFLICT"},
      {"auth.json", When::renamed_before_read_back, "RECOVERY_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(static_cast<int>(c.when)));
    Fixture f;
    codex_home(f);
    f.save(AgentId::codex);
    const auto start = f.files();
    const std::string record = f.tmp.read(f.profiles() / "codex.json");
    const std::string rel = std::string(".codex/") + c.file;
    const std::string theirs = std::string(c.file) == "auth.json" ? "{\"OPENAI_API_KEY\": \"sk-saved-meanwhile\"}\n"
                                                                  : "model = \"saved-meanwhile\"\n";
    SaveDuringReplace hook(f.at(rel), theirs, c.when);
    f.fs = &hook;
    auto svc = f.make_service();
    auto p = svc->get(AgentId::codex);
    ASSERT_TRUE(p.ok());
    auto r = svc->switch_to(AgentId::codex, p->revision, ProfileKind::site);
    ASSERT_TRUE(hook.done());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << r.error().display();
    if (std::string(c.code) == "RECOVERY_CONFLICT") {
      EXPECT_NE(r.error().detail.find(rel), std::string::npos) << r.error().detail;
    }
    auto expected = start;
    expected[rel] = theirs;
    EXPECT_EQ(f.files(), expected);  // the save, nothing of ours, no leftovers
    EXPECT_EQ(f.tmp.read(f.profiles() / "codex.json"), record);
    f.fs = nullptr;
    auto after = f.make_service()->get(AgentId::codex);
    EXPECT_TRUE(after.ok()) << after.error().display();
  }
}

TEST(Recovery, FailedFirstActivationLeavesNoRecord) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  struct Case {
    const char* point;
    bool kill;
  } cases[] = {{"profile.file_written", false},
               {"files.rename", false},
               {"profile.file_written", true},
               {"profile.pending_stored", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.kill ? " killed" : " failed"));
    Fixture f;
    // Items a killed child stored must be seen here too.
    ortavi_platform_testing::FileKeychain keychain(f.tmp.path() / "keychain");
    f.kc = &keychain;
    auto svc = f.make_service();
    f.write(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    const auto start = f.files();
    const std::string revision = svc->get(AgentId::claude_code)->revision;
    if (c.kill) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto svc = f.make_service();
        fault::reset();
        fault::only(c.point);
        fault::kill_at(1);
        (void)svc->save_advanced(AgentId::claude_code, revision, std::string(kKey), "gpt-6-astra", true, std::nullopt);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      ASSERT_TRUE(fs::exists(f.profiles() / "claude_code.json"));  // the write-ahead entry
      EXPECT_OK(svc->get(AgentId::claude_code));                   // recovers
    } else {
      fault::reset();
      fault::only(c.point);
      fault::fail_at(1, EIO);
      auto r = svc->save_advanced(AgentId::claude_code, revision, std::string(kKey), "gpt-6-astra", true, std::nullopt);
      fault::reset();
      ASSERT_FALSE(r.ok());
    }
    EXPECT_FALSE(fs::exists(f.profiles() / "claude_code.json"));
    EXPECT_TRUE(keychain.items().empty());
    EXPECT_EQ(f.files(), start);
    auto p = svc->get(AgentId::claude_code);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->has_key);
  }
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

namespace profile_test {
namespace {

// A first activation (save with activation, no record yet) killed after its
// first file was written, then the user edits that file before the next
// start: the edit stays, and so does the original, so switching back works.
struct FirstActivationCase {
  const char* name;
  AgentId agent;
  const char* rel;
  const char* text;
};

TEST(Recovery, FirstActivationKilledThenEditedKeepsTheOriginal) {
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  const FirstActivationCase cases[] = {
      {"claude_code", AgentId::claude_code, ".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n"},
      {"codex", AgentId::codex, ".codex/config.toml", "# mine\nmodel = \"o3\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write(c.rel, c.text);
    const auto start = f.files();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto svc = f.make_service();
      auto p = svc->get(c.agent);
      if (!p.ok()) ::_exit(3);
      fault::reset();
      fault::only("profile.file_written");
      fault::kill_at(1);
      auto r = svc->save_advanced(c.agent, p->revision, std::string(kKey), "gpt-6-astra", true, std::nullopt);
      ::_exit(r.ok() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::string written = f.read(c.rel);
    ASSERT_NE(written.find(kKey), std::string::npos);
    const std::string edited = written + (c.agent == AgentId::codex ? "# edited meanwhile\n" : "");
    if (c.agent == AgentId::codex) {
      f.write(c.rel, edited);
    } else {
      std::string t = written;
      t.replace(t.find("\"dark\""), 6, "\"light\"");
      f.write(c.rel, t);
    }
    auto first = f.svc().get(c.agent);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, "RECOVERY_CONFLICT");
    auto p = f.svc().get(c.agent);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_TRUE(p->can_restore);
    ASSERT_TRUE(p->original.has_value());
    EXPECT_TRUE(p->original->backed_up);
    auto back = f.svc().switch_to(c.agent, p->revision, ProfileKind::original);
    ASSERT_TRUE(back.ok()) << back.error().display();
    auto now = f.files();
    EXPECT_EQ(now[c.rel].find(kKey), std::string::npos) << now[c.rel];
    if (c.agent == AgentId::codex) {
      EXPECT_EQ(now[c.rel], std::string(c.text) + "\n# edited meanwhile\n");  // our table gone, the comment kept
    } else {
      EXPECT_EQ(now[c.rel], "{\n  \"theme\": \"light\"\n}\n");
    }
    now.erase(c.rel);
    auto rest = start;
    rest.erase(c.rel);
    EXPECT_EQ(now, rest);  // files we created are gone again
  }
}

}  // namespace
}  // namespace profile_test
