/*
 * Checks that replacing or removing a file on the condition that it still holds the expected
 * content does not lose what another program saves or holds open meanwhile. Forwarding file
 * systems step in at a chosen call, a link, an exchange or a rename, and act there as the other
 * program would; a separate process holds files open where leases matter. After the operation the
 * tests compare the result, the target's content and the directory listing, so a leftover
 * temporary name counts as a failure. Modes, ownership, a full disk and replacements staged ahead
 * are covered too.
 */
#include "ortavi_platform/checked_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace files = ortavi_platform::files;
using ortavi_platform_testing::TempDir;

namespace {

// Sorted because directory iteration has no fixed order. Comparing the whole list also catches a
// stray file under a name the tests did not foresee.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Another program's save at one moment of the replacement.
class Saver : public files::ForwardingFileSystem {
 public:
  // The moments differ in which file the save reaches: the target before it is linked, the old
  // file through a handle that outlives the swap, a new file renamed over the target just before
  // the swap, or the new content by path just after it.
  enum class When { none, before_link, through_handle, renamed_before_swap, after_swap_by_path };
  Saver(std::filesystem::path target, When when, bool no_exchange = false)
      : target_(std::move(target)), when_(when), no_exchange_(no_exchange) {}

  int link(const files::Path& from, const files::Path& to) override {
    if (from == target_ && when_ == When::before_link) save(target_);
    // Opened before the target changes hands, so the handle stays on the old file whatever its
    // name becomes. The write through it waits until the new file is in place.
    if (from == target_ && when_ == When::through_handle) handle_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    return base_.link(from, to);
  }
  int exchange(const files::Path& a, const files::Path& b) override {
    // Answers like a file system that cannot exchange two names, which makes the replacement take
    // its other path.
    if (no_exchange_) return EINVAL;
    if (b == target_ && when_ == When::renamed_before_swap) {
      // Saves the way many editors do, by a temporary file and a rename. The target is then a
      // different file from the one that was read, and the swap takes that one out.
      ortavi_platform_testing::write_file(target_.parent_path() / "editor.tmp", kTheirs);
      std::filesystem::rename(target_.parent_path() / "editor.tmp", target_);
    }
    const int r = base_.exchange(a, b);
    // Saves once only: if the replacement swapped again to undo itself, a second save would hide
    // what that did.
    if (b == target_ && when_ == When::after_swap_by_path && !done_) {
      done_ = true;
      save(target_);
    }
    if (b == target_) late_write();
    return r;
  }
  // Without an exchange the new file reaches the target by rename, so the late write has to be
  // hooked here as well.
  int rename(const files::Path& from, const files::Path& to) override {
    const int r = base_.rename(from, to);
    if (to == target_) late_write();
    return r;
  }
  // As on a file system without leases: the content check alone.
  int set_lease(int, bool) override { return EINVAL; }

  static constexpr const char* kTheirs = "saved by the other program\n";

 private:
  static void save(const std::filesystem::path& p) { ortavi_platform_testing::write_file(p, kTheirs); }
  // Through the handle opened before the rename.
  void late_write() {
    if (handle_ < 0) return;
    // Truncates first, so that no tail of a longer old text remains, and writes at offset 0.
    // Closing the handle and resetting it to -1 makes this happen at most once.
    EXPECT_EQ(::ftruncate(handle_, 0), 0);
    EXPECT_EQ(::pwrite(handle_, kTheirs, std::strlen(kTheirs), 0), static_cast<ssize_t>(std::strlen(kTheirs)));
    ::close(handle_);
    handle_ = -1;
  }
  std::filesystem::path target_;
  When when_;
  bool no_exchange_;
  int handle_ = -1;
  bool done_ = false;
};

TEST(CheckedReplace, KeepsASaveThatLandsWhileTheFileIsReplaced) {
  using When = Saver::When;
  // `changed` is whether the replacement must report that somebody else's save got in. The save
  // after the swap is the odd row: the replacement had already succeeded, so it reports success
  // although the target ends with the other program's text.
  struct Case {
    When when;
    bool no_exchange;
    bool changed;
    const char* left;  // what the target holds afterwards
  } cases[] = {
      {When::none, false, false, "new\n"},
      {When::none, true, false, "new\n"},
      {When::before_link, false, true, Saver::kTheirs},
      {When::before_link, true, true, Saver::kTheirs},
      {When::renamed_before_swap, false, true, Saver::kTheirs},
      // Written through a handle opened before the rename: only the kept
      // link still reaches that file.
      {When::through_handle, false, true, Saver::kTheirs},
      {When::through_handle, true, true, Saver::kTheirs},
      // A save by path after the swap is the newest: it stays.
      {When::after_swap_by_path, false, false, Saver::kTheirs},
  };
  for (const auto& c : cases) {
    // Gives each pair its own number: through_handle is 2, so it shows as 4 with the exchange and
    // 5 without.
    SCOPED_TRACE(static_cast<int>(c.when) * 2 + (c.no_exchange ? 1 : 0));
    TempDir t;
    auto target = t.write("d/config", "old\n");
    Saver fs(target, c.when, c.no_exchange);
    auto r = files::replace_checked(fs, target, "new\n", std::string_view("old\n"));
    EXPECT_EQ(!r.ok() && r.kind() == files::WriteFailure::changed, c.changed);
    // The comparison above is also satisfied by a failure of another kind when no change is
    // expected, so success is checked separately.
    if (!c.changed) {
      EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(TempDir::read(target), c.left);
    EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
  }
}

TEST(CheckedReplace, CreatesOnlyWhereNothingAppeared) {
  TempDir t;
  std::filesystem::create_directories(t / "d");
  // An empty expectation means that the file must not exist yet. The second call asks the same
  // once the file is there, and must fail without touching it.
  auto r = files::replace_checked(files::system(), t / "d/new", "mine\n", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(TempDir::read(t / "d/new"), "mine\n");
  auto taken = files::replace_checked(files::system(), t / "d/new", "again\n", std::nullopt);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.kind(), files::WriteFailure::changed);
  EXPECT_EQ(TempDir::read(t / "d/new"), "mine\n");
  EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"new"});
}

TEST(CheckedReplace, RemovesOnlyTheFileThatWasRead) {
  TempDir t;
  auto target = t.write("d/config", "theirs\n");
  auto r = files::remove_checked(files::system(), target, "ours\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), files::WriteFailure::changed);
  EXPECT_EQ(TempDir::read(target), "theirs\n");
  EXPECT_TRUE(files::remove_checked(files::system(), target, "theirs\n").ok());
  EXPECT_TRUE(names_in(t / "d").empty());
  // Removing a file that is already gone succeeds, so a removal can be repeated after an
  // interruption.
  EXPECT_TRUE(files::remove_checked(files::system(), target, "theirs\n").ok());  // absent: done
}

// What a stop leaves at the kept name, and what settling it does.
TEST(CheckedReplace, SettlesWhatAStopLeftBehind) {
  // The kept file goes back only if it holds neither of our two contents and the target is absent
  // or still ours. With "theirs" kept and "ours-after" in place it returns; with "newer of theirs"
  // in place the kept copy is dropped, as the target is the later save.
  struct Case {
    const char* kept;    // null: a second link to the target itself
    const char* target;  // null: absent
    bool back;
    const char* left;  // the target afterwards, null: absent
  } cases[] = {
      {nullptr, "ours-after\n", false, "ours-after\n"},
      {"ours-before\n", "ours-after\n", false, "ours-after\n"},
      {"ours-after\n", "ours-before\n", false, "ours-before\n"},
      {"theirs\n", "ours-after\n", true, "theirs\n"},
      {"theirs\n", nullptr, true, "theirs\n"},
      {"theirs\n", "newer of theirs\n", false, "newer of theirs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept ? c.kept : "(link)");
    TempDir t;
    std::filesystem::create_directories(t / "d");
    const auto target = t / "d/config";
    if (c.target) t.write("d/config", c.target);
    if (c.kept) {
      ortavi_platform_testing::write_file(files::kept_path(target), c.kept);
    } else {
      // The stop came after the link was made and before the target was replaced, so both names
      // reach one file and dropping the kept one loses nothing.
      std::filesystem::create_hard_link(target, files::kept_path(target));
    }
    // The answer tells whether the kept file was put back. Whatever it is, the kept name must be
    // gone afterwards.
    EXPECT_EQ(files::settle_kept(files::system(), target, {"ours-before\n", "ours-after\n"}), c.back);
    EXPECT_FALSE(std::filesystem::exists(files::kept_path(target)));
    if (c.left) {
      EXPECT_EQ(TempDir::read(target), c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

TEST(CheckedReplace, KeptNameIsATemporaryNameOfItsOwnPerFile) {
  const auto a = files::kept_path("/x/config.toml");
  const auto b = files::kept_path("/x/auth.json");
  EXPECT_NE(a, b);
  // The kept name has to be in the target's own directory, as links and renames do not cross file
  // systems. It also carries the common temporary prefix, followed by six characters.
  EXPECT_EQ(a.parent_path(), "/x");
  EXPECT_EQ(a.filename().string().rfind(files::kTempPrefix, 0), 0u);
  EXPECT_EQ(a.filename().string().size(), files::kTempPrefix.size() + 6);
}

using ortavi_platform_testing::FileHolder;

unsigned mode_of(const std::filesystem::path& p) {
  // Starts zeroed, so a path that cannot be examined gives mode 0 instead of leftover stack bytes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CheckedReplace, AFileHeldOpenElsewhereIsNotReplacedUnderIt) {
  struct Case {
    // A reader is enough to block the replacement: it too would be left with the old file in its
    // hands once the name moved on.
    const char* what;
    int flags;
  } cases[] = {{"open for writing", O_WRONLY}, {"open for reading", O_RDONLY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto target = t.write("d/config", "old\n");
    FileHolder editor(target, c.flags);
    ASSERT_TRUE(editor.holding());
    int pauses = 0;
    // The first number counts tries, not pauses, and the callback stands in for sleeping, so the
    // test takes no real time. Three tries have two gaps, hence two calls.
    files::OpenWait wait{3, [&](int) { ++pauses; }};
    auto r = files::replace_checked(files::system(), target, "new\n", std::string_view("old\n"), wait);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), files::WriteFailure::busy);
    EXPECT_EQ(pauses, 2);  // between the three tries
    EXPECT_EQ(TempDir::read(target), "old\n");
    EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
  }
}

TEST(CheckedReplace, AFileLetGoWhileWaitingIsReplaced) {
  TempDir t;
  auto target = t.write("d/config", "old\n");
  FileHolder editor(target, O_WRONLY);
  ASSERT_TRUE(editor.holding());
  // Release waits for the holder's process to exit, so the file is certain to be closed there
  // before the next try.
  files::OpenWait wait{3, [&](int) { editor.release(); }};
  auto r = files::replace_checked(files::system(), target, "new\n", std::string_view("old\n"), wait);
  ASSERT_TRUE(r.ok()) << r.failure().detail;
  EXPECT_EQ(TempDir::read(target), "new\n");
  EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
}

// An editor opening the file while it is replaced gets a handle on the
// replaced file: that file goes back under its name, where the save lands.
TEST(CheckedReplace, AFileOpenedDuringTheReplacementGoesBack) {
  class OpensAtTheSwap : public files::ForwardingFileSystem {
   public:
    explicit OpensAtTheSwap(std::filesystem::path target) : target_(std::move(target)) {}
    int exchange(const files::Path& a, const files::Path& b) override {
      // Acts on the first swap only, so that an exchange made to put the file back goes through
      // undisturbed.
      if (b == target_ && !tried_) {
        tried_ = true;
        // Without waiting: the open is refused for now, and the lease broken.
        int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open fails with EWOULDBLOCK when it conflicts with a lease, while the
        // kernel still tells the lease holder. The flag thus proves that a lease was held at this
        // moment; without it the test could pass for another reason.
        refused = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
      }
      return base_.exchange(a, b);
    }
    bool refused = false;

   private:
    std::filesystem::path target_;
    bool tried_ = false;
  };
  TempDir t;
  auto target = t.write("d/config", "old\n");
  OpensAtTheSwap fs(target);
  auto r = files::replace_checked(fs, target, "new\n", std::string_view("old\n"));
  EXPECT_TRUE(fs.refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), files::WriteFailure::changed);
  EXPECT_EQ(TempDir::read(target), "old\n");
  EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
}

// A removal under the same lease: an editor holding the file open keeps
// it (busy), one that lets go while it waits sees it go, and one that opens
// it during the removal gets it back under its name.
TEST(CheckedReplace, AFileHeldOpenElsewhereIsNotRemovedUnderIt) {
  {
    TempDir t;
    auto target = t.write("d/config", "old\n");
    FileHolder editor(target, O_WRONLY);
    ASSERT_TRUE(editor.holding());
    int pauses = 0;
    // Same count as for a replacement: three tries with two pauses, then busy, and the file keeps
    // its name and content.
    auto r = files::remove_checked(files::system(), target, "old\n", files::OpenWait{3, [&](int) { ++pauses; }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), files::WriteFailure::busy);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(TempDir::read(target), "old\n");
    EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
  }
  {
    TempDir t;
    auto target = t.write("d/config", "old\n");
    // Opened for both reading and writing here, which must hold up a removal no more lastingly
    // than the write-only case.
    FileHolder editor(target, O_RDWR);
    ASSERT_TRUE(editor.holding());
    auto r =
        files::remove_checked(files::system(), target, "old\n", files::OpenWait{3, [&](int) { editor.release(); }});
    ASSERT_TRUE(r.ok()) << r.failure().detail;
    EXPECT_TRUE(names_in(t / "d").empty());
  }
  class OpensAtTheRename : public files::ForwardingFileSystem {
   public:
    explicit OpensAtTheRename(std::filesystem::path target) : target_(std::move(target)) {}
    int rename(const files::Path& from, const files::Path& to) override {
      // Watches renames away from the target, since a removal first moves the file aside. The
      // rename that brings it back has the target as its destination and does not match.
      if (from == target_ && !tried_) {
        tried_ = true;
        int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        refused = fd < 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
      }
      return base_.rename(from, to);
    }
    bool refused = false;

   private:
    std::filesystem::path target_;
    bool tried_ = false;
  };
  TempDir t;
  auto target = t.write("d/config", "old\n");
  OpensAtTheRename fs(target);
  auto r = files::remove_checked(fs, target, "old\n");
  EXPECT_TRUE(fs.refused);
  // The removal had already taken the name away when the open came, so it must undo that and
  // report a change, not success.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), files::WriteFailure::changed);
  EXPECT_EQ(TempDir::read(target), "old\n");
  EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"config"});
}

TEST(CheckedReplace, TheReplacedFilesModeAndOwnerStayACreatedFileIs0600) {
  for (unsigned mode : {0644u, 0640u, 0600u, 0755u}) {
    SCOPED_TRACE(mode);
    TempDir t;
    auto target = t.write("d/config", "old\n");
    // Set explicitly, because the mode a file is created with depends on the umask. 0755 is among
    // the modes to show that execute bits are carried over too.
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(files::replace_checked(files::system(), target, "new\n", std::string_view("old\n")).ok());
    EXPECT_EQ(TempDir::read(target), "new\n");
    EXPECT_EQ(mode_of(target), mode);
    // And back again, as a switch back does.
    ASSERT_TRUE(files::replace_checked(files::system(), target, "old\n", std::string_view("new\n")).ok());
    EXPECT_EQ(mode_of(target), mode);
  }
  TempDir t;
  std::filesystem::create_directories(t / "d");
  ::umask(022);
  // Under umask 022 a file created with the usual 0666 would come out as 0644, so 0600 can only
  // come from the mode the replacement itself asks for.
  ASSERT_TRUE(files::replace_checked(files::system(), t / "d/key.json", "{\"key\":1}\n", std::nullopt).ok());
  EXPECT_EQ(mode_of(t / "d/key.json"), 0600u);
}

TEST(CheckedReplace, RootGivesTheReplacedFileBackToItsOwner) {
  // Giving a file to another user takes root, so there is nothing to check without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  auto target = t.write("d/config", "old\n");
  // Both directories are opened to others so that the unprivileged child below can reach the
  // target; otherwise its open would fail whoever owned the file.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "d").c_str(), 0755), 0);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(files::replace_checked(files::system(), target, "new\n", std::string_view("old\n")).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Its owner can still edit it.
  EXPECT_EQ(ortavi_platform_testing::as_nobody([&] {
              int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              if (fd < 0) return std::string("refused");
              ::close(fd);
              return std::string("ok");
            }),
            "ok");
}

// A disk that really fills up: the failure carries ENOSPC and the file stays.
TEST(CheckedReplace, AFullDiskIsAWriteFailureWithItsCause) {
  TempDir t;
  // The body runs in a forked child, where a failed expectation would not reach the parent's test
  // result, so everything is packed into one string and compared outside. 256 KiB cannot fit into
  // a 64 KiB mount, so the space truly runs out.
  auto got = ortavi_platform_testing::in_small_tmpfs(t / "small", 64 * 1024, [](const std::filesystem::path& d) {
    ortavi_platform_testing::write_file(d / "config", "old\n");
    const std::string big(256 * 1024, 'x');
    auto r = files::replace_checked(files::system(), d / "config", big, std::string_view("old\n"));
    if (r.ok()) return std::string("written");
    std::string out = std::to_string(static_cast<int>(r.kind())) + ":" + std::to_string(r.failure().error);
    out += ":" + TempDir::read(d / "config");
    // The number of entries left: 1 means that the half-written temporary file was cleaned up and
    // the target is alone.
    out += ":" + std::to_string(std::distance(std::filesystem::directory_iterator(d), {}));
    return out;
  });
  // No answer means that the mount could not be made, not that the replacement failed, so the test
  // is skipped.
  if (!got) GTEST_SKIP() << "no tmpfs mount in this sandbox";
  EXPECT_EQ(*got,
            std::to_string(static_cast<int>(files::WriteFailure::write)) + ":" + std::to_string(ENOSPC) + ":old\n:1");
}

// Written ahead, a replacement takes that very file: the flush happened
// before, and nothing of it is left behind whichever way the replacement
// ends. Unused, it is removed; one for another target is not taken.
TEST(CheckedReplace, AReplacementStagedAheadIsTheFileThatLands) {
  enum class Then { replace, replace_changed, create, create_taken, drop, other_target };
  struct Case {
    const char* name;
    Then then;
    const char* answer;  // what the target holds after
    bool ok;
  };
  const Case cases[] = {
      {"replaced", Then::replace, "new\n", true},
      {"changed meanwhile", Then::replace_changed, "theirs\n", false},
      {"created", Then::create, "new\n", true},
      {"created where one appeared", Then::create_taken, "theirs\n", false},
      {"dropped unused", Then::drop, "old\n", true},
      {"given for another target", Then::other_target, "new\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto target = t / "config";
    // In these two cases the target does not exist at the start, which also decides the file count
    // after staging and the empty expectation given to the replacement.
    const bool creating = c.then == Then::create || c.then == Then::create_taken;
    if (!creating) ortavi_platform_testing::write_file(target, "old\n");
    const auto staged_for = c.then == Then::other_target ? t / "other" : target;
    bool ok = true;
    {
      // Lives in a block of its own: its destructor removes a staged file that was not used, and
      // that must have happened before the directory is listed at the end.
      files::StagedReplacement ahead = files::stage_replacement(files::system(), staged_for, "new\n");
      std::vector<std::string> names = names_in(t.path());
      ASSERT_EQ(names.size(), creating ? 1u : 2u);  // the staged file is there, flushed, before the replacement
      // Written between staging and replacing, which is the gap that staging ahead opens up. The
      // check has to be made at the replacement, not at the staging.
      if (c.then == Then::replace_changed || c.then == Then::create_taken) {
        ortavi_platform_testing::write_file(target, "theirs\n");
      }
      if (c.then != Then::drop) {
        std::optional<std::string_view> expected;
        // Stays "old\n" even where the target now holds "theirs\n"; that mismatch is what makes
        // the replacement report a change.
        if (!creating) expected = "old\n";
        auto r =
            files::replace_checked(files::system(), target, "new\n", expected, {}, files::DirectoryFlush::now, &ahead);
        ok = r.ok();
        if (!ok) {
          EXPECT_EQ(r.kind(), files::WriteFailure::changed) << r.failure().detail;
        }
      }
    }
    // For the dropped case no replacement is run, so this is the initial true; what matters there
    // is that the target is unchanged and the staged file gone.
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(TempDir::read(target), c.answer);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"config"});
  }
}

// A staging that failed is answered by the replacement that uses it, as its
// own writing would have failed there, and the target stays as it was.
TEST(CheckedReplace, AStagingThatFailedIsTheReplacementsFailure) {
  TempDir t;
  auto got = ortavi_platform_testing::in_small_tmpfs(t / "small", 64 * 1024, [](const std::filesystem::path& d) {
    ortavi_platform_testing::write_file(d / "config", "old\n");
    const std::string big(256 * 1024, 'x');
    files::StagedReplacement ahead = files::stage_replacement(files::system(), d / "config", big);
    // Counted before the replacement, to show that the failed staging had already cleaned up after
    // itself: 1 is the target alone.
    const auto left = std::distance(std::filesystem::directory_iterator(d), {});
    auto r = files::replace_checked(files::system(), d / "config", big, std::string_view("old\n"), {},
                                    files::DirectoryFlush::now, &ahead);
    if (r.ok()) return std::string("written");
    return std::to_string(static_cast<int>(r.kind())) + ":" + std::to_string(r.failure().error) + ":" +
           TempDir::read(d / "config") + ":" + std::to_string(left) + ":" +
           std::to_string(std::distance(std::filesystem::directory_iterator(d), {}));
  });
  if (!got) GTEST_SKIP() << "no tmpfs mount in this sandbox";
  // Same kind and error as when the replacement writes the file itself, so a caller need not tell
  // the two apart. The two trailing counts are the entries after staging and after the
  // replacement.
  EXPECT_EQ(*got,
            std::to_string(static_cast<int>(files::WriteFailure::write)) + ":" + std::to_string(ENOSPC) + ":old\n:1:1");
}

}  // namespace
