#include "ortavi_infrastructure/harness.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ortavi_platform_testing/temp_dir.hpp"

namespace harness = ortavi_infrastructure::harness;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_file;

namespace {

std::string own() { return std::to_string(::getpid()) + "\n"; }

TEST(HarnessLocks, LockFilesHoldOurProcessIdAndGoOnRelease) {
  TempDir t;
  auto creds = t / "home/.credentials.yaml";
  auto patch = t / "home/profiles/desktop/cordis.patch.yml";
  {
    auto locks = harness::WriteLocks::acquire({creds, patch});
    ASSERT_TRUE(locks.ok());
    std::vector<std::filesystem::path> want = {t / "home/.credentials.yaml.lock",
                                               t / "home/profiles/desktop/package.json.lock"};
    EXPECT_EQ(locks->held(), want);
    for (const auto& p : want) {
      EXPECT_EQ(TempDir::read(p), own());
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t / "home/.credentials.yaml.lock"));
  EXPECT_FALSE(std::filesystem::exists(t / "home/profiles/desktop/package.json.lock"));
}

TEST(HarnessLocks, WhichFileIsLocked) {
  EXPECT_EQ(harness::lock_file("/h/profiles/work/cordis.patch.yml"), "/h/profiles/work/package.json.lock");
  EXPECT_EQ(harness::lock_file("/h/cordis.patch.yml"), "/h/cordis.patch.yml.lock");
  EXPECT_EQ(harness::lock_file("/h/other/work/cordis.patch.yml"), "/h/other/work/cordis.patch.yml.lock");
  EXPECT_EQ(harness::lock_file("/h/profiles/work/package.json"), "/h/profiles/work/package.json.lock");
  EXPECT_EQ(harness::lock_file("/h/a\xFF.yaml"), std::filesystem::path("/h/a\xEF\xBF\xBD.yaml.lock"));
}

TEST(HarnessLocks, TwoPathsOnOneLockFailAndLeaveNothing) {
  TempDir t;
  auto dir = t / "h/profiles/work";
  auto r = harness::WriteLocks::acquire({dir / "package.json", dir / "cordis.patch.yml"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "HARNESS_CONFIG_BUSY");
  EXPECT_EQ(r.error().message, "Harness 正在修改配置，请稍后重试。");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_FALSE(std::filesystem::exists(dir / "package.json.lock"));
}

TEST(HarnessLocks, AForeignLockLeftByAKilledProcessIsNeverRemoved) {
  TempDir t;
  auto creds = t / "h/.credentials.yaml";
  auto yaml = t / "h/config.yaml";
  // A real process takes the lock and ends without releasing it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = harness::WriteLocks::acquire({creds});
    ::_exit(held.ok() ? 0 : 1);  // _exit: no destructor releases it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto lock = t / "h/.credentials.yaml.lock";
  std::string foreign = std::to_string(pid) + "\n";
  ASSERT_EQ(TempDir::read(lock), foreign);

  for (int i = 0; i < 2; ++i) {
    auto r = harness::WriteLocks::acquire({yaml, creds});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "HARNESS_CONFIG_BUSY");
  }
  EXPECT_EQ(TempDir::read(lock), foreign);
  EXPECT_FALSE(std::filesystem::exists(t / "h/config.yaml.lock"));  // the earlier one was released
}

TEST(HarnessLocks, ReleaseLeavesALockWhoseContentIsNoLongerOurs) {
  TempDir t;
  auto lock = t / "h/.credentials.yaml.lock";
  {
    auto held = harness::WriteLocks::acquire({t / "h/.credentials.yaml"});
    ASSERT_TRUE(held.ok());
    write_file(lock, "424242\n");
  }
  EXPECT_EQ(TempDir::read(lock), "424242\n");
  std::filesystem::remove(lock);
  {
    auto held = harness::WriteLocks::acquire({t / "h/.credentials.yaml"});
    ASSERT_TRUE(held.ok());
    write_file(lock, own() + "x");
  }
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST(HarnessLocks, PathsWithoutADirectoryOrName) {
  EXPECT_FALSE(harness::WriteLocks::acquire({"relative.yaml"}).ok());
  auto none = harness::WriteLocks::acquire({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->held().empty());
  EXPECT_EQ(harness::busy().code, "HARNESS_CONFIG_BUSY");
}

}  // namespace
