/*
 * Checks that a file replacement survives a power loss as one whole version, and that each way of
 * failing is reported by kind. Most of the tests run the write over a simulated file system that
 * can fail from a chosen step on and then drop whatever was not flushed; the real directory tree
 * is read afterwards to see what is left. The simulation is itself tested first, since the later
 * results rest on it. Staging, deferred directory flushes and bounded reads are also tried on the
 * real file system.
 */
#include "ortavi_platform/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform_testing/power_loss_file_system.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace files = ortavi_platform::files;
using ortavi_platform_testing::PowerLossFileSystem;
using ortavi_platform_testing::TempDir;

namespace {

// Uses lstat, so a symbolic link would show its own mode, not its target's. A path that cannot be
// examined gives 0, which matches none of the modes expected below.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

int temp_files_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(files::kTempPrefix, 0) == 0) ++n;
  }
  return n;
}

// The double itself: what is not flushed does not survive.
TEST(PowerLossFileSystem, DropsUnflushedDataAndUnflushedNames) {
  TempDir t;
  auto old = t.write("d/old", "old bytes");
  PowerLossFileSystem fs(t.path());

  files::Fd fd;
  ASSERT_EQ(fs.open(old, O_WRONLY | O_TRUNC, 0, &fd), 0);
  ASSERT_EQ(fs.write_all(fd.get(), "rewritten, never flushed"), 0);
  files::Fd fresh;
  ASSERT_EQ(fs.open(t / "d/new", O_WRONLY | O_CREAT | O_EXCL, 0600, &fresh), 0);
  ASSERT_EQ(fs.write_all(fresh.get(), "flushed, name not flushed"), 0);
  // The data of the new file is flushed but its directory is not, so the file has durable bytes
  // and no durable name. The old file is the opposite case: a durable name with unflushed new
  // bytes.
  ASSERT_EQ(fs.full_sync(fresh.get()), 0);
  fd.reset();
  fresh.reset();
  fs.power_loss();
  EXPECT_EQ(TempDir::read(old), "old bytes");
  EXPECT_FALSE(std::filesystem::exists(t / "d/new"));

  // Flushing the data and then the directory makes both durable.
  ASSERT_EQ(fs.open(t / "d/new", O_WRONLY | O_CREAT | O_EXCL, 0600, &fresh), 0);
  ASSERT_EQ(fs.write_all(fresh.get(), "durable"), 0);
  ASSERT_EQ(fs.full_sync(fresh.get()), 0);
  files::Fd dir;
  ASSERT_EQ(fs.open_directory(t / "d", &dir), 0);
  ASSERT_EQ(fs.full_sync(dir.get()), 0);
  fs.power_loss();
  EXPECT_EQ(TempDir::read(t / "d/new"), "durable");
}

// Power lost before each changing step of a replacement, and after the
// last: the target is always one whole version, and a success is durable.
TEST(AtomicWrite, PowerLostAtEveryStepLeavesOneWholeVersion) {
  for (bool had_file : {true, false}) {
    bool finished = false;
    // The cut moves one step later each round until the write gets through untouched. If a write
    // takes seven changing steps, cuts 1 to 7 stop it and cut 8 is never reached, which ends the
    // loop.
    for (int cut = 1; !finished; ++cut) {
      SCOPED_TRACE(testing::Message() << (had_file ? "replacing" : "creating") << ", cut at " << cut);
      // Stops the loop should the write never finish, for example if the step count grew with the
      // cut.
      ASSERT_LT(cut, 50);
      TempDir t;
      auto target = t / "cfg/config.json";
      if (had_file) {
        t.write("cfg/config.json", "old version");
        ::chmod(target.c_str(), 0644);
      } else {
        std::filesystem::create_directories(t / "cfg");
      }
      PowerLossFileSystem fs(t.path());
      fs.fail_from(cut);
      auto written = files::atomic_write(fs, target, "new version");
      finished = fs.changes() < cut;
      EXPECT_EQ(written.ok(), finished);
      fs.power_loss();

      std::string now = std::filesystem::exists(target) ? TempDir::read(target) : "<absent>";
      if (finished) {
        EXPECT_EQ(now, "new version");
      } else {
        // Both versions are allowed after a failure, because a cut near the end can fall after the
        // rename: the caller is told of a failure although the new file may be in place.
        EXPECT_TRUE(now == "new version" || now == (had_file ? "old version" : "<absent>")) << now;
      }
      if (now == "new version") {
        // The mode must belong to the same version as the content. The new file is 0600 even where
        // it replaces one that was 0644.
        EXPECT_EQ(mode_of(target), 0600u);
      } else if (now == "old version") {
        EXPECT_EQ(mode_of(target), 0644u);
      }
      EXPECT_EQ(temp_files_in(t / "cfg"), 0);
    }
  }
}

TEST(AtomicWrite, EachFailingStepIsNamed) {
  TempDir t;
  auto target = t.write("cfg/config.json", "old version");
  struct Case {
    int cut;
    files::WriteFailure kind;
  };
  // The order of the steps: directories, temporary file, mode, data, its
  // flush, rename, directory flush.
  const Case cases[] = {
      {1, files::WriteFailure::create_directory},
      {2, files::WriteFailure::create_temp},
      {3, files::WriteFailure::set_mode},
      {4, files::WriteFailure::write},
      {5, files::WriteFailure::write},
      {6, files::WriteFailure::rename},
      {7, files::WriteFailure::sync_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    PowerLossFileSystem fs(t.path());
    fs.fail_from(c.cut);
    auto w = files::atomic_write(fs, target, "new version");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.kind(), c.kind);
    EXPECT_FALSE(w.failure().detail.empty());
    // The cases share one tree, so whatever a case left unflushed, such as the rename before cut
    // 7, is undone here and the next one starts from the old version.
    fs.power_loss();
  }
  PowerLossFileSystem fs(t.path());
  // A path that is not absolute is turned down with a kind of its own, with no failing step set.
  auto relative = files::atomic_write(fs, "config.json", "x");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.kind(), files::WriteFailure::bad_path);
}

// The two halves of a replacement, and a directory flush left to the
// caller: until the caller flushes, a power loss keeps the old file whole;
// after it, the new one. A dropped staged file leaves nothing behind.
TEST(AtomicWrite, StagedAndDeferredReplacementsAreDurableOnlyOnceTheirDirectoryIs) {
  enum class Way { staged, checked, checked_remove };
  for (Way way : {Way::staged, Way::checked, Way::checked_remove}) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(way) << (flushed ? " flushed" : " not flushed"));
      TempDir t;
      auto target = t.write("cfg/config.json", "old version");
      PowerLossFileSystem fs(t.path());
      if (way == Way::staged) {
        auto staged = files::stage_write(fs, target, "new version");
        ASSERT_TRUE(staged.ok());
        // Staging alone must leave the target as it is; the new content becomes visible when the
        // staged file is placed.
        EXPECT_EQ(TempDir::read(target), "old version");
        ASSERT_TRUE(files::place_staged(fs, *staged, files::DirectoryFlush::by_caller).ok());
      } else if (way == Way::checked) {
        ASSERT_TRUE(files::replace_checked(fs, target, "new version", std::string_view("old version"), {},
                                           files::DirectoryFlush::by_caller)
                        .ok());
      } else {
        ASSERT_TRUE(files::remove_checked(fs, target, "old version", {}, files::DirectoryFlush::by_caller).ok());
      }
      if (flushed) {
        const int before = fs.changes();
        // The same directory is given twice on purpose: the change count may rise by 1, not 2.
        ASSERT_TRUE(files::sync_directories(fs, {t / "cfg", t / "cfg"}).ok());
        EXPECT_EQ(fs.changes() - before, 1) << "one flush per directory";
      }
      fs.power_loss();
      const std::string now = std::filesystem::exists(target) ? TempDir::read(target) : "<absent>";
      // For a removal the finished state is an absent file, so the flushed case expects the name
      // to be gone, and the unflushed case expects the old file to come back.
      const std::string done = way == Way::checked_remove ? "<absent>" : "new version";
      EXPECT_EQ(now, flushed ? done : "old version");
      EXPECT_EQ(temp_files_in(t / "cfg"), 0);
    }
  }
  TempDir t;
  auto target = t.write("cfg/config.json", "old version");
  // The real file system from here on, as the temporary file has to be seen on disk between
  // staging and dropping.
  auto staged = files::stage_write(files::system(), target, "new version");
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(temp_files_in(t / "cfg"), 1);
  files::drop_staged(files::system(), *staged);
  EXPECT_EQ(temp_files_in(t / "cfg"), 0);
  EXPECT_EQ(TempDir::read(target), "old version");
  auto failed = files::sync_directories(files::system(), {t / "cfg", t / "gone"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.kind(), files::WriteFailure::sync_directory);
}

// On the real file system the directories flush side by side; the answer is
// still the first failure in the order given.
TEST(AtomicWrite, DirectoriesFlushedSideBySideAnswerTheFirstFailureInOrder) {
  TempDir t;
  t.write("a/x", "x");
  t.write("b/x", "x");
  t.write("plain", "not a directory");
  ASSERT_TRUE(files::system().concurrent());
  EXPECT_TRUE(files::may_overlap(files::system()));
  // A forwarding wrapper does not overlap by default, so a test double built on one need not cope
  // with calls from several threads at once.
  EXPECT_FALSE(files::may_overlap(files::ForwardingFileSystem()));
  ASSERT_TRUE(files::sync_directories(files::system(), {t / "a", t / "b", t / "a"}).ok());
  // Each list holds two bad entries, and the error number tells which was answered. In the first,
  // the missing directory stands before the plain file, so ENOENT wins; in the second the plain
  // file comes first and gives ENOTDIR.
  const std::pair<std::vector<std::filesystem::path>, int> cases[] = {
      {{t / "a", t / "gone", t / "b", t / "plain"}, ENOENT},
      {{t / "plain", t / "a", t / "gone"}, ENOTDIR},
  };
  for (const auto& [dirs, first] : cases) {
    auto r = files::sync_directories(files::system(), dirs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), files::WriteFailure::sync_directory);
    EXPECT_EQ(r.failure().error, first);
  }
}

TEST(ReadBounded, KindsOfFailure) {
  TempDir t;
  auto small = t.write("small", "12345");
  // The limit is inclusive: five bytes pass a limit of 5 and are too large for a limit of 4.
  auto got = files::read_bounded(files::system(), small, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), "12345");
  EXPECT_EQ(files::read_bounded(files::system(), small, 4).kind(), files::ReadFailure::too_large);
  EXPECT_EQ(files::read_bounded(files::system(), t / "none", 4).kind(), files::ReadFailure::missing);
  EXPECT_EQ(files::read_bounded(files::system(), t.path(), 4).kind(), files::ReadFailure::not_regular);
}

}  // namespace
