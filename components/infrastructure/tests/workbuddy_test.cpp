/*
 * Exercises the lock that guards a models file, which is a directory named after that file and
 * placed beside it. Most tests put a chosen modification time on the directory, set a manual clock
 * at a known distance from it, and check whether acquire takes the lock or refuses. Others use
 * real time for the heartbeat, or a forked child for a holder that is alive or killed. The last
 * one maps a read-only mount and missing permissions to their error texts. Locks are released by
 * leaving scope, so the braces inside the tests decide when a release happens.
 */
#include "ortavi_infrastructure/workbuddy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "ortavi_platform/time.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace wb = ortavi_infrastructure::workbuddy;
using ortavi_platform_testing::TempDir;
namespace otime = ortavi_platform::time;

namespace {

constexpr std::int64_t kStamp = 1700000000;  // the lock directory's modification time

// Only the modification time changes, since UTIME_OMIT keeps the access time. The ASSERT ends this
// helper alone, so after a failure the calling test carries on.
void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec mtime(const std::filesystem::path& p) {
  // Zeroed first, so a path that lstat cannot read yields time 0 and not stack garbage.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

// A clock standing `after_stamp` past the directory's stamp.
struct At {
  explicit At(std::chrono::milliseconds after_stamp) : clock(*otime::UtcTime::from_unix(kStamp)) {
    clock.advance(after_stamp);
    // The options point into this object, so an At has to stay in place and outlive any lock
    // acquired with its options.
    options.clock = &clock;
    // An hour is far longer than a test runs, so no beat overwrites the stamp under examination.
    options.heartbeat = std::chrono::hours(1);
  }
  otime::ManualClock clock;
  wb::LockOptions options;
};

TEST(WorkBuddyLock, StalenessOnAnInjectedClock) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds age;
    bool taken;
  };
  // The limit is 30 s inclusive, and 29.9 s must not be rounded up to it. A stamp 5 s ahead of the
  // clock gives a negative age, which counts as fresh.
  const Case cases[] = {
      {"29 s old", milliseconds(29000), false},      {"29.9 s old", milliseconds(29900), false},
      {"30 s old", milliseconds(30000), true},       {"an hour old", milliseconds(3600000), true},
      {"in the future", milliseconds(-5000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto models = t / "wb/models.json";
    auto dir = wb::lock_path(models);
    ASSERT_EQ(dir, t / "wb/.models.json.workbuddy.lock");
    std::filesystem::create_directories(dir);
    set_mtime(dir, kStamp);
    At clock(c.age);
    auto lock = wb::WriteLock::acquire(models, clock.options);
    EXPECT_EQ(lock.ok(), c.taken);
    if (!lock.ok()) {
      EXPECT_EQ(lock.error().code, "WORKBUDDY_CONFIG_BUSY");
      EXPECT_EQ(lock.error().message, "WorkBuddy 正在修改模型配置，请稍后重试。");
      EXPECT_TRUE(lock.error().retryable);
      EXPECT_EQ(mtime(dir).tv_sec, kStamp);  // left alone
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(dir));
    }
  }
}

TEST(WorkBuddyLock, ARegularFileOfTheLocksNameIsNeverStale) {
  TempDir t;
  auto models = t / "models.json";
  auto dir = wb::lock_path(models);
  FILE* f = std::fopen(dir.c_str(), "w");
  std::fclose(f);
  set_mtime(dir, 1000);
  // The clock reads a year past kStamp while the file is stamped 1000, so age alone would long
  // since have made it stale.
  At clock(std::chrono::hours(24 * 365));
  auto lock = wb::WriteLock::acquire(models, clock.options);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir));
}

TEST(WorkBuddyLock, HeldLockRefusesASecondTakerAndReleaseRemovesIt) {
  TempDir t;
  // Neither parent directory exists yet, so acquire has to create them.
  auto models = t / "missing/dir/models.json";
  auto dir = wb::lock_path(models);
  {
    auto lock = wb::WriteLock::acquire(models);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->path(), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_FALSE(wb::WriteLock::acquire(models).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The temporary result lets go at the end of this statement, which also shows that a released
  // path can be locked again.
  EXPECT_TRUE(wb::WriteLock::acquire(models).ok());
}

TEST(WorkBuddyLock, TheHeartbeatKeepsTheDirectoryFresh) {
  TempDir t;
  auto models = t / "models.json";
  auto lock = wb::WriteLock::acquire(models);  // the real 2-second heartbeat
  ASSERT_TRUE(lock.ok());
  set_mtime(lock->path(), kStamp);
  // Long enough for one 2-second beat, which must replace the old stamp with the present time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GE(mtime(lock->path()).tv_sec, otime::system_clock().now().unix_seconds() - 2);
  auto first = mtime(lock->path());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto second = mtime(lock->path());
  EXPECT_TRUE(second.tv_sec > first.tv_sec || (second.tv_sec == first.tv_sec && second.tv_nsec > first.tv_nsec));
}

TEST(WorkBuddyLock, ReleaseLeavesALockThatWorkBuddyTookOver) {
  TempDir t;
  auto models = t / "models.json";
  auto dir = wb::lock_path(models);
  {
    At clock(std::chrono::milliseconds(0));
    auto lock = wb::WriteLock::acquire(models, clock.options);
    ASSERT_TRUE(lock.ok());
    // WorkBuddy judged ours stale, removed it and made its own.
    std::filesystem::rename(dir, t / "ours-gone");
    // The first directory still exists under its new name, so this one has a different inode
    // although the path is the same. Release therefore cannot go by the path alone.
    std::filesystem::create_directory(dir);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(WorkBuddyLock, LockNameOfAModelsFileThatIsNotUtf8) {
  // The single byte FF is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, in the
  // lock's name.
  EXPECT_EQ(wb::lock_path("/x/m\xFF.json"), std::filesystem::path("/x/.m\xEF\xBF\xBD.json.workbuddy.lock"));
  EXPECT_FALSE(wb::WriteLock::acquire("models.json").ok());  // no directory in the path
}

// A process of ours takes the lock and ends without releasing it (killed);
// with `hold` it stays alive until the returned pipe is closed.
struct Taker {
  pid_t pid = 0;
  // Write end of the pipe that a held child blocks on; -1 when the child is already gone.
  int go = -1;
};
Taker take_in_child(const std::filesystem::path& models, bool hold) {
  int ready[2], go[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  // The child never leaves this branch: SIGKILL ends it before any destructor runs, so the lock
  // directory stays behind and the test does not continue in two processes.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto lock = wb::WriteLock::acquire(models);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Returns at end of file once the parent closes go[1]. The child closed its own copy above, as
    // otherwise the end would never come.
    if (hold) (void)!::read(go[0], &c, 1);
    ::kill(::getpid(), SIGKILL);  // no release
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  // Blocks until the child has tried the lock, so callers find the directory in place. A child
  // that died earlier would give 0 here, because the parent has closed its write end.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(ready[0]);
  // Reaping the child before returning means its process id no longer belongs to a running process
  // or a zombie when the caller tries the lock.
  if (!hold) {
    ::waitpid(pid, nullptr, 0);
    ::close(go[1]);
    return {};
  }
  return {pid, go[1]};
}

TEST(WorkBuddyLock, OurOwnLockLeftByACrashIsTakenAtOnce) {
  TempDir t;
  auto models = t / "wb/models.json";
  take_in_child(models, false);
  auto dir = wb::lock_path(models);
  ASSERT_TRUE(std::filesystem::is_directory(dir));  // left behind, fresh
  At clock(std::chrono::milliseconds(0));           // not a second old
  // Stamp and clock agree, so the age is 0 and the 30-second rule cannot explain the lock being
  // taken; the dead owner must.
  set_mtime(dir, kStamp);
  auto lock = wb::WriteLock::acquire(models, clock.options);
  ASSERT_TRUE(lock.ok()) << lock.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(WorkBuddyLock, ALiveHolderOrWorkBuddysOwnFreshLockStaysBusy) {
  TempDir t;
  auto models = t / "wb/models.json";
  auto dir = wb::lock_path(models);
  {
    // Another running copy of ours.
    Taker live = take_in_child(models, true);
    At clock(std::chrono::milliseconds(0));
    set_mtime(dir, kStamp);
    auto lock = wb::WriteLock::acquire(models, clock.options);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().code, "WORKBUDDY_CONFIG_BUSY");
    ::close(live.go);
    ::waitpid(live.pid, nullptr, 0);
  }
  // WorkBuddy's own lock: no mark of ours, so only its age counts.
  std::filesystem::remove(dir);
  // The remove above succeeds only on an empty directory, so it relies on a lock keeping nothing
  // inside. The new directory is made without acquire and carries no owner.
  std::filesystem::create_directories(dir);
  set_mtime(dir, kStamp);
  // One second old, well under the 30-second limit.
  At clock(std::chrono::milliseconds(1000));
  auto lock = wb::WriteLock::acquire(models, clock.options);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().code, "WORKBUDDY_CONFIG_BUSY");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// A lock directory the disk refuses is a write failure that says why.
TEST(WorkBuddyLock, ALockTheDiskRefusesIsAWriteFailureWithItsCause) {
  TempDir t;
  auto read_only = ortavi_platform_testing::in_small_tmpfs(t / "ro", 64 * 1024, [](const std::filesystem::path& d) {
    std::filesystem::create_directories(d / "wb");
    // Remounting has to follow the creation of wb, which needs a writable mount. A failed remount
    // returns a text that fails the comparison below and does not skip the test.
    if (::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("no remount");
    auto r = wb::WriteLock::acquire(d / "wb/models.json");
    return r.ok() ? std::string("taken") : r.error().code + "|" + r.error().message;
  });
  if (!read_only) GTEST_SKIP() << "no tmpfs mount in this sandbox";
  EXPECT_EQ(
      *read_only,
      "WRITE_FAILED|配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。");

  // Mode 0755 on each level lets another user walk down to wb but not create an entry there, so
  // the refusal comes from making the lock and not from reaching its parent.
  std::filesystem::create_directories(t / "shut/wb");
  ::chmod(t.path().c_str(), 0755);
  ::chmod((t / "shut").c_str(), 0755);
  ::chmod((t / "shut/wb").c_str(), 0755);
  EXPECT_EQ(ortavi_platform_testing::as_nobody([&] {
              auto r = wb::WriteLock::acquire(t / "shut/wb/models.json");
              return r.ok() ? std::string("taken") : r.error().code + "|" + r.error().message;
            }),
            "WRITE_FAILED|没有写入配置目录的权限，配置未写入，原件保留。");
  EXPECT_FALSE(std::filesystem::exists(t / "shut/wb/.models.json.workbuddy.lock"));
}

}  // namespace
