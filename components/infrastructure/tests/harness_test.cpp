/*
 * Exercises the locks that guard harness configuration files while they are written.
 * WriteLocks::acquire maps each target to a lock file, writes the process id into it and removes
 * it again on destruction. Forked children supply locks whose owner has ended, is alive or is
 * racing for the same file; a lock left by an ended owner may be taken over, while a live or
 * unknown owner gives a retryable busy error. The last test makes the disk full, read-only or
 * closed to the user and expects a write failure with its cause.
 */
#include "ortavi_infrastructure/harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace harness = ortavi_infrastructure::harness;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_file;

namespace {

// The exact content of a lock held by the calling process: its id in decimal and a newline.
std::string own() { return std::to_string(::getpid()) + "\n"; }

TEST(HarnessLocks, LockFilesHoldOurProcessIdAndGoOnRelease) {
  TempDir t;
  // The test creates none of these directories, so acquire has to make the missing parents itself.
  auto creds = t / "home/.credentials.yaml";
  auto patch = t / "home/profiles/desktop/cordis.patch.yml";
  {
    // The inner scope ends the life of the locks, so the checks after it see what the destructor
    // did.
    auto locks = harness::WriteLocks::acquire({creds, patch});
    ASSERT_TRUE(locks.ok());
    // The profile's patch file is guarded by the lock of the package.json beside it, not by one
    // under its own name.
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

// A cordis.patch.yml in a directory right under profiles shares the lock of package.json;
// elsewhere the lock is the file's own name plus .lock.
TEST(HarnessLocks, WhichFileIsLocked) {
  EXPECT_EQ(harness::lock_file("/h/profiles/work/cordis.patch.yml"), "/h/profiles/work/package.json.lock");
  EXPECT_EQ(harness::lock_file("/h/cordis.patch.yml"), "/h/cordis.patch.yml.lock");
  EXPECT_EQ(harness::lock_file("/h/other/work/cordis.patch.yml"), "/h/other/work/cordis.patch.yml.lock");
  EXPECT_EQ(harness::lock_file("/h/profiles/work/package.json"), "/h/profiles/work/package.json.lock");
  // 0xFF is not valid UTF-8 and turns into U+FFFD, whose encoding is the three bytes EF BF BD.
  EXPECT_EQ(harness::lock_file("/h/a\xFF.yaml"), std::filesystem::path("/h/a\xEF\xBF\xBD.yaml.lock"));
}

TEST(HarnessLocks, TwoPathsOnOneLockFailAndLeaveNothing) {
  TempDir t;
  auto dir = t / "h/profiles/work";
  // Both paths map to package.json.lock, so the second finds the lock this same call has just
  // taken. The call must fail as busy and remove the first lock on its way out.
  auto r = harness::WriteLocks::acquire({dir / "package.json", dir / "cordis.patch.yml"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "HARNESS_CONFIG_BUSY");
  EXPECT_EQ(r.error().message, "Harness 正在修改配置，请稍后重试。");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_FALSE(std::filesystem::exists(dir / "package.json.lock"));
}

// A real process that took the lock and ended without releasing it.
pid_t ended_owner_of(const std::filesystem::path& target) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = harness::WriteLocks::acquire({target});
    ::_exit(held.ok() ? 0 : 1);  // _exit: no destructor releases it
  }
  int status = 0;
  // Waiting also reaps the child. Until then it would be a zombie whose id still exists, and its
  // lock would not look abandoned.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pid;
}

TEST(HarnessLocks, ALockLeftByAnEndedProcessIsTakenOver) {
  TempDir t;
  auto creds = t / "h/.credentials.yaml";
  auto yaml = t / "h/config.yaml";
  auto lock = t / "h/.credentials.yaml.lock";
  const pid_t pid = ended_owner_of(creds);
  ASSERT_EQ(TempDir::read(lock), std::to_string(pid) + "\n");
  {
    // The stale lock comes second in the list, so the takeover happens within an acquisition that
    // also takes a fresh lock.
    auto held = harness::WriteLocks::acquire({yaml, creds});
    ASSERT_TRUE(held.ok()) << held.error().display();
    EXPECT_EQ(TempDir::read(lock), own());
  }
  EXPECT_FALSE(std::filesystem::exists(lock));
  // The targets themselves were never created, so after release the directory must be empty, with
  // no helper file left from the takeover.
  for (const auto& e : std::filesystem::directory_iterator(t / "h")) ADD_FAILURE() << "left: " << e.path();
}

// A live owner (another process, or this one outside this acquisition) and
// content that names no process: busy, the detail naming the lock file, the
// lock left as it is and the earlier locks released.
TEST(HarnessLocks, ALockOfALiveOrUnknownOwnerIsBusyAndNamed) {
  // The sleeper is a live owner other than this process, kept waiting in pause until it is killed
  // after the loop.
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  // The first two name live owners. The others must not pass for an ended one: 0 and -1 address
  // groups of processes when given to kill, the twenty nines overflow a 64-bit integer, and an id
  // without its newline is not a complete line.
  const std::string contents[] = {
      std::to_string(sleeper) + "\n", own(), "", "abc\n", "0\n", "-1\n", std::to_string(sleeper),
      "99999999999999999999\n"};
  for (const std::string& content : contents) {
    TempDir t;
    auto creds = t / "h/.credentials.yaml";
    auto lock = write_file(t / "h/.credentials.yaml.lock", content);
    auto r = harness::WriteLocks::acquire({t / "h/config.yaml", creds});
    ASSERT_FALSE(r.ok()) << content;
    EXPECT_EQ(r.error().code, "HARNESS_CONFIG_BUSY");
    EXPECT_EQ(r.error().message, "Harness 正在修改配置，请稍后重试。");
    EXPECT_NE(r.error().detail.find(lock.string()), std::string::npos) << r.error().detail;
    EXPECT_EQ(TempDir::read(lock), content);
    EXPECT_FALSE(std::filesystem::exists(t / "h/config.yaml.lock"));  // the earlier one was released
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// Several processes find the same stale lock at once: one of them wins.
TEST(HarnessLocks, TwoTakersOfAStaleLockNeverBothWin) {
  constexpr int kTakers = 4;
  for (int round = 0; round < 5; ++round) {
    TempDir t;
    auto creds = t / "h/.credentials.yaml";
    (void)ended_owner_of(creds);
    // Three pipes stage the race: go holds the takers back until all are forked, done carries one
    // letter from each, and leave keeps them alive until the results are counted.
    int go[2], done[2], leave[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(leave), 0);
    std::vector<pid_t> takers;
    for (int i = 0; i < kTakers; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        char c;
        (void)::read(go[0], &c, 1);
        auto held = harness::WriteLocks::acquire({creds});
        const char won = held.ok() ? 'w' : 'b';
        (void)::write(done[1], &won, 1);
        (void)::read(leave[0], &c, 1);  // the winner lives until every taker tried
        ::_exit(0);                     // a winner keeps its lock: no destructor runs
      }
      takers.push_back(pid);
    }
    // Each taker reads a single byte, so one write of four bytes lets all four go at nearly the
    // same moment.
    const std::string start(kTakers, 'g');
    ASSERT_EQ(::write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    int wins = 0;
    for (int i = 0; i < kTakers; ++i) {
      char c = 0;
      ASSERT_EQ(::read(done[0], &c, 1), 1);
      wins += c == 'w';
    }
    // Only now may the takers end. Had the winner ended earlier, its lock would be stale again and
    // a second win would be correct.
    ASSERT_EQ(::write(leave[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    for (pid_t pid : takers) ::waitpid(pid, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1], leave[0], leave[1]}) ::close(fd);
    EXPECT_EQ(wins, 1) << "round " << round;
    // The winner ended without releasing, so its lock is still there to show which taker got it.
    const std::string holder = TempDir::read(t / "h/.credentials.yaml.lock");
    EXPECT_TRUE(std::any_of(takers.begin(), takers.end(), [&](pid_t p) { return holder == std::to_string(p) + "\n"; }))
        << holder;
    for (const auto& e : std::filesystem::directory_iterator(t / "h")) {
      EXPECT_EQ(e.path().filename(), ".credentials.yaml.lock") << "left: " << e.path();
    }
  }
}

// Release removes the file only if its whole content is still this process's line. The second half
// adds an x after that line, so comparing only the beginning would not be enough.
TEST(HarnessLocks, ReleaseLeavesALockWhoseContentIsNoLongerOurs) {
  TempDir t;
  auto lock = t / "h/.credentials.yaml.lock";
  {
    auto held = harness::WriteLocks::acquire({t / "h/.credentials.yaml"});
    ASSERT_TRUE(held.ok());
    write_file(lock, "424242\n");
  }
  EXPECT_EQ(TempDir::read(lock), "424242\n");
  // Cleared by hand so that the next acquire finds no lock, whether or not a process 424242
  // exists.
  std::filesystem::remove(lock);
  {
    auto held = harness::WriteLocks::acquire({t / "h/.credentials.yaml"});
    ASSERT_TRUE(held.ok());
    write_file(lock, own() + "x");
  }
  EXPECT_TRUE(std::filesystem::exists(lock));
}

// A bare file name has no directory to put a lock in and is refused, while an empty list succeeds
// and holds nothing.
TEST(HarnessLocks, PathsWithoutADirectoryOrName) {
  EXPECT_FALSE(harness::WriteLocks::acquire({"relative.yaml"}).ok());
  auto none = harness::WriteLocks::acquire({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->held().empty());
  EXPECT_EQ(harness::busy().code, "HARNESS_CONFIG_BUSY");
}

// A lock file the disk refuses is a write failure that says why, never
// "Harness is busy"; nothing is left behind.
TEST(HarnessLocks, ALockFileTheDiskRefusesIsAWriteFailureWithItsCause) {
  TempDir t;
  auto full = ortavi_platform_testing::in_small_tmpfs(t / "small", 64 * 1024, [](const std::filesystem::path& d) {
    // The directory exists before the space runs out, so the lock file is all that acquire still
    // has to create.
    std::filesystem::create_directories(d / "h");
    // Every page taken: the lock's one line no longer fits.
    FILE* f = std::fopen((d / "filler").c_str(), "w");
    // Each 4 KiB block is flushed at once, so the loop ends when the disk refuses one and not
    // while data sits in a buffer. At 64 KiB, at most 16 blocks fit.
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    auto r = harness::WriteLocks::acquire({d / "h/.credentials.yaml"});
    std::string out = r.ok() ? "taken" : r.error().code + "|" + r.error().message;
    // An empty file can often still be created on a full disk, so this checks that a lock without
    // its content is removed.
    return out + "|" + (std::filesystem::exists(d / "h/.credentials.yaml.lock") ? "left" : "none");
  });
  if (!full) GTEST_SKIP() << "no tmpfs mount in this sandbox";
  EXPECT_EQ(*full, "WRITE_FAILED|磁盘空间不足，配置未写入，原件保留。请释放磁盘空间后重试。|none");

  auto read_only = ortavi_platform_testing::in_small_tmpfs(t / "ro", 64 * 1024, [](const std::filesystem::path& d) {
    std::filesystem::create_directories(d / "h");
    // The remount comes after the directory is made, so creating the lock is what meets the
    // read-only disk.
    if (::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("no remount");
    auto r = harness::WriteLocks::acquire({d / "h/.credentials.yaml"});
    return r.ok() ? std::string("taken") : r.error().code + "|" + r.error().message;
  });
  // The first small file system could be mounted, so a missing result here is a failure and no
  // reason to skip.
  ASSERT_TRUE(read_only);
  EXPECT_EQ(
      *read_only,
      "WRITE_FAILED|配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。");

  // With 0755 along the path another user can enter the directory but not create a file in it,
  // which leaves the missing write permission as the cause.
  std::filesystem::create_directories(t / "shut/h");
  ::chmod((t / "shut").c_str(), 0755);
  ::chmod((t / "shut/h").c_str(), 0755);
  ::chmod(t.path().c_str(), 0755);
  EXPECT_EQ(ortavi_platform_testing::as_nobody([&] {
              auto r = harness::WriteLocks::acquire({t / "shut/h/.credentials.yaml"});
              return r.ok() ? std::string("taken") : r.error().code + "|" + r.error().message;
            }),
            "WRITE_FAILED|没有写入配置目录的权限，配置未写入，原件保留。");
}

}  // namespace
