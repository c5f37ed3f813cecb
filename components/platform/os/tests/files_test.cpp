/*
 * Runs the file layer against the real kernel. Each test builds what it needs in its own TempDir,
 * acts through files::system(), and checks the returned errno value, where 0 means success.
 * Handles, paths and statuses come back through out-parameters, so they are read only after the
 * call has been checked for 0. Canonical paths are compared with realpath, and fault points stand
 * in for errors a healthy disk would not give.
 */
#include "ortavi_platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ortavi_platform/fault.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace files = ortavi_platform::files;
using ortavi_platform_testing::TempDir;

namespace {

// Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD rather
// than F_GETFL.
bool cloexec(const files::Fd& fd) { return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Files, EveryOpenIsCloseOnExec) {
  TempDir t;
  auto p = t.write("a.txt", "x");
  files::FileSystem& fs = files::system();
  files::Fd a, b, c, d;
  ASSERT_EQ(fs.open_read_nofollow(p, &a), 0);
  ASSERT_EQ(fs.open_read(p, &b), 0);
  // The flags carry no O_CLOEXEC, so open has to add it by itself for the check below to hold.
  ASSERT_EQ(fs.open(t / "new", O_RDWR | O_CREAT, 0600, &c), 0);
  ASSERT_EQ(fs.open_directory(t.path(), &d), 0);
  files::Fd e;
  files::Path tmp;
  ASSERT_EQ(fs.create_temp(t.path(), ".tmp", 0600, &e, &tmp), 0);
  // The handles must still be open here, since F_GETFD has nothing to report for a closed
  // descriptor.
  for (const files::Fd* fd : {&a, &b, &c, &d, &e}) EXPECT_TRUE(cloexec(*fd));
}

TEST(Files, NoFollowRefusesALinkAndAFifoDoesNotBlock) {
  TempDir t;
  auto target = t.write("target", "x");
  ASSERT_EQ(::symlink(target.c_str(), (t / "link").c_str()), 0);
  files::Fd fd;
  // The target exists and is a regular file, so only the link itself can be the reason for ELOOP.
  EXPECT_EQ(files::system().open_read_nofollow(t / "link", &fd), ELOOP);

  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer forever.
  ASSERT_EQ(files::system().open_read_nofollow(t / "fifo", &fd), 0);
  files::FileStatus st;
  ASSERT_EQ(files::system().fstat(fd.get(), &st), 0);
  // A successful open does not mean a regular file. The type has to be asked from the handle,
  // which cannot be swapped between the check and the use as a path can.
  EXPECT_EQ(st.type, files::FileType::other);
}

TEST(Files, StatusKinds) {
  TempDir t;
  auto f = t.write("f", "hello");
  ASSERT_EQ(::symlink(f.c_str(), (t / "l").c_str()), 0);
  files::FileStatus st;
  // stat follows the link, so it gives the type of f and the 5 bytes of "hello"; lstat below
  // describes the link itself.
  ASSERT_EQ(files::system().stat(t / "l", &st), 0);
  EXPECT_EQ(st.type, files::FileType::regular);
  EXPECT_EQ(st.size, 5u);
  EXPECT_TRUE(st.has_mtime);
  ASSERT_EQ(files::system().lstat(t / "l", &st), 0);
  EXPECT_EQ(st.type, files::FileType::symlink);
  ASSERT_EQ(files::system().stat(t.path(), &st), 0);
  EXPECT_EQ(st.type, files::FileType::directory);
  EXPECT_EQ(files::system().stat(t / "missing", &st), ENOENT);
}

// What canonical answers for each path, as "errno:" or the path itself.
std::string canonical_of(const files::Path& p) {
  files::Path out;
  const int e = files::system().canonical(p, &out);
  return e != 0 ? "errno " + std::to_string(e) : out.string();
}

// Gives the C library's answer in the same format as canonical_of, so that the two strings compare
// directly. With a null buffer realpath allocates the result, which has to be freed here.
std::string realpath_of(const files::Path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return "errno " + std::to_string(errno);
  std::string s(r);
  std::free(r);
  return s;
}

// Every link resolved, as realpath resolves it, with /proc there or not
// (a sandbox may lack it); a name the kernel would mark as a removed file's
// is still its own.
TEST(Files, CanonicalResolvesEveryLinkAsRealpathDoes) {
  TempDir t;
  // The temp directory may itself lie behind a link, so expected paths start from the resolved
  // root while inputs start from t.
  const std::string root = realpath_of(t.path());
  auto file = t.write("real/home/.config/app/settings.json", "{}");
  t.write("real/home/odd (deleted)", "x");
  ASSERT_EQ(::symlink((t / "real/home").c_str(), (t / "home").c_str()), 0);
  // A relative target is resolved from the directory holding the link, real/home/.config, and not
  // from the working directory. The link chain below leads through this one, so it takes two steps
  // to reach the file.
  ASSERT_EQ(::symlink("app/settings.json", (t / "real/home/.config/current").c_str()), 0);
  ASSERT_EQ(::symlink((t / "real/home/.config/current").c_str(), (t / "chain").c_str()), 0);
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "real/fifo").c_str(), 0600), 0);
  // Deeper than the first buffer the kernel's name is read into.
  files::Path deep = t / "real";
  // Twelve names of 40 characters, each with a slash, make 492 bytes. The temp path, "/real" and
  // "/f" must bring that over 512, which the ASSERT_GT below confirms.
  for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  // The deep path is made relative first, because write is given names below the temp directory.
  t.write((deep / "f").lexically_relative(t.path()).string(), "x");

  struct Case {
    files::Path path;
    std::string want;
  };
  // Failures are cases too: a dangling link and a missing name both give ENOENT, while going on
  // below a regular file gives ENOTDIR.
  const std::vector<Case> cases = {
      {t / "home/.config/app/settings.json", root + "/real/home/.config/app/settings.json"},
      {t / "home/./.config/../.config/current", root + "/real/home/.config/app/settings.json"},
      {t / "chain", root + "/real/home/.config/app/settings.json"},
      {t / "home", root + "/real/home"},
      {t / "home/odd (deleted)", root + "/real/home/odd (deleted)"},
      {t / "real/fifo", root + "/real/fifo"},
      {deep / "f", realpath_of(deep / "f")},
      {t / "dangling", "errno " + std::to_string(ENOENT)},
      {t / "home/missing", "errno " + std::to_string(ENOENT)},
      {t / "home/.config/app/settings.json/x", "errno " + std::to_string(ENOTDIR)},
  };
  ASSERT_GT((deep / "f").string().size(), 512u);
  // Joins the answers for all cases into one string, since the callback run with /proc hidden
  // hands back a single value. Inputs are included so that a mismatch shows which path it came
  // from.
  auto all = [&] {
    std::string got;
    for (const auto& c : cases) got += c.path.string() + " -> " + canonical_of(c.path) + "\n";
    return got;
  };
  std::string want;
  for (const auto& c : cases) {
    // Checks the handwritten expectation against realpath first, so that a wrong expectation is
    // not taken for a wrong canonical.
    EXPECT_EQ(c.want, realpath_of(c.path)) << c.path;
    want += c.path.string() + " -> " + c.want + "\n";
  }
  EXPECT_EQ(all(), want);
  // The callback first makes sure that /proc is really gone. If it is not, the returned text
  // differs from want and the test fails instead of passing without having tried the case.
  auto hidden = ortavi_platform_testing::in_small_tmpfs("/proc", 4096, [&](const std::filesystem::path&) {
    return std::filesystem::exists("/proc/self/fd") ? std::string("proc still there") : all();
  });
  if (!hidden) GTEST_SKIP() << "no mount namespace here to hide /proc in";
  EXPECT_EQ(*hidden, want);
}

TEST(Files, CanonicalNeedsSearchPermissionOnTheWay) {
  // Root can switch to another user, and root itself would pass the permission check this test is
  // about.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  auto file = t.write("closed/f", "x");
  // Others may search the temp directory, so the 0700 on "closed" is what turns the unprivileged
  // user away.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "closed").c_str(), 0700), 0);
  EXPECT_EQ(ortavi_platform_testing::as_nobody([&] { return canonical_of(file); }), "errno " + std::to_string(EACCES));
}

TEST(Files, DirectoriesExclusiveAndWithAncestors) {
  TempDir t;
  files::FileSystem& fs = files::system();
  EXPECT_EQ(fs.create_directories(t / "a/b/c", 0777), 0);
  // Asking again for an existing tree succeeds, while mkdir is exclusive and answers EEXIST for
  // the same path.
  EXPECT_EQ(fs.create_directories(t / "a/b/c", 0777), 0);
  EXPECT_EQ(fs.mkdir(t / "a/b/c", 0777), EEXIST);
  EXPECT_EQ(fs.mkdir(t / "a/b/d", 0777), 0);
  t.write("file", "");
  EXPECT_EQ(fs.create_directories(t / "file/x", 0777), ENOTDIR);
}

TEST(Files, TempFilesAreFreshAndOwnerOnly) {
  TempDir t;
  files::Fd a, b;
  files::Path pa, pb;
  ASSERT_EQ(files::system().create_temp(t.path(), ".tmp", 0600, &a, &pa), 0);
  ASSERT_EQ(files::system().create_temp(t.path(), ".tmp", 0600, &b, &pb), 0);
  EXPECT_NE(pa, pb);
  // The name is the 4 characters of ".tmp" followed by 6 that differ from file to file, 10 in all.
  EXPECT_EQ(pa.filename().string().size(), 10u);
  EXPECT_EQ(pa.filename().string().rfind(".tmp", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(pa.c_str(), &st), 0);
  // 077 masks the group and other bits, so 0600 leaves 0 and 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Files, TryLockExcludesASecondHandle) {
  TempDir t;
  files::Fd a, b;
  ASSERT_EQ(files::system().open(t / "lock", O_RDWR | O_CREAT, 0600, &a), 0);
  // A second open rather than a copy of the first handle: the lock goes with the open file, so two
  // handles of one process exclude each other.
  ASSERT_EQ(files::system().open(t / "lock", O_RDWR | O_CREAT, 0600, &b), 0);
  EXPECT_EQ(files::system().try_lock(a.get()), 0);
  EXPECT_EQ(files::system().try_lock(b.get()), EWOULDBLOCK);
  // Closing the holder is what frees the lock; there is no unlock call.
  a.reset();
  EXPECT_EQ(files::system().try_lock(b.get()), 0);
}

TEST(Files, SetMtimeThroughAHandleKeepsAtime) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "d").c_str(), 0700), 0);
  struct stat before;
  ASSERT_EQ(::stat((t / "d").c_str(), &before), 0);
  files::Fd fd;
  ASSERT_EQ(files::system().open_directory(t / "d", &fd), 0);
  // A directory cannot be opened for writing, so this also shows that a read handle is enough. The
  // 5 nanoseconds show that the time is not cut to whole seconds.
  ASSERT_EQ(files::system().set_mtime(fd.get(), 1000000000, 5), 0);
  struct stat after;
  ASSERT_EQ(::stat((t / "d").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 5);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
}

TEST(Files, FaultPointsFailTheirStep) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  TempDir t;
  files::Fd fd;
  files::Path p;
  ortavi_platform::fault::reset();
  // Limits the fault to the named step; fail_at(1, ENOSPC) then makes its first pass return
  // ENOSPC.
  ortavi_platform::fault::only("files.create_temp");
  ortavi_platform::fault::fail_at(1, ENOSPC);
  EXPECT_EQ(files::system().create_temp(t.path(), ".tmp", 0600, &fd, &p), ENOSPC);
  // Disarmed so that this create_temp really runs: the rename below needs p to name an existing
  // file.
  ortavi_platform::fault::reset();
  ASSERT_EQ(files::system().create_temp(t.path(), ".tmp", 0600, &fd, &p), 0);
  ortavi_platform::fault::only("files.rename");
  ortavi_platform::fault::fail_at(1, EXDEV);
  EXPECT_EQ(files::system().rename(p, t / "x"), EXDEV);
  // The fault settings are shared by the process, so they are cleared before later tests run.
  ortavi_platform::fault::reset();
}

}  // namespace
