/*
 * Exercises the profile store and its file helpers against real temporary directories, with a fake
 * keychain standing in for the system one. Most tests follow one path: put a file or record in
 * place, run one operation, then compare the returned error code and message, the bytes on disk,
 * the file mode, the leftover temp files and the keychain items. Failures come from injected
 * faults, forked children that are killed or drop their privileges, and file systems that count or
 * disturb reads. The fault settings are shared by the whole process, so tests reset them before
 * arming and again right after the call under test.
 */
#include "ortavi_infrastructure/profile_store.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "ortavi_platform/aes.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/uuid.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ps = ortavi_infrastructure::profile_store;
namespace files = ortavi_platform::files;
namespace fault = ortavi_platform::fault;
namespace json = ortavi_platform::json;
using ortavi_platform_testing::FakeKeychain;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_file;

// POSIX leaves this declaration to the program. posix_spawn takes the environment as an argument,
// so the lock test passes it on from here.
extern char** environ;

namespace {

std::string slurp(const std::filesystem::path& p) { return TempDir::read(p); }

// lstat reports on a symlink itself, not on its target. The mask drops the file type bits and
// keeps the permission, set-id and sticky bits. A path that cannot be examined gives 0, which does
// not match the 0600 the tests expect.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks at one directory without descending; it must exist, or the iterator throws. Searching
// backwards from position 0 can match nowhere but at the start, so the test is "begins with the
// prefix".
int temp_files_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(ortavi_infrastructure::profile_store::kTempPrefix, 0) == 0) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// atomic_write

TEST(AtomicWrite, CreatesTheDirectoryChainAndAnOwnerOnlyFile) {
  TempDir t;
  // None of a, b and c exists yet, so the write has to create three levels before it can place its
  // temp file.
  auto target = t / "a/b/c/config.json";
  ASSERT_TRUE(ps::atomic_write(target, "{}\n").ok());
  EXPECT_EQ(slurp(target), "{}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(temp_files_in(target.parent_path()), 0);
}

TEST(AtomicWrite, ReplacesA0644FileAndASymlinkWithA0600File) {
  TempDir t;
  // The old file is set to 0644 explicitly, so that the 0600 seen afterwards shows a new file in
  // its place and not a mode taken over from the old one.
  auto target = write_file(t / "config.json", "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(ps::atomic_write(target, "new").ok());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // Renaming over a symlink replaces the link, not what it points to. Writing through the link
  // would have changed elsewhere.json instead.
  auto elsewhere = write_file(t / "elsewhere.json", "keep");
  std::filesystem::create_symlink(elsewhere, t / "link.json");
  ASSERT_TRUE(ps::atomic_write(t / "link.json", "replaced").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(t / "link.json"));
  EXPECT_EQ(slurp(t / "link.json"), "replaced");
  EXPECT_EQ(slurp(elsewhere), "keep");
}

TEST(AtomicWrite, PathAndDirectoryErrors) {
  TempDir t;
  // A relative path depends on the working directory, so it is refused with a code of its own, and
  // unlike a failed write.
  auto relative = ps::atomic_write("config.json", "x");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().code, "WRITE_PATH");
  EXPECT_EQ(relative.error().message, "配置路径无效。");
  // A regular file stands where a directory is needed, so "file/sub" cannot be created. This fails
  // for root too, which a permission-based obstacle would not.
  write_file(t / "file", "");
  auto dir = ps::atomic_write(t / "file/sub/config.json", "x");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, "WRITE_FAILED");
  EXPECT_EQ(dir.error().message, "无法创建配置目录。");
  EXPECT_TRUE(dir.error().retryable);
}

TEST(AtomicWrite, EveryFailureUpToTheRenameKeepsTheOriginal) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  // One injected failure: the hit-th passing of the named point fails. new_content tells whether
  // the target should hold the new bytes afterwards, which is so when the failure comes after the
  // rename.
  struct Case {
    const char* point;
    // Counted from 1 among the passings of this point alone, because fault::only narrows the
    // count. For files.sync, 1 is the flush of the temp file and 2 the flush of the directory.
    int hit;
    const char* code;
    const char* message;
    bool new_content;
  };
  const Case cases[] = {
      {"files.create_temp", 1, "WRITE_FAILED", "无法创建配置临时文件。", false},
      {"files.chmod", 1, "WRITE_FAILED", "无法设置配置文件权限。", false},
      {"files.write", 1, "WRITE_FAILED", "配置文件写入失败，原件保留。", false},
      {"files.sync", 1, "WRITE_FAILED", "配置文件写入失败，原件保留。", false},
      {"files.rename", 1, "WRITE_FAILED", "无法替换配置文件。请关闭占用文件的程序后重试。", false},
      // The directory flush comes after the rename: the new bytes are in place.
      {"files.sync", 2, "WRITE_SYNC_FAILED", "配置替换后同步失败，请重新检测。", true},
  };
  for (const Case& c : cases) {
    // The same point can appear twice in the table, so the trace shows the hit as well, for
    // example "files.sync #2".
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.hit));
    TempDir t;
    auto target = write_file(t / "config.json", "original bytes");
    // Settings left by an earlier case would shift the count. The second reset, straight after the
    // write, keeps the checks below free of injected errors.
    fault::reset();
    fault::only(c.point);
    fault::fail_at(static_cast<std::uint64_t>(c.hit), EIO);
    auto r = ps::atomic_write(target, "new bytes");
    fault::reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().retryable);
    // Whichever step failed, the target holds one whole version: the old one for the first five
    // cases and the new one for the last.
    EXPECT_EQ(slurp(target), c.new_content ? "new bytes" : "original bytes");
    // A failed write has to remove its own temp file, also when the failing step came after the
    // file was created.
    EXPECT_EQ(temp_files_in(t.path()), 0);
  }
}

// Failures the user can act on are named: a full disk, a read-only or
// protected file. Injected at each step that can meet them.
TEST(AtomicWrite, AFullDiskOrAProtectedFileIsNamed) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  const std::string full = "磁盘空间不足，配置未写入，原件保留。请释放磁盘空间后重试。";
  const std::string shut =
      "配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。";
  // Like the table above, with the errno to inject in place of the hit. The message is a reference
  // to one of the two strings above, which outlive the array.
  struct Case {
    const char* point;
    int error;
    const std::string& message;
  };
  // The same errno is tried at different steps, since a full disk can show up when the file is
  // created, written or flushed. EDQUOT is reported as a full disk, and EPERM on the rename, the
  // sign of an immutable file, as write protection.
  const Case cases[] = {
      {"files.create_temp", ENOSPC, full}, {"files.write", ENOSPC, full},      {"files.sync", EDQUOT, full},
      {"files.write", EDQUOT, full},       {"files.create_temp", EROFS, shut}, {"files.rename", EPERM, shut},
      {"files.rename", EROFS, shut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.error));
    TempDir t;
    auto target = write_file(t / "config.json", "original bytes");
    fault::reset();
    fault::only(c.point);
    fault::fail_at(1, c.error);
    auto r = ps::atomic_write(target, "new bytes");
    fault::reset();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "WRITE_FAILED");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().retryable);
    EXPECT_EQ(slurp(target), "original bytes");
    EXPECT_EQ(temp_files_in(t.path()), 0);
  }
}

// The same on a disk that really is full, and on a file set immutable.
TEST(AtomicWrite, ARealFullDiskAndARealImmutableFile) {
  TempDir t;
  // The callback packs message, file content and temp file count into one string, separated by
  // bars, so that the three results come back together. The result is empty when no small file
  // system could be mounted.
  auto got = ortavi_platform_testing::in_small_tmpfs(t / "small", 64 * 1024, [](const std::filesystem::path& d) {
    auto target = write_file(d / "config.json", "original bytes");
    // 256 KiB is four times what the 64 KiB file system can hold, so the write runs out of space
    // whatever the file system needs for itself.
    auto r = ps::atomic_write(target, std::string(256 * 1024, 'x'));
    return (r.ok() ? std::string("written") : r.error().message) + "|" + slurp(target) + "|" +
           std::to_string(temp_files_in(d));
  });
  if (got) {
    EXPECT_EQ(*got, "磁盘空间不足，配置未写入，原件保留。请释放磁盘空间后重试。|original bytes|0");
  }
  auto target = write_file(t / "config.json", "original bytes");
  // The immutable flag needs both privilege and a file system that supports it. A non-zero exit
  // status is taken to mean that this half of the test cannot run here.
  const std::string chattr = "chattr +i '" + target.string() + "' 2>/dev/null";
  if (std::system(chattr.c_str()) != 0) {
    // The test counts as skipped when neither half could run. If the tmpfs half ran, its check
    // stands and the test ends normally.
    if (!got) GTEST_SKIP() << "neither a tmpfs mount nor chattr here";
    return;
  }
  // The result is kept and the flag taken off before any assertion. A failed ASSERT returns at
  // once, and an immutable file left behind could not be deleted along with the temp directory.
  auto r = ps::atomic_write(target, "new bytes");
  (void)std::system(("chattr -i '" + target.string() + "'").c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "WRITE_FAILED");
  EXPECT_EQ(r.error().message,
            "配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。");
  EXPECT_EQ(slurp(target), "original bytes");
  EXPECT_EQ(temp_files_in(t.path()), 0);
}

// Version i of the crash test's file: a header naming i, then a body whose
// length depends on i, so that a mixture of two versions is always visible.
std::string version(int i) {
  // Version 1 has 1000 + 1 * 531 = 1531 letters 'b'. Version 98 has the same length, since 98 % 97
  // is 1, but 98 % 26 is 20, so its letter is 'u'. The longest body is 1000 + 96 * 531 = 51976
  // bytes.
  std::string body(1000 + static_cast<std::size_t>(i % 97) * 531, static_cast<char>('a' + i % 26));
  // The header of version 1 is "v1:1531:", so the number can be read back from the file and the
  // whole text built again from it.
  return "v" + std::to_string(i) + ":" + std::to_string(body.size()) + ":" + body + "\n";
}

// Takes the number between 'v' and the first colon, builds that version anew and compares every
// byte. A cut-off, padded or mixed file differs somewhere. A number that does not parse becomes 0,
// and the comparison with version 0 then fails.
bool is_complete_version(const std::string& s) {
  if (s.size() < 4 || s[0] != 'v') return false;
  std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  int i = std::atoi(s.substr(1, colon - 1).c_str());
  return s == version(i);
}

TEST(AtomicWrite, SurvivesSigkillAtRandomMoments) {
  TempDir t;
  auto target = t / "dir/config.json";
  // A complete version 0 is in place before the first kill, so the file can be read after each
  // round even if no child ever finished a write.
  ASSERT_TRUE(ps::atomic_write(target, version(0)).ok());
  // The fixed seed gives the same series of delays in each run. Where a kill lands within a write
  // still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  // The loop ends after 40 rounds or 20 seconds, whichever comes first, so a slow machine does
  // fewer rounds instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  int seen_versions = 0;
  int last_seen = 0;
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    // The child says when its first write of the round is done, so the kill
    // lands among its writes even when a loaded machine starts it late.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Each round numbers its versions from its own start, such as 200001 for round 2, so a
      // version found on disk tells which round wrote it. The last round starts at 3900001, well
      // within an int. The loop has no end of its own; the parent's kill stops it.
      for (int i = 1 + round * 100000;; ++i) {
        (void)ps::atomic_write(target, version(i));
        if (ready[1] >= 0) {
          (void)!::write(ready[1], "r", 1);
          ::close(ready[1]);
          // Marks the pipe end as closed, so that later writes in the loop do not signal again on
          // a descriptor that is no longer theirs.
          ready[1] = -1;
        }
      }
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so this read returns either the byte or end of file
    // if the child dies early. With that end open it could block for ever.
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped before the file is read, so it can no longer be writing while the
    // content is checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ++kills;
    std::string now = slurp(target);
    ASSERT_TRUE(is_complete_version(now)) << "after kill " << kills << ": a mixture of versions";
    ASSERT_EQ(mode_of(target), 0600u);
    // Drops the 'v', and atoi stops at the colon: "v100001:..." gives 100001.
    int v = std::atoi(now.substr(1).c_str());
    // Counts the rounds that left another version than the round before. If this stayed at 0, the
    // kills would have proved nothing about replacing the file.
    if (v != last_seen) ++seen_versions;
    last_seen = v;
  }
  // Fewer than the 40 planned rounds are accepted, since the time limit may end the loop first,
  // but too few kills would test little.
  EXPECT_GE(kills, 10);
  EXPECT_GE(seen_versions, 1);  // the child did replace the file between kills
}

TEST(AtomicWrite, KilledAtEachDurableStepLeavesOneWholeVersion) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  // One write passes create_temp, chmod, write, sync, rename, sync.
  for (int hit = 1; hit <= 6; ++hit) {
    SCOPED_TRACE(hit);
    TempDir t;
    auto target = write_file(t / "config.json", "old version");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fault::reset();
      // No point is selected here, so the count runs over all of them in order: hit 4 is the flush
      // of the temp file, hit 5 the rename and hit 6 the flush of the directory.
      fault::kill_at(static_cast<std::uint64_t>(hit));
      (void)ps::atomic_write(target, "new version");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that got through the write would leave with status 0. Death by signal shows that the
    // hit was reached, so the list of six steps still fits the code.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string now = slurp(target);
    EXPECT_TRUE(now == "old version" || now == "new version") << now;
    // A kill at hit 5 comes before the rename has happened, so the old version remains. At hit 6
    // the rename is done, and the new version must be there.
    EXPECT_EQ(now == "new version", hit == 6);
  }
}

// Permission checks do not apply to root: the child drops to nobody.
TEST(AtomicWrite, AnUnwritableDirectoryKeepsTheOriginal) {
  // The temp directory is opened to 0755 so that the child can walk through it after dropping its
  // privileges. Otherwise the refusal could come from this level and not from "locked".
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  auto dir = t / "locked";
  std::filesystem::create_directories(dir);
  // The file is written before its directory is closed to 0555, and is itself made writable for
  // all. What refuses the write is therefore the directory, where the temp file would have to be
  // created.
  auto target = write_file(dir / "config.json", "original");
  ::chmod(target.c_str(), 0666);
  ::chmod(dir.c_str(), 0555);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 3
    // tells a failed drop apart from a failed check, which is 1. A run that is not root is bound
    // by the permissions already and drops nothing.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto w = ps::atomic_write(target, "new");
    bool write_refused = !w.ok() && w.error().message == "无法创建配置临时文件。";
    FakeKeychain kc;
    // Taking the lock needs a lock file in the same directory, so it meets the same obstacle but
    // reports it with a message of its own.
    ps::ProfileStore store(dir, kc);
    auto l = store.lock();
    // The child then leaves through _exit, which runs no destructors and does not return into
    // gtest. The parent's objects and the remaining tests are untouched by it.
    bool lock_refused = !l.ok() && l.error().message == "无法锁定应用配置。";
    ::_exit(write_refused && lock_refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(target), "original");
  EXPECT_EQ(temp_files_in(dir), 0);
}

// ---------------------------------------------------------------------------
// read_bounded

TEST(ReadBounded, SixtyFourMebibytesAndOneByteMore) {
  // The limit is 64 * 1024 * 1024 = 67108864 bytes and belongs to the accepted range: exactly that
  // many are read, one more is refused.
  TempDir t;
  auto p = t / "big";
  {
    // ftruncate sets the length without writing data, so on common file systems the big file takes
    // almost no disk space.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::ftruncate(fd, 67108864), 0);
    ::close(fd);
  }
  auto r = ps::read_bounded(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 67108864u);
  // The same file grows by one byte, so size is the one thing that differs between the accepted
  // and the refused call.
  ASSERT_EQ(::truncate(p.c_str(), 67108865), 0);
  auto big = ps::read_bounded(p);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "BACKUP_INVALID");
  EXPECT_EQ(big.error().message, "配置文件类型或大小无效。");
}

// Lets a file grow between the size check and the end of the read. The other operations go to the
// real file system unchanged.
class Growing : public files::ForwardingFileSystem {
 public:
  std::filesystem::path path;
  bool grown = false;
  int read(int fd, char* buf, std::size_t cap, std::size_t* n) override {
    // The flag makes this happen once, on the first read. By then the reader has opened the file
    // and seen its small size, so a check of the size alone would not notice the growth.
    if (!grown) {
      grown = true;
      ::truncate(path.c_str(), 67108865);
    }
    return ForwardingFileSystem::read(fd, buf, cap, n);
  }
};

TEST(ReadBounded, RefusalsAndGrowthDuringTheRead) {
  TempDir t;
  auto missing = ps::read_bounded(t / "missing");
  EXPECT_EQ(missing.error().code, "PROFILE_STORE");
  EXPECT_EQ(missing.error().message, "无法读取配置文件。");
  // A directory can be opened for reading on Linux, so it has to be refused by its type.
  EXPECT_EQ(ps::read_bounded(t.path()).error().message, "配置文件类型或大小无效。");
  // A plain blocking open of a FIFO waits until somebody writes to it. The call has to refuse the
  // FIFO by its type without waiting, or the test would hang here.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ps::read_bounded(t / "fifo").error().code, "BACKUP_INVALID");

  Growing fs;
  fs.path = write_file(t / "record.json", "{}");
  // The file has two bytes when it is examined and 67108865 once reading starts. The message
  // differs from the one for a file that is too big from the start, which shows that the limit is
  // enforced during the read too.
  auto grown = ps::read_bounded(fs.path, fs);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message, "配置文件过大。");
}

// ---------------------------------------------------------------------------
// The store's lock

TEST(ProfileStoreLock, ASecondHandleIsRefusedAtOnce) {
  TempDir t;
  ps::ProfileStore store(t / "app/profiles");
  auto first = store.lock();
  ASSERT_TRUE(first.ok());
  // Locking creates the missing directories and an owner-only lock file next to the records.
  EXPECT_EQ(mode_of(t / "app/profiles/profiles.lock"), 0600u);
  // Both handles are in one process. Classic fcntl record locks belong to the process and would
  // grant the second request, so the lock has to belong to the open handle.
  auto second = store.lock();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "PROFILE_BUSY");
  EXPECT_EQ(second.error().message, "另一个窗口正在修改配置，请稍后重试。");
  EXPECT_TRUE(second.error().retryable);
  { auto moved = std::move(first).value(); }
  // The handle was moved into a scope that has ended, and that released the lock, although the
  // Result it came from still exists.
  EXPECT_TRUE(store.lock().ok());
}

TEST(ProfileStoreLock, AnotherProcessHoldsItUntilKilled) {
  TempDir t;
  ps::ProfileStore store(t / "profiles");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The outcome goes to the parent as one byte, so the parent does not ask for the lock before
    // the child holds it.
    auto held = store.lock();
    char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Keeps the handle alive until the kill. SIGKILL runs no destructor, so what frees the lock is
    // the kernel closing the dead process's descriptors.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto start = std::chrono::steady_clock::now();
  auto busy = store.lock();
  // A held lock must be reported at once. A call that waited for the holder would block here,
  // since the child does not let go by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "PROFILE_BUSY");

  ::kill(pid, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure that it is gone and its descriptors are closed before the
  // lock is asked for again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(store.lock().ok());
}

TEST(ProfileStoreLock, ALaunchedProgramDoesNotInheritIt) {
  TempDir t;
  ps::ProfileStore store(t / "profiles");
  pid_t child = 0;
  {
    auto held = store.lock();
    ASSERT_TRUE(held.ok());
    char arg0[] = "sleep";
    // Thirty seconds is far longer than the rest of the test needs, so the program is still
    // running when the lock is asked for again.
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    // No file actions and no attributes are passed, so each descriptor that is not marked
    // close-on-exec would go on into the new program.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  // Had the descriptor leaked into "sleep", the lock would still be held.
  auto again = store.lock();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  EXPECT_TRUE(again.ok());
}

// ---------------------------------------------------------------------------
// Records

struct Env {
  // Members are built in this order and destroyed in reverse. The store uses the directory and the
  // keychain, so it has to come after both.
  TempDir t;
  FakeKeychain keychain;
  ps::ProfileStore store{t / "profiles", keychain};
  std::filesystem::path file(const char* name = "codex") { return store.path(name); }
};

// A text of nullopt is kept apart from an empty text; in the record it becomes null, as the
// auth.json entry in kGolden shows.
ps::RawFile raw(const char* path, std::optional<std::string> text, const char* stamp) {
  return ps::RawFile{path, std::move(text), stamp};
}

// Builds one entry in the stored form, with the members in the order path, before, after. That
// order is kept in the written text, whereas the members inside a before or after value come out
// sorted by name.
json::Record change(const std::vector<std::string>& path, const json::Value& before, const json::Value& after) {
  json::Record c = json::Record::object();
  c["path"] = path;
  c["before"] = json::to_record(before);
  c["after"] = json::to_record(after);
  return c;
}

// A record with nested data in its optional parts, to be compared with kGolden. Its values are
// chosen so that null, text, whole and fractional numbers, and non-ASCII text each occur at least
// once.
ps::Stored full_record() {
  ps::Stored s;
  s.generation = 7;
  s.key = "sk-site-key-0123456789";
  s.model = "gpt-6-astra";
  s.site_note = "site note";
  s.original_note = "原始";
  s.original = std::vector<ps::RawFile>{raw("/home/u/.codex/config.toml", "model = \"o\"\n", "s1"),
                                        raw("/home/u/.codex/auth.json", std::nullopt, "s2")};
  ps::AppliedFile applied;
  applied.before = raw("/home/u/.codex/config.toml", "model = \"o\"\n", "s1");
  applied.after = raw("/home/u/.codex/config.toml", "model = \"gpt-6-astra\"\n", "s3");
  applied.format = "toml";
  applied.changes.push_back(change({"model"}, "o", "gpt-6-astra"));
  applied.changes.push_back(change({"model_providers", "corva"}, nullptr, {{"name", "Corvana"}, {"base_url", "x"}}));
  s.applied = std::vector<ps::AppliedFile>{applied};
  ps::Pending pending;
  pending.before = {raw("/p", "a", "s4")};
  pending.after = {raw("/p", "b", "s5")};
  // Members not set here stay at their defaults, and the golden text shows these defaults written
  // out in full inside the commit.
  ps::Stored commit;
  commit.generation = 8;
  commit.key = s.key;  // same key: one keychain item
  pending.commit = commit;
  json::Record journal = json::Record::object();
  journal["home"] = "/home/u/.codex";
  journal["changes"] = json::Record::array();
  journal["managed_threads"] = 0;
  pending.sessions = journal;
  s.pending = pending;
  s.has_saved_draft = true;
  // The names are given in the wrong order on purpose, zeta before alpha and b before a. The
  // golden text has them sorted, and 1 and 1.5 keep their different number forms.
  s.advanced = json::Value{{"zeta", 1}, {"alpha", {{"b", 1.5}, {"a", nullptr}}}};
  s.codex_catalog = "{\"models\":[]}";
  ps::RetiredDesktopTargets retired;
  retired.original = {raw("/old", std::nullopt, "s6")};
  s.retired_desktop_targets = {retired};
  return s;
}

// The exact text of full_record on disk, with its indentation and closing newline. The keychain
// account is new in each run, so the test puts <REF> in its place. It appears twice, since the
// commit has the same key as the record.
constexpr const char* kGolden = R"({
  "generation": 7,
  "key_ref": "<REF>",
  "model": "gpt-6-astra",
  "site_note": "site note",
  "original_note": "原始",
  "original": [
    {
      "path": "/home/u/.codex/config.toml",
      "text": "model = \"o\"\n",
      "stamp": "s1"
    },
    {
      "path": "/home/u/.codex/auth.json",
      "text": null,
      "stamp": "s2"
    }
  ],
  "applied": [
    {
      "before": {
        "path": "/home/u/.codex/config.toml",
        "text": "model = \"o\"\n",
        "stamp": "s1"
      },
      "after": {
        "path": "/home/u/.codex/config.toml",
        "text": "model = \"gpt-6-astra\"\n",
        "stamp": "s3"
      },
      "format": "toml",
      "changes": [
        {
          "path": [
            "model"
          ],
          "before": "o",
          "after": "gpt-6-astra"
        },
        {
          "path": [
            "model_providers",
            "corva"
          ],
          "before": null,
          "after": {
            "base_url": "x",
            "name": "Corvana"
          }
        }
      ]
    }
  ],
  "pending": {
    "before": [
      {
        "path": "/p",
        "text": "a",
        "stamp": "s4"
      }
    ],
    "after": [
      {
        "path": "/p",
        "text": "b",
        "stamp": "s5"
      }
    ],
    "commit": {
      "generation": 8,
      "key_ref": "<REF>",
      "model": "gpt-6-astra",
      "site_note": "",
      "original_note": "",
      "original": null,
      "applied": null,
      "pending": null,
      "has_saved_draft": null,
      "advanced": {},
      "codex_catalog": null,
      "retired_desktop_targets": []
    },
    "sessions": {
      "home": "/home/u/.codex",
      "changes": [],
      "managed_threads": 0
    }
  },
  "has_saved_draft": true,
  "advanced": {
    "alpha": {
      "a": null,
      "b": 1.5
    },
    "zeta": 1
  },
  "codex_catalog": "{\"models\":[]}",
  "retired_desktop_targets": [
    {
      "original": [
        {
          "path": "/old",
          "text": null,
          "stamp": "s6"
        }
      ],
      "applied": null
    }
  ]
}
)";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as it would then match at each
  // step without end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string only_ref(Env& env, const ps::Stored&) {
  // The one account the keychain holds under the profiles service.
  std::string text = slurp(env.file());
  // The searched text includes the opening quote and is 12 characters long; the 36 after it are
  // the length of a UUID in text form. A record without a key has null there, with no quote, and
  // gives an empty string.
  std::size_t at = text.find("\"key_ref\": \"");
  if (at == std::string::npos) return {};
  return text.substr(at + 12, 36);
}

TEST(ProfileRecords, FullRecordGoldenTextAndRoundTrip) {
  Env env;
  ps::Stored s = full_record();
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string ref = only_ref(env, s);
  ASSERT_EQ(ref.size(), 36u);
  EXPECT_EQ(replace_all(slurp(env.file()), ref, "<REF>"), kGolden);
  EXPECT_EQ(env.keychain.size(), 1u);  // the record and its commit share the item
  EXPECT_EQ(mode_of(env.file()), 0600u);

  auto back = env.store.read("codex");
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, s);
  // The file holds references, not keys, so this shows that the commit's key was looked up as well
  // as the record's own.
  EXPECT_EQ((*back)->pending->commit->key, s.key);
  // Written again unchanged: the same text and the same single item.
  ASSERT_TRUE(env.store.write("codex", **back).ok());
  EXPECT_EQ(replace_all(slurp(env.file()), ref, "<REF>"), kGolden);
  EXPECT_EQ(env.keychain.size(), 1u);
  // Two writes caused one keychain write. A key that already has its item keeps it, which is why
  // the golden text fits the same reference twice.
  EXPECT_EQ(env.keychain.sets(), 1);
}

TEST(ProfileRecords, EmptyObjectReadsDefaultsAndWritesAllTwelveMembers) {
  Env env;
  write_file(env.file(), "{}");
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // Each member missing from the file takes the value that a freshly built Stored has.
  EXPECT_EQ(**r, ps::Stored());
  EXPECT_EQ((*r)->model, "gpt-6-astra");
  ASSERT_TRUE(env.store.write("codex", **r).ok());
  // All twelve members are written even at their defaults. The two lists of earlier entries are
  // left out, because they appear in the text when they have content.
  EXPECT_EQ(slurp(env.file()), R"({
  "generation": 0,
  "key_ref": null,
  "model": "gpt-6-astra",
  "site_note": "",
  "original_note": "",
  "original": null,
  "applied": null,
  "pending": null,
  "has_saved_draft": null,
  "advanced": {},
  "codex_catalog": null,
  "retired_desktop_targets": []
}
)");
  EXPECT_EQ(env.keychain.size(), 0u);
}

TEST(ProfileRecords, MissingFileIsNoRecord) {
  Env env;
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  // A missing file is a success without a value, so callers can tell "no record yet" from a record
  // that cannot be read.
  EXPECT_FALSE(r->has_value());
}

TEST(ProfileRecords, ARecordFilePastSixtyFourMebibytesIsRefusedUnread) {
  Env env;
  write_file(env.file(), "{}");
  // Lengthens the two-byte file to one byte past 64 MiB without writing data. The refusal is the
  // one for a wrong type or size, not the one for broken JSON.
  ASSERT_EQ(::truncate(env.file().c_str(), 67108865), 0);
  auto r = env.store.read("codex");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "BACKUP_INVALID");
  EXPECT_EQ(r.error().message, "配置文件类型或大小无效。");
}

TEST(ProfileRecords, ExtraMembersAreIgnoredAndDropped) {
  Env env;
  write_file(env.file(), R"({"generation": 3, "future": {"x": 1}})");
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->generation, 3u);
  ASSERT_TRUE(env.store.write("codex", **r).ok());
  // Reading keeps the members it knows, so one it does not know is lost with the next write.
  EXPECT_EQ(slurp(env.file()).find("future"), std::string::npos);
}

// The entries of the last switch back and of earlier activations: written
// only when there are some, so records from before read alike.
TEST(ProfileRecords, EarlierActivationsRoundTripAndRecordsWithoutThemRead) {
  Env env;
  ps::Stored s = full_record();
  s.pending.reset();
  // The applied entries move to `reverted`, and `applied` is cleared, which leaves the record as
  // after a switch back.
  s.reverted = s.applied;
  s.applied.reset();
  ps::AppliedFile older = s.reverted->front();
  older.after = raw("/home/u/.codex/config.toml", "model = \"gpt-5\"\n", "s7");
  older.changes = {change({"model"}, "o", "gpt-5")};
  // A list of lists: each inner list holds the files of one activation. The two here differ in
  // their content, so a mix-up of their order would be noticed.
  s.earlier = {{older}, *s.reverted};
  ASSERT_TRUE(env.store.write("codex", s).ok());
  const std::string text = slurp(env.file());
  EXPECT_NE(text.find("\"reverted\": ["), std::string::npos);
  // The line break and four spaces before the second bracket show the inner list as an array of
  // its own, not merged into the outer one.
  EXPECT_NE(text.find("\"earlier_applied\": [\n    [\n"), std::string::npos) << text;
  auto back = env.store.read("codex");
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(**back, s);

  // As an earlier version wrote it: `reverted` alone, or neither.
  for (const char* member : {"earlier_applied", "reverted"}) {
    // The passes build on each other. The first drops `earlier` and still has `reverted`; the
    // second drops `reverted` too, so that neither is in the file.
    s.earlier.clear();
    if (std::string(member) == "reverted") s.reverted.reset();
    ASSERT_TRUE(env.store.write("codex", s).ok());
    EXPECT_EQ(slurp(env.file()).find(std::string("\"") + member + "\""), std::string::npos);
    auto r = env.store.read("codex");
    ASSERT_TRUE(r.ok()) << member;
    EXPECT_EQ(**r, s) << member;
  }
  // The outer value and each of its elements must be arrays: an object outside, an object inside
  // and a null inside are all refused.
  for (const char* bad :
       {R"({"earlier_applied": {}})", R"({"earlier_applied": [{}]})", R"({"earlier_applied": [null]})"}) {
    write_file(env.file(), bad);
    auto r = env.store.read("codex");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "BACKUP_INVALID") << bad;
  }
}

TEST(ProfileRecords, TheStrictReaderRefuses) {
  // A valid file entry for the longer cases, so that each of them breaks the rules in one place
  // and cannot be refused for another reason.
  const char* raw_ok = R"({"path": "/a", "text": null, "stamp": "s"})";
  // Covers repeated and missing members, text after the record, a root that is no object, and
  // values of the wrong kind. A generation of 1.0 is refused although it is a whole number. The
  // bytes C3 28 are not UTF-8, as C3 must be followed by a byte from 80 to BF. An empty file is
  // refused too, unlike a missing one.
  const std::string cases[] = {
      R"({"generation": 1, "generation": 2})",
      R"({"original": [{"path": "/a", "text": "x"}]})",
      std::string(R"({"applied": [{"before": )") + raw_ok + R"(, "after": )" + raw_ok + R"(, "changes": []}]})",
      R"({} trailing)",
      R"({}{})",
      R"([])",
      R"({"generation": -1})",
      R"({"generation": 1.0})",
      R"({"model": null})",
      R"({"key_ref": 5})",
      R"({"advanced": []})",
      R"({"has_saved_draft": "yes"})",
      std::string(R"({"applied": [{"before": )") + raw_ok + R"(, "after": )" + raw_ok +
          R"(, "format": "json", "changes": [{"before": 1}]}]})",
      std::string(R"({"applied": [{"before": )") + raw_ok + R"(, "after": )" + raw_ok +
          R"(, "format": "json", "changes": [[["a"], 1]]}]})",
      std::string(R"({"applied": [{"before": )") + raw_ok + R"(, "after": )" + raw_ok +
          R"(, "format": "json", "changes": [{"path": [1]}]}]})",
      R"({"pending": {"before": [], "after": []}})",
      R"({"pending": {"before": [], "after": [], "commit": {}, "sessions": 3}})",
      R"({"retired_desktop_targets": [{"applied": null}]})",
      "{\"site_note\": \"\xC3\x28\"}",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Env env;
    write_file(env.file(), text);
    auto r = env.store.read("codex");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "BACKUP_INVALID");
    EXPECT_EQ(r.error().message, "本地配置 JSON 格式无效，请检查文件；未覆盖备份。");
    EXPECT_EQ(slurp(env.file()), text);  // untouched
  }
}

TEST(ProfileRecords, ChangeFormsReadBackInTheStoredForm) {
  Env env;
  const char* raw_ok = R"({"path": "/a", "text": null, "stamp": "s"})";
  write_file(env.file(), std::string(R"({"applied": [{"before": )") + raw_ok + R"(, "after": )" + raw_ok +
                             R"(, "format": "json", "changes": [)" +
                             R"([["env", "X"], null, {"b": 1, "a": 2}], {"after": 1, "path": ["m"], "x": 0}]}]})");
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& changes = (*r)->applied->at(0).changes;
  ASSERT_EQ(changes.size(), 2u);
  // A change may also be stored as an array of path, before and after. It is turned into an object
  // when read, and the members of its value are sorted.
  EXPECT_EQ(json::write(changes[0]), R"({"path":["env","X"],"before":null,"after":{"a":2,"b":1}})");
  // The missing `before` becomes null, the unknown `x` is dropped, and the members are put into
  // the stored order.
  EXPECT_EQ(json::write(changes[1]), R"({"path":["m"],"before":null,"after":1})");
}

TEST(ProfileRecords, APathThatIsNotUtf8CannotBeWritten) {
  Env env;
  ps::Stored s;
  s.key = "sk-before";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string before = slurp(env.file());
  ps::Stored bad;
  // A different key makes the write add a keychain item before the text turns out to be
  // unwritable, so there is something to take back.
  bad.key = "sk-other";
  // The byte FF cannot occur in UTF-8, and JSON text has to be UTF-8, so this path has no stored
  // form.
  bad.original = std::vector<ps::RawFile>{raw("/bad\xFFpath", "x", "s")};
  auto r = env.store.write("codex", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "PROFILE_STORE");
  EXPECT_EQ(r.error().message, "无法保存配置数据。");
  EXPECT_EQ(slurp(env.file()), before);
  EXPECT_EQ(env.keychain.size(), 1u);  // the item added for "sk-other" is gone again
}

TEST(ProfileRecords, SerialisedSizeLimit) {
  Env env;
  ps::Stored s;
  s.codex_catalog = "";
  std::string base;
  // Measures the record with an empty catalog string and no key reference. The quotes are counted
  // already, so each letter added later lengthens the text by exactly one byte.
  ASSERT_TRUE(ps::serialize(s, {std::nullopt}, &base));
  // The file is base + fill + 1 bytes long, where the 1 is the newline at the end. That makes
  // 67108864, the largest size a read accepts.
  std::size_t fill = 67108863 - base.size();
  s.codex_catalog = std::string(fill, 'c');
  ASSERT_TRUE(env.store.write_json("claude_code", s).ok());
  EXPECT_EQ(std::filesystem::file_size(env.store.path("claude_code")), 67108864u);

  // A small valid record is put in place first, so that the refused write has something it could
  // have damaged.
  ASSERT_TRUE(env.store.write_json("codex", ps::Stored()).ok());
  std::string original = slurp(env.file());
  // One more letter makes 67108865 bytes. Such a file could be written but not read again, so the
  // write refuses it.
  s.codex_catalog->push_back('c');
  auto r = env.store.write_json("codex", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "PROFILE_STORE");
  EXPECT_EQ(r.error().message, "配置备份过大，原件已保留。");
  EXPECT_EQ(slurp(env.file()), original);
}

// A record that is there but cannot be read may hold the only copy of the
// user's original files: neither write path replaces it, and the keychain
// item it names stays.
TEST(ProfileRecords, AnExistingRecordThatCannotBeReadIsNeverReplaced) {
  // One damaged record and the error expected for it. An empty text stands for the oversized file,
  // which is made by resizing.
  struct Case {
    const char* name;
    std::string text;  // with @REF@ standing for a stored item's account
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not JSON", R"({"key_ref": "@REF@", "original": [)", "BACKUP_INVALID",
       "本地配置 JSON 格式无效，请检查文件；未覆盖备份。"},
      {"a member of the wrong kind", R"({"key_ref": "@REF@", "model": 5})", "BACKUP_INVALID",
       "本地配置 JSON 格式无效，请检查文件；未覆盖备份。"},
      {"a repeated member", R"({"key_ref": "@REF@", "key_ref": null})", "BACKUP_INVALID",
       "本地配置 JSON 格式无效，请检查文件；未覆盖备份。"},
      {"past 64 MiB", "", "BACKUP_INVALID", "配置文件类型或大小无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // The item that the damaged records name. A writer that ignored the read error might take it
    // for unused and delete it with the old record.
    ASSERT_TRUE(env.keychain.set(ps::kKeyService, "0b7e3c52-9d1a-4c4e-8f60-2a3b4c5d6e7f", "sk-orig").ok());
    std::string text = replace_all(c.text, "@REF@", "0b7e3c52-9d1a-4c4e-8f60-2a3b4c5d6e7f");
    write_file(env.file(), text);
    // Extends the empty file to one byte past the limit without writing that much data.
    if (text.empty()) std::filesystem::resize_file(env.file(), ps::kOwnFileLimit + 1);
    ps::Stored s;
    s.key = "sk-new";
    // Pass 0 goes through write_json and pass 1 through write, on the same file, so the second
    // pass also shows that the first left it alone.
    for (int via_write = 0; via_write < 2; ++via_write) {
      auto w = via_write ? env.store.write("codex", s) : env.store.write_json("codex", s);
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().code, c.code);
      EXPECT_EQ(w.error().message, c.message);
      // The same refusal a read gives.
      auto r = env.store.read("codex");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), w.error());
    }
    // The oversized file is not read back here; the size check after this covers it.
    if (!text.empty()) {
      EXPECT_EQ(slurp(env.file()), text);
    }
    EXPECT_EQ(std::filesystem::file_size(env.file()), text.empty() ? ps::kOwnFileLimit + 1 : text.size());
    // The new key "sk-new" must not leave an item behind either, so the item set up above is still
    // the one in the keychain.
    EXPECT_EQ(env.keychain.size(), 1u);
    EXPECT_TRUE(env.keychain.contains(ps::kKeyService, "0b7e3c52-9d1a-4c4e-8f60-2a3b4c5d6e7f"));
    EXPECT_EQ(temp_files_in(env.file().parent_path()), 0);
  }
}

// Permission checks do not apply to root: the child drops to nobody, in a
// directory it may write, over a record it may not read.
TEST(ProfileRecords, AnUnreadableRecordIsNotReplacedByAWriter) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  auto dir = t / "profiles";
  std::filesystem::create_directories(dir);
  // The record is valid JSON, so a refusal cannot come from its content. Its mode is set to 0200
  // below, which lets nobody but a privileged process read it.
  auto record = write_file(dir / "codex.json", R"({"generation": 4})");
  // The directory is given to the user the child becomes. Creating and renaming files there would
  // succeed, so a blind replacement of the record would go through.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(record.c_str(), 0200);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    FakeKeychain kc;
    ps::ProfileStore store(dir, kc);
    ps::Stored s;
    s.key = "sk-new";
    auto w = store.write_json("codex", s);
    // An empty keychain is part of the condition: the refused write must not leave the item for
    // "sk-new" behind.
    bool refused =
        !w.ok() && w.error().code == "PROFILE_STORE" && w.error().message == "无法读取配置文件。" && kc.size() == 0;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(record), R"({"generation": 4})");
  EXPECT_EQ(temp_files_in(dir), 0);
}

// ---------------------------------------------------------------------------
// Keys

std::string key_ref_in(const std::string& text) {
  // The same search as in only_ref, for a text already in memory. A null reference gives an empty
  // string, so callers check for the length of 36 before they rely on it.
  std::size_t at = text.find("\"key_ref\": \"");
  return at == std::string::npos ? "" : text.substr(at + 12, 36);
}

TEST(ProfileKeys, EarlierFormKeyMovesIntoTheKeychain) {
  Env env;
  // The earlier form has the key itself in the file, under "key" and not "key_ref".
  write_file(env.file(), R"({"generation": 2, "key": "sk-legacy-key"})");
  // This read also writes: it puts the key into the keychain and replaces the file with one that
  // holds the reference.
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->key, "sk-legacy-key");
  std::string text = slurp(env.file());
  EXPECT_EQ(text.find("sk-legacy-key"), std::string::npos);
  std::string ref = key_ref_in(text);
  ASSERT_EQ(ref.size(), 36u);
  auto item = env.keychain.get(ps::kKeyService, ref);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->view(), "sk-legacy-key");
}

TEST(ProfileKeys, EarlierFormStillReadsWhenTheKeychainRefusesTheWriteBack) {
  Env env;
  std::string legacy = R"({"key": "sk-legacy-key"})";
  write_file(env.file(), legacy);
  // With the keychain refusing new items, the key has no other place to go. The read still
  // succeeds and leaves the file as it was, since removing the key from it would lose the key.
  env.keychain.fail(FakeKeychain::Op::set);
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->key, "sk-legacy-key");
  EXPECT_EQ(slurp(env.file()), legacy);
}

TEST(ProfileKeys, SameKeyKeepsItsItemOtherKeyReplacesItEmptyKeyDropsIt) {
  Env env;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string first = key_ref_in(slurp(env.file()));
  // A changed generation gives the second write different content while the key stays the same.
  s.generation = 1;
  ASSERT_TRUE(env.store.write("codex", s).ok());
  EXPECT_EQ(key_ref_in(slurp(env.file())), first);
  EXPECT_EQ(env.keychain.sets(), 1);

  s.key = "sk-two";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string second = key_ref_in(slurp(env.file()));
  // A changed key gets a new item under a new reference. The old item is not overwritten, so until
  // the file is replaced the old record still finds its key.
  EXPECT_NE(second, first);
  EXPECT_FALSE(env.keychain.contains(ps::kKeyService, first));
  EXPECT_TRUE(env.keychain.contains(ps::kKeyService, second));

  s.key.clear();
  ASSERT_TRUE(env.store.write("codex", s).ok());
  EXPECT_NE(slurp(env.file()).find("\"key_ref\": null"), std::string::npos);
  // With the key cleared, the record names no item, and the one it named before is removed.
  EXPECT_EQ(env.keychain.size(), 0u);
}

// Counts the reads of one file.
class ReadCounting : public files::ForwardingFileSystem {
 public:
  explicit ReadCounting(std::filesystem::path watched) : watched_(std::move(watched)) {}
  // The count goes up before the call is passed on, so an open that fails counts too. Looking up a
  // file's size or times does not count, which lets the tests tell a check of the file from a read
  // of it.
  int open_read(const files::Path& p, files::Fd* out) override {
    if (p == watched_) ++reads;
    return ForwardingFileSystem::open_read(p, out);
  }
  // The other way to open a file for reading is counted the same, so the result does not depend on
  // which of the two the store uses.
  int open_read_nofollow(const files::Path& p, files::Fd* out) override {
    if (p == watched_) ++reads;
    return ForwardingFileSystem::open_read_nofollow(p, out);
  }
  const std::filesystem::path& watched() const { return watched_; }
  int reads = 0;

 private:
  std::filesystem::path watched_;
};

// A store over a real directory, counting the reads of one agent's record.
struct CountedStore {
  // The store gets the counting file system by reference, so the test can read the count while the
  // store uses it.
  explicit CountedStore(const std::string& agent)
      : counting(t / "profiles" / (agent + ".json")), store(t / "profiles", keychain, counting) {}
  // Another program puts a new file in the record's place.
  void replace_by_hand(const std::string& text) {
    // The new file is made beside the record and renamed over it. The record thus becomes a
    // different file in one step, as other programs that save by renaming do it.
    const std::filesystem::path tmp = t / "profiles" / "other.tmp";
    write_file(tmp, text);
    std::filesystem::rename(tmp, counting.watched());
  }

  // The order matters: the constructor builds counting and store from the directory and the
  // keychain, and C++ follows the order of declaration here, not that of the initialiser list.
  TempDir t;
  FakeKeychain keychain;
  ReadCounting counting;
  ps::ProfileStore store;
};

// A write after the store's own read or write of the same file takes the
// key references it knows; a file another program replaced since is read
// again, and the items it named go as before.
TEST(ProfileKeys, AKnownRecordIsNotReadAgainBeforeAWrite) {
  CountedStore c("codex");
  // Names the members of c without copying them, so calls through these names and through c reach
  // the same objects.
  auto& [t, keychain, counting, store] = c;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(store.write_json("codex", s).ok());
  const std::string first = key_ref_in(slurp(store.path("codex")));
  // The baseline is taken after the first write, so what that write may have read does not matter.
  const int after_first = counting.reads;
  for (int i = 1; i <= 3; ++i) {
    s.generation = static_cast<std::uint64_t>(i);
    ASSERT_TRUE(store.write_json("codex", s).ok());
  }
  // Three writes followed without a read. The store recognised the file as the one it had written
  // and knew which item it names.
  EXPECT_EQ(counting.reads, after_first);
  EXPECT_EQ(key_ref_in(slurp(store.path("codex"))), first);
  EXPECT_EQ(keychain.sets(), 1);
  ASSERT_TRUE(store.read("codex").ok());
  // A second baseline, because the check now concerns a record known from a read and not from a
  // write.
  const int after_read = counting.reads;
  s.generation = 9;
  ASSERT_TRUE(store.write_json("codex", s).ok());
  EXPECT_EQ(counting.reads, after_read);

  // Replaced by another program, naming an item of its own.
  const std::string theirs = "0b7e3c52-9d1a-4c4e-8f60-2a3b4c5d6e7f";
  ASSERT_TRUE(keychain.set(ps::kKeyService, theirs, "sk-theirs").ok());
  c.replace_by_hand("{\"generation\": 20, \"key_ref\": \"" + theirs + "\"}");
  s.key = "sk-two";
  ASSERT_TRUE(store.write_json("codex", s).ok());
  // One read, to find out which item the other program's file names. Without it that item would
  // stay in the keychain with no record naming it.
  EXPECT_EQ(counting.reads, after_read + 1);
  EXPECT_FALSE(keychain.contains(ps::kKeyService, theirs));
  const std::string now = key_ref_in(slurp(store.path("codex")));
  EXPECT_TRUE(keychain.contains(ps::kKeyService, now));
  EXPECT_NE(now, theirs);

  // Removed and written anew: nothing known of the earlier file.
  ASSERT_TRUE(store.remove("codex").ok());
  // Removing a record takes its keychain item along.
  EXPECT_FALSE(keychain.contains(ps::kKeyService, now));
}

// The original files' paths come without the keychain, and from what the
// store last read or wrote while the file is still that one; a file
// replaced since, removed or unreadable is read (or refused) again.
TEST(ProfileKeys, OriginalPathsAskNoKeychainAndReadOnlyAChangedFile) {
  CountedStore c("claude_desktop");
  auto& [t, keychain, counting, store] = c;
  // Captures c and not store, because before C++20 a lambda cannot capture a name from a
  // structured binding.
  auto paths = [&c] { return c.store.original_paths("claude_desktop"); };
  ASSERT_TRUE(paths().ok());
  EXPECT_FALSE(paths()->has_value());

  ps::Stored s;
  s.key = "sk-one";
  s.original = std::vector<ps::RawFile>{raw("/a/one.json", "1", "s1"), raw("/b/two.json", std::nullopt, "absent")};
  ASSERT_TRUE(store.write_json("claude_desktop", s).ok());
  // Both counters are noted after the write, which may use the keychain and the file as it needs.
  const int gets = keychain.gets();
  const int reads = counting.reads;
  for (int i = 0; i < 3; ++i) {
    auto got = paths();
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    // The list has each path in its stored order, including that of a file whose text is null.
    EXPECT_EQ(**got, (ps::ProfileStore::Paths{"/a/one.json", "/b/two.json"}));
  }
  EXPECT_EQ(counting.reads, reads);
  EXPECT_EQ(keychain.gets(), gets);

  // Replaced by hand: read again, still without the keychain.
  c.replace_by_hand(R"({"original": [{"path": "/c/three.json", "text": null, "stamp": "absent"}]})");
  auto got = paths();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value(), (ps::ProfileStore::Paths{"/c/three.json"}));
  // One read for the replaced file. The keychain count stays put, as the paths can be had without
  // the key.
  EXPECT_EQ(counting.reads, reads + 1);
  EXPECT_EQ(keychain.gets(), gets);

  // `original` has the wrong kind. The error has to be the one a full read gives, not an empty
  // list, which would look like a record without originals.
  write_file(store.path("claude_desktop"), "{\"original\": 5}");
  auto bad = paths();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, store.read("claude_desktop").error().code);

  write_file(store.path("claude_desktop"), "{}");
  ASSERT_TRUE(paths().ok());
  // A record without originals gives the same answer as a missing record: success with no list.
  EXPECT_FALSE(paths()->has_value());
  std::filesystem::remove(store.path("claude_desktop"));
  ASSERT_TRUE(paths().ok());
  EXPECT_FALSE(paths()->has_value());
}

// A record read before is not parsed again while its file is that one, but
// its key still comes from the keychain each time; a file written or
// replaced since is read again.
TEST(ProfileKeys, AnUnchangedRecordIsNotParsedAgainItsKeyIsLookedUpAgain) {
  CountedStore c("codex");
  auto& [t, keychain, counting, store] = c;
  ps::Stored s;
  s.key = "sk-one";
  s.model = "gpt-6-astra";
  ASSERT_TRUE(store.write_json("codex", s).ok());
  // This first read parses the file. The counters are noted after it, so the loop measures
  // repeated reads alone.
  auto first = store.read("codex");
  ASSERT_TRUE(first.ok() && first->has_value());
  const int reads = counting.reads;
  const int gets = keychain.gets();
  for (int i = 1; i <= 3; ++i) {
    auto again = store.read("codex");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(**again, **first);
    // One keychain lookup for each read. The key is not remembered with the record, so a change in
    // the keychain shows at once.
    EXPECT_EQ(keychain.gets(), gets + i);
  }
  EXPECT_EQ(counting.reads, reads);

  // The item deleted by hand: the same record, no key.
  const std::string ref = key_ref_in(slurp(store.path("codex")));
  ASSERT_TRUE(keychain.remove(ps::kKeyService, ref).ok());
  auto keyless = store.read("codex");
  ASSERT_TRUE(keyless.ok() && keyless->has_value());
  // A missing item is an empty key, not an error, and it is noticed although the file has not
  // changed.
  EXPECT_EQ((*keyless)->key, "");
  EXPECT_EQ(counting.reads, reads);

  // Written by the store, then replaced by hand: each read again.
  s.model = "gpt-6-other";
  ASSERT_TRUE(store.write_json("codex", s).ok());
  auto written = store.read("codex");
  ASSERT_TRUE(written.ok() && written->has_value());
  EXPECT_EQ((*written)->model, "gpt-6-other");
  // After write_json the next read parses the file once. This differs from a record put in place
  // by stage_json and place, which is tested below.
  EXPECT_EQ(counting.reads, reads + 1);
  c.replace_by_hand(R"({"model": "by-hand"})");
  auto by_hand = store.read("codex");
  ASSERT_TRUE(by_hand.ok() && by_hand->has_value());
  EXPECT_EQ((*by_hand)->model, "by-hand");
  EXPECT_EQ(counting.reads, reads + 2);
  // Edited in place to another size: read again.
  write_file(store.path("codex"), R"({"model": "edited in place"})");
  // The new text differs in length from the earlier one, which is enough for the file to count as
  // changed.
  auto edited = store.read("codex");
  ASSERT_TRUE(edited.ok() && edited->has_value());
  EXPECT_EQ((*edited)->model, "edited in place");
  std::filesystem::remove(store.path("codex"));
  auto gone = store.read("codex");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// A record placed after staging is read as it was staged, without parsing
// the file again; the same as another store reads it from the file. One
// staged and dropped leaves the earlier file known as before.
TEST(ProfileKeys, APlacedRecordIsReadWithoutParsingItsFileAgain) {
  CountedStore c("codex");
  auto& [t, keychain, counting, store] = c;
  ps::Stored s;
  s.key = "sk-one";
  // Values that could change when written and parsed: a negative number, a fraction, non-ASCII
  // text, and 18446744073709551615, which is 2^64 - 1 and fits an unsigned 64-bit integer but not
  // a signed one.
  s.advanced = json::Value::parse(R"({"n": 3, "m": -3, "f": 0.5, "big": 18446744073709551615, "s": "ü"})");
  s.original = std::vector<ps::RawFile>{raw("/a/one.json", "1", "s1")};
  ASSERT_TRUE(store.write_json("codex", s).ok());
  ASSERT_TRUE(store.read("codex").ok());
  for (std::uint64_t g = 1; g <= 3; ++g) {
    s.generation = g;
    s.model = "model-" + std::to_string(g);
    auto staged = store.stage_json("codex", s);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(store.place(std::move(*staged)).ok());
    // Noted after placing, so that a read done while staging does not count. What is tested is the
    // read that follows.
    const int reads = counting.reads;
    const int gets = keychain.gets();
    auto got = store.read("codex");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(counting.reads, reads);
    EXPECT_EQ(keychain.gets(), gets + 1);
    EXPECT_EQ(**got, s);
    // A second store knows nothing of the first one's records, so it has to parse the file. It
    // does not use the counting file system and leaves the count alone.
    ps::ProfileStore fresh(t / "profiles", keychain);
    auto from_file = fresh.read("codex");
    ASSERT_TRUE(from_file.ok() && from_file->has_value());
    EXPECT_EQ(**got, **from_file);
    for (const char* name : {"n", "m", "f", "big", "s"}) {
      // Compares the kind of each value as well, because numbers of different kinds can be equal
      // in value.
      EXPECT_EQ((*got)->advanced[name].type(), (*from_file)->advanced[name].type()) << name;
    }
  }
  const int reads = counting.reads;
  {
    s.model = "dropped";
    // The staged record goes out of scope without being placed. Neither the file nor what the
    // store knows of it may change.
    auto staged = store.stage_json("codex", s);
    ASSERT_TRUE(staged.ok());
  }
  auto kept = store.read("codex");
  ASSERT_TRUE(kept.ok() && kept->has_value());
  // The last record placed by the loop, with generation 3, is still the current one.
  EXPECT_EQ((*kept)->model, "model-3");
  EXPECT_EQ(counting.reads, reads);
  c.replace_by_hand(R"({"model": "by-hand"})");
  auto by_hand = store.read("codex");
  ASSERT_TRUE(by_hand.ok() && by_hand->has_value());
  EXPECT_EQ((*by_hand)->model, "by-hand");
  EXPECT_EQ(counting.reads, reads + 1);
}

TEST(ProfileKeys, ItemDeletedByHandReadsAsEmptyKey) {
  Env env;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  ASSERT_TRUE(env.keychain.remove(ps::kKeyService, key_ref_in(slurp(env.file()))).ok());
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  // This store wrote the record itself and still goes to the keychain for the key.
  EXPECT_EQ((*r)->key, "");
}

TEST(ProfileKeys, KeychainFailuresAreVaultUnavailable) {
  Env env;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string text = slurp(env.file());

  // A keychain that fails is an error, unlike one that has no such item. Returning an empty key
  // here would let a caller save the record without its key.
  env.keychain.fail(FakeKeychain::Op::get);
  auto r = env.store.read("codex");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "VAULT_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "系统凭据库不可用或访问被拒绝；未使用明文存储。");
  env.keychain.clear_failures();

  env.keychain.fail(FakeKeychain::Op::set);
  // The key has to change for this step. With the same key the write would keep the existing item
  // and not call the failing operation.
  s.key = "sk-two";
  auto w = env.store.write("codex", s);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, "VAULT_UNAVAILABLE");
  EXPECT_EQ(slurp(env.file()), text);  // nothing written
  EXPECT_EQ(env.keychain.size(), 1u);
}

TEST(ProfileKeys, AFailedReplacementRemovesTheItemsItAdded) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  Env env;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string text = slurp(env.file());
  s.key = "sk-two";
  fault::reset();
  // By the time of the rename the item for "sk-two" has been added, so the failed write has to
  // remove it again.
  fault::only("files.rename");
  fault::fail_at(1, EIO);
  auto w = env.store.write("codex", s);
  fault::reset();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, "WRITE_FAILED");
  EXPECT_EQ(slurp(env.file()), text);
  EXPECT_EQ(env.keychain.size(), 1u);
  // The old record is still in place, so the item it names must have survived the cleanup.
  EXPECT_TRUE(env.keychain.contains(ps::kKeyService, key_ref_in(text)));
}

TEST(ProfileKeys, ASyncFailureAfterTheRenameKeepsTheNewRecordsKey) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  Env env;
  ps::Stored s;
  s.key = "sk-one";
  ASSERT_TRUE(env.store.write("codex", s).ok());
  std::string old_ref = key_ref_in(slurp(env.file()));
  s.key = "sk-two";
  fault::reset();
  fault::only("files.sync");
  fault::fail_at(2, EIO);  // the directory flush
  auto w = env.store.write("codex", s);
  fault::reset();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, "WRITE_SYNC_FAILED");
  std::string new_ref = key_ref_in(slurp(env.file()));
  ASSERT_NE(new_ref, old_ref);
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->key, "sk-two");  // the file in place still finds its key
  // The rename has not been flushed to disk, so after a crash the old record might be back. Its
  // item is kept so that it would still find its key.
  EXPECT_TRUE(env.keychain.contains(ps::kKeyService, old_ref));
}

TEST(ProfileKeys, ACommitWithAnotherKeyGetsItsOwnItem) {
  Env env;
  ps::Stored s;
  s.key = "sk-current";
  ps::Pending p;
  ps::Stored commit;
  commit.key = "sk-next";
  p.commit = commit;
  s.pending = p;
  ASSERT_TRUE(env.store.write("codex", s).ok());
  // Two different keys need two items, whereas in full_record the commit had the same key and
  // shared one.
  EXPECT_EQ(env.keychain.size(), 2u);
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->key, "sk-current");
  EXPECT_EQ((*r)->pending->commit->key, "sk-next");
  // The switch commits: the record now holds the commit's key alone.
  ASSERT_TRUE(env.store.write("codex", *(*r)->pending->commit).ok());
  // The item for "sk-current" is dropped, because the record that was written no longer names it.
  // The item for "sk-next" stays in use.
  EXPECT_EQ(env.keychain.size(), 1u);
}

TEST(ProfileKeys, AgainstARealKeyring) {
  const char* ss = std::getenv("ORTAVI_SECRET_SERVICE");
  if (ss == nullptr || std::string(ss) != "1") {
    const char* ci = std::getenv("CI");
    // On a developer's machine a missing keyring skips the test. In CI it fails, so that the test
    // cannot drop out unnoticed.
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no Secret Service: run scripts/test";
    GTEST_SKIP() << "no Secret Service (scripts/test starts gnome-keyring)";
  }
  auto kc = ortavi_platform::keychain::secret_service();
  TempDir t;
  ps::ProfileStore store(t / "profiles", *kc);
  ps::Stored s;
  // The random part makes the key different in each run, so a value left from an earlier run
  // cannot pass for this one.
  s.key = "sk-real-keyring-" + ortavi_platform::uuid::v4_string();
  ASSERT_TRUE(store.write("opencode", s).ok());
  std::string ref = key_ref_in(slurp(store.path("opencode")));
  auto r = store.read("opencode");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)->key, s.key);
  // Writing the record without a key removes its item, so the test leaves nothing in the real
  // keyring.
  s.key.clear();
  ASSERT_TRUE(store.write("opencode", s).ok());
  EXPECT_TRUE(ortavi_platform::keychain::is_not_found(kc->get(ps::kKeyService, ref).failure()));
}

// ---------------------------------------------------------------------------
// Migration

class FixedKey : public ps::MasterKey {
 public:
  // Hands out the given bytes whatever their length, so the refusal tests can pass a master key of
  // the wrong size through migrate.
  explicit FixedKey(std::string key) : key_(std::move(key)) {}
  ortavi_platform::Result<ps::SecretBytes> load() override { return ps::SecretBytes(key_); }

 private:
  std::string key_;
};

// Builds a backup as the migration expects it: the four bytes OV01, a 12-byte nonce, then the
// AES-GCM output. The agent's name is part of the authenticated data, so a backup sealed for one
// agent does not open under another's name.
std::string seal(const std::string& key, const std::string& name, const std::string& plaintext) {
  std::string nonce = "0123456789ab";
  std::string aad = std::string(ps::kLegacyLabel) + name;
  std::string sealed;
  EXPECT_EQ(ortavi_platform::aes::gcm_encrypt(key, nonce, aad, plaintext, &sealed),
            ortavi_platform::aes::GcmResult::ok);
  return "OV01" + nonce + sealed;
}

// 32 bytes, the key length of AES-256.
const std::string kMaster(32, '\x42');

TEST(LegacyMigration, NeedsMigrationTable) {
  // Which of the two files exist, and whether a migration is then needed.
  struct Case {
    bool json, enc, want;
  };
  for (Case c :
       {Case{false, false, false}, Case{true, false, false}, Case{false, true, true}, Case{true, true, false}}) {
    Env env;
    if (c.json) write_file(env.file(), "{}");
    // Four bytes are no complete backup, but needs_migration goes by the file being there and
    // still says yes.
    if (c.enc) write_file(env.store.legacy_path("codex"), "OV01");
    auto r = env.store.needs_migration("codex");
    ASSERT_TRUE(r.ok());
    // The answer is yes in one of the four cases: a backup without a record. Once a record exists,
    // the backup beside it no longer matters.
    EXPECT_EQ(*r, c.want) << c.json << c.enc;
  }
  Env env;
  write_file(env.store.legacy_path("codex"), "OV01");
  // write refuses while a backup waits, since a new record would make the backup count as
  // migrated. write_json does not have this check and goes through.
  auto w = env.store.write("codex", ps::Stored());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, "BACKUP_MIGRATION_REQUIRED");
  EXPECT_EQ(w.error().message, "请先迁移旧版备份，再保存或切换；当前配置可以直接查看。");
  EXPECT_FALSE(std::filesystem::exists(env.file()));
  EXPECT_TRUE(env.store.write_json("codex", ps::Stored()).ok());
}

TEST(LegacyMigration, ALegacyBackupBecomesTheRecordAndStays) {
  Env env;
  std::string backup = seal(kMaster, "codex", R"({"generation": 4, "key": "sk-from-backup", "model": "m1"})");
  write_file(env.store.legacy_path("codex"), backup);
  FixedKey key(kMaster);
  ASSERT_TRUE(env.store.migrate("codex", key).ok());
  // The backup stays byte for byte as it was, so the migration gives up nothing the user had.
  EXPECT_EQ(slurp(env.store.legacy_path("codex")), backup);
  std::string text = slurp(env.file());
  EXPECT_EQ(text.find("sk-from-backup"), std::string::npos);
  auto r = env.store.read("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->generation, 4u);
  EXPECT_EQ((*r)->key, "sk-from-backup");
  EXPECT_EQ((*r)->model, "m1");
  EXPECT_FALSE(*env.store.needs_migration("codex"));
  // A second migration does nothing.
  ASSERT_TRUE(env.store.migrate("codex", key).ok());
  // The record exists now, so the second call succeeds without touching it.
  EXPECT_EQ(slurp(env.file()), text);
}

TEST(LegacyMigration, RefusalsKeepTheBackupAndWriteNoRecord) {
  std::string good = seal(kMaster, "codex", R"({"key": "sk"})");
  std::string flipped = good;
  // The magic and the nonce take up bytes 0 to 15, so byte 20 is the fifth byte of the sealed
  // part. One flipped bit there makes the GCM check fail.
  flipped[20] ^= 0x01;
  struct Case {
    const char* what;
    std::string backup;
    std::string master;
    const char* code;
    const char* message;
  };
  // The messages tell the stages apart: the outer format, the length of the master key, the GCM
  // check, and the record inside. In the last case the decryption succeeds, but the content is an
  // array and not a record.
  const Case cases[] = {
      {"32 bytes", good.substr(0, 32), kMaster, "BACKUP_INVALID", "旧版备份格式无效，原件已保留。"},
      {"other magic", "OV02" + good.substr(4), kMaster, "BACKUP_INVALID", "旧版备份格式无效，原件已保留。"},
      {"a flipped byte", flipped, kMaster, "BACKUP_INVALID", "旧版备份校验失败，原件已保留。"},
      {"another master key", good, std::string(32, 'x'), "BACKUP_INVALID", "旧版备份校验失败，原件已保留。"},
      {"another agent's backup", seal(kMaster, "opencode", R"({"key": "sk"})"), kMaster, "BACKUP_INVALID",
       "旧版备份校验失败，原件已保留。"},
      {"a 31-byte master key", good, std::string(31, 'x'), "BACKUP_INVALID", "旧版备份主密钥无效。"},
      {"not a record inside", seal(kMaster, "codex", "[1, 2]"), kMaster, "BACKUP_INVALID",
       "旧版备份数据无效，原件已保留。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    write_file(env.store.legacy_path("codex"), c.backup);
    FixedKey key(c.master);
    auto r = env.store.migrate("codex", key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().retryable);
    EXPECT_FALSE(std::filesystem::exists(env.file()));
    EXPECT_EQ(slurp(env.store.legacy_path("codex")), c.backup);
    // No key may reach the keychain before the whole backup has been accepted.
    EXPECT_EQ(env.keychain.size(), 0u);
  }
}

TEST(LegacyMigration, SystemMasterKeyReadsExactly32BytesFromTheKeychain) {
  FakeKeychain kc;
  ps::SystemMasterKey master(kc);
  auto missing = master.load();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "BACKUP_KEY_UNAVAILABLE");
  EXPECT_EQ(missing.error().message, "旧备份尚未迁移。请在系统窗口中授权读取一次；原文件和备份均已保留。");
  // A key of 31 bytes is treated like a missing one, so the caller gets a single error for "no
  // usable master key".
  ASSERT_TRUE(kc.set(ps::kKeyService, ps::kMasterKeyAccount, std::string(31, 'k')).ok());
  EXPECT_EQ(master.load().error().code, "BACKUP_KEY_UNAVAILABLE");
  ASSERT_TRUE(kc.set(ps::kKeyService, ps::kMasterKeyAccount, kMaster).ok());
  auto got = master.load();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), kMaster);

  // Migration through it, and the master item is never touched by a write.
  TempDir t;
  ps::ProfileStore store(t / "profiles", kc);
  write_file(store.legacy_path("claude_code"), seal(kMaster, "claude_code", R"({"key": "sk-x"})"));
  ASSERT_TRUE(store.migrate("claude_code", master).ok());
  ASSERT_TRUE(store.write("claude_code", ps::Stored()).ok());
  EXPECT_TRUE(kc.contains(ps::kKeyService, ps::kMasterKeyAccount));
  // The migration added an item for "sk-x", and writing an empty record removed it again. What
  // remains is the master key, which is kept under the same service.
  EXPECT_EQ(kc.size(), 1u);
}

// ---------------------------------------------------------------------------
// Catalogs

TEST(CatalogStore, WrittenOnceAtItsContentAddress) {
  Env env;
  std::string bytes = R"({"models":[{"slug":"gpt-6-astra"}]})";
  auto p = env.store.write_catalog(bytes);
  ASSERT_TRUE(p.ok());
  // The name is the SHA-256 of the content, so the same bytes lead to the same file and different
  // bytes to another one.
  EXPECT_EQ(*p, env.t / "profiles/codex-models" / (ortavi_platform::digest::sha256_hex(bytes) + ".json"));
  EXPECT_EQ(*p, env.store.catalog_path(bytes));
  EXPECT_EQ(slurp(*p), bytes);
  // Leaves the access time alone and sets the modification time to 1000 seconds after the epoch. A
  // second write of the file would replace that with the current time.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, p->c_str(), ts, 0);
  ASSERT_TRUE(env.store.write_catalog(bytes).ok());
  struct stat st;
  ::stat(p->c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);  // not written again
}

TEST(CatalogStore, OtherBytesOrASymlinkAreChanged) {
  Env env;
  std::string bytes = "catalog";
  auto p = env.store.catalog_path(bytes);
  // The file at this address does not have the content its name promises. It is reported and not
  // overwritten, so an edit made by hand is not lost.
  write_file(p, "edited by hand");
  auto r = env.store.write_catalog(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CODEX_CATALOG_CHANGED");
  EXPECT_EQ(r.error().message, "Corvana 的模型定义文件已被修改，请先检查该文件。");
  EXPECT_EQ(slurp(p), "edited by hand");

  std::filesystem::remove(p);
  // The link leads to exactly the right bytes and is refused all the same, so the check covers the
  // kind of file as well as the content.
  auto same = write_file(env.t / "same", bytes);
  std::filesystem::create_symlink(same, p);
  EXPECT_EQ(env.store.write_catalog(bytes).error().code, "CODEX_CATALOG_CHANGED");
  EXPECT_TRUE(std::filesystem::is_symlink(p));
}

}  // namespace
