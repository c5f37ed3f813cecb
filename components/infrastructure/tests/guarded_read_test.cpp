/*
 * Drives the guarded document reader in both its forms: authorize_agent_document pins a path's
 * identity and read_authorized checks it while reading, while read_agent_document does both in one
 * call. A table of cases prepares a file in a fresh temporary directory, may change it between the
 * steps or from inside the reader's own file calls, then compares the error code or the text,
 * flags and hash. Separate tests pin messages and retryable flags, the canonical target of a
 * symlink and the permission error seen by an unprivileged child. The last test compares errors
 * raised across the stores with the domain's error table.
 */
#include "ortavi_infrastructure/guarded_read.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/harness.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_infrastructure/workbuddy.hpp"
#include "ortavi_platform/aes.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace files = ortavi_platform::files;
using ortavi_infrastructure::authorize_agent_document;
using ortavi_infrastructure::read_agent_document;
using ortavi_infrastructure::read_authorized;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_file;

namespace {

// Runs a hook once, at the first read or open, to change the file under the reader.
class Disturbing : public files::ForwardingFileSystem {
 public:
  // Called before the real read, when the reader already holds the file open, so the change lands
  // between its open and its first bytes. An empty hook is skipped.
  std::function<void()> on_first_read;
  std::function<void()> on_open;
  int read(int fd, char* buf, std::size_t cap, std::size_t* n) override {
    // The exchange empties the member before the hook is called, so later reads pass straight
    // through and the change happens once.
    if (on_first_read) std::exchange(on_first_read, nullptr)();
    return ForwardingFileSystem::read(fd, buf, cap, n);
  }
  int open_read_nofollow(const files::Path& p, files::Fd* out) override {
    // The hook runs before the real open, so the path may name something else by the time a
    // descriptor is made.
    if (on_open) std::exchange(on_open, nullptr)();
    return ForwardingFileSystem::open_read_nofollow(p, out);
  }
};

// The temporary file sits beside the target so that the rename stays on one file system and swaps
// the name in one step. The target then names a new inode, while a descriptor open on the old file
// still sees the old content.
void replace_with(const std::filesystem::path& target, std::string_view content) {
  auto tmp = target.parent_path() / "replacement.tmp";
  write_file(tmp, content);
  std::filesystem::rename(tmp, target);
}

// One row of the table. An empty function skips its step, and a row with an error has its text and
// flags ignored.
struct Case {
  const char* name;
  std::string content;
  // Returns the path to authorize (default: the file "cfg.json" with `content`).
  std::function<std::filesystem::path(const TempDir&)> setup;
  // Runs after authorization, before the read.
  std::function<void(const TempDir&)> after_authorize;
  // Called before the read starts, and only arms hooks on the file system it is given; the change
  // itself happens inside the reader.
  std::function<void(const TempDir&, Disturbing&)> disturb;
  const char* error = nullptr;  // nullptr: the read succeeds
  std::string text = {};
  bool had_bom = false;
  bool has_crlf = false;
};

std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(ReadAuthorized, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  // The size limit is inclusive: 2097152 bytes (2 * 1024 * 1024) are read whole and one more is
  // refused. The expected text lacks the byte-order mark but keeps line endings as they are, and
  // has_crlf needs the pair, so a lone CR leaves it false. The UTF-16 row gives its length, 6,
  // because a plain literal would end at the first NUL.
  const std::vector<Case> cases = {
      {"plain text", "{\"a\":1}\n", {}, {}, {}, nullptr, "{\"a\":1}\n"},
      {"exactly 2 MiB", bytes(2097152), {}, {}, {}, nullptr, bytes(2097152)},
      {"2 MiB and one byte", bytes(2097153), {}, {}, {}, "FILE_TOO_LARGE"},
      {"grown past 2 MiB after authorizing",
       "{}",
       {},
       [](const TempDir& t) { write_file(t / "cfg.json", bytes(2097153)); },
       {},
       "FILE_TOO_LARGE"},
      {"byte-order mark", bom + "{}", {}, {}, {}, nullptr, "{}", true},
      {"only a byte-order mark", bom, {}, {}, {}, nullptr, "", true},
      {"lone EF BB", "\xEF\xBB", {}, {}, {}, "ENCODING_UNSUPPORTED"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), {}, {}, {}, "ENCODING_UNSUPPORTED"},
      {"invalid byte late", "{\"a\":\"\xC3\x28\"}", {}, {}, {}, "ENCODING_UNSUPPORTED"},
      {"CRLF", "a=1\r\nb=2\r\n", {}, {}, {}, nullptr, "a=1\r\nb=2\r\n", false, true},
      {"lone CR", "a=1\rb=2\n", {}, {}, {}, nullptr, "a=1\rb=2\n", false, false},
      {"BOM and CRLF", bom + "x\r\n", {}, {}, {}, nullptr, "x\r\n", true, true},
      {"empty file", "", {}, {}, {}, nullptr, ""},
      {"a symlink pins its target",
       "linked",
       [](const TempDir& t) {
         // The link itself is returned, so authorization starts from link.json and must end up at
         // cfg.json.
         std::filesystem::create_symlink(t / "cfg.json", t / "link.json");
         return t / "link.json";
       },
       {},
       {},
       nullptr,
       "linked"},
      {"a directory", "", [](const TempDir& t) { return t.path(); }, {}, {}, "SOURCE_NOT_FILE"},
      {"a missing file", "", [](const TempDir& t) { return t / "missing.json"; }, {}, {}, "FILE_NOT_FOUND"},
      {"a path through a file", "", [](const TempDir& t) { return t / "cfg.json" / "x"; }, {}, {}, "FILE_READ_ERROR"},
      {"a FIFO",
       "",
       [](const TempDir& t) {
         ::mkfifo((t / "fifo").c_str(), 0600);
         // Nothing ever writes to this FIFO, so a reader that waited for a writer would hang here
         // instead of failing.
         return t / "fifo";
       },
       {},
       {},
       "SOURCE_NOT_FILE"},
      {"replaced by another file after authorizing",
       "old",
       {},
       [](const TempDir& t) { replace_with(t / "cfg.json", "new"); },
       {},
       "FILE_CHANGED_DURING_READ"},
      {"a symlinked parent",
       "inside",
       [](const TempDir& t) {
         // The default cfg.json goes unused in this row; the authorized path is the one under
         // real.
         write_file(t / "real/cfg.json", "real");
         write_file(t / "other/cfg.json", "other");
         return t / "real/cfg.json";
       },
       [](const TempDir& t) {
         // The path string stays valid but now leads through a linked parent to another inode. Its
         // last component is still a regular file, so a check for a link at the end of the path
         // alone would miss this.
         std::filesystem::rename(t / "real", t / "moved");
         std::filesystem::create_directory_symlink(t / "other", t / "real");
       },
       {},
       "FILE_CHANGED_DURING_READ"},
      {"replaced in mid-read",
       "original content",
       {},
       {},
       [](const TempDir& t, Disturbing& d) { d.on_first_read = [&t] { replace_with(t / "cfg.json", "replacement"); }; },
       "FILE_CHANGED_DURING_READ"},
      {"appended to in mid-read",
       "original",
       {},
       {},
       [](const TempDir& t, Disturbing& d) {
         // Appending keeps the inode, so identity alone cannot reveal the change; the size grows
         // from 8 bytes to 12.
         d.on_first_read = [&t] {
           int fd = ::open((t / "cfg.json").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
           (void)!::write(fd, "more", 4);
           ::close(fd);
         };
       },
       "FILE_CHANGED_DURING_READ"},
      {"modification time touched in mid-read",
       "original",
       {},
       {},
       [](const TempDir& t, Disturbing& d) {
         d.on_first_read = [&t] {
           // UTIME_OMIT leaves the access time alone and only the modification time is set. Inode,
           // size and content stay the same, so the reader has to compare timestamps to notice.
           struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 0}};
           ::utimensat(AT_FDCWD, (t / "cfg.json").c_str(), ts, 0);
         };
       },
       "FILE_CHANGED_DURING_READ"},
      {"a link swapped in at the open",
       "original",
       {},
       {},
       [](const TempDir& t, Disturbing& d) {
         // The path was a regular file when its identity was taken and is a link when opened. The
         // open refuses the link, hence a read error and not FILE_CHANGED_DURING_READ.
         d.on_open = [&t] {
           write_file(t / "elsewhere", "x");
           std::filesystem::remove(t / "cfg.json");
           std::filesystem::create_symlink(t / "elsewhere", t / "cfg.json");
         };
       },
       "FILE_READ_ERROR"},
      {"a FIFO swapped in at the open does not hang",
       "original",
       {},
       {},
       [](const TempDir& t, Disturbing& d) {
         // The new FIFO has no writer, so an open that waited for one would block the whole test
         // run.
         d.on_open = [&t] {
           std::filesystem::remove(t / "cfg.json");
           ::mkfifo((t / "cfg.json").c_str(), 0600);
         };
       },
       "SOURCE_NOT_FILE"},
  };

  // Each case both ways: authorized, then read; and in one call, where a
  // change made after authorizing is made at the open instead, the first
  // step after the path's identity is taken.
  for (const Case& c : cases) {
    for (const bool fused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fused ? ", in one call" : ""));
      // A new directory and a new Disturbing for each run keep changed files and unfired hooks out
      // of the next one.
      TempDir t;
      write_file(t / "cfg.json", c.content);
      // The file is written before setup runs because some rows link to it or use it as a parent
      // directory.
      std::filesystem::path p = c.setup ? c.setup(t) : t / "cfg.json";
      Disturbing fs;
      std::optional<ortavi_platform::AppError> error;
      ortavi_infrastructure::DocumentRead r;
      if (fused) {
        // No row has both after_authorize and disturb, so the two never compete for on_open.
        if (c.after_authorize) fs.on_open = [&] { c.after_authorize(t); };
        if (c.disturb) c.disturb(t, fs);
        auto got = read_agent_document(p, fs);
        if (got.ok()) {
          EXPECT_EQ(got->document.path, std::filesystem::canonical(p));
          struct stat st {};
          ASSERT_EQ(::stat(got->document.path.c_str(), &st), 0);
          // A successful row leaves the file alone after the read, so a stat made now must agree
          // with what the reader reported.
          EXPECT_EQ(got->after.inode, st.st_ino);
          EXPECT_EQ(got->after.mtime_nsec, static_cast<std::int64_t>(st.st_mtim.tv_nsec));
          r = std::move(got->read);
        } else {
          error = got.error();
        }
      } else {
        auto doc = authorize_agent_document(p);
        if (doc.ok()) {
          if (c.after_authorize) c.after_authorize(t);
          if (c.disturb) c.disturb(t, fs);
          auto read = read_authorized(*doc, fs);
          if (read.ok()) {
            r = std::move(*read);
          } else {
            error = read.error();
          }
        } else {
          error = doc.error();
        }
      }
      if (c.error != nullptr) {
        // Either step may have failed, and a row does not say which: a file of 2097153 bytes is
        // refused at authorizing, the one grown later only at the read.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, c.error);
        continue;
      }
      ASSERT_FALSE(error.has_value()) << error->code;
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.had_bom, c.had_bom);
      EXPECT_EQ(r.has_crlf, c.has_crlf);
      // The hash covers the raw bytes: for the byte-order mark row that is five bytes, although
      // text holds only two.
      std::string on_disk = TempDir::read(p);
      EXPECT_EQ(r.content_hash, ortavi_platform::digest::sha256_hex(on_disk));
      if (fused) {
        // Only the two-step form fills in the time of reading.
        EXPECT_EQ(r.read_at, "");
        continue;
      }
      // The checks fit the form YYYY-MM-DDThh:mm:ss.mmmZ, with T at index 10, the point at 19 and
      // Z as the last of 24 characters.
      ASSERT_EQ(r.read_at.size(), 24u);
      EXPECT_EQ(r.read_at[10], 'T');
      EXPECT_EQ(r.read_at[19], '.');
      EXPECT_EQ(r.read_at.back(), 'Z');
    }
  }
}

TEST(ReadAuthorized, ErrorsAndTheirFlags) {
  TempDir t;
  auto big = authorize_agent_document(write_file(t / "big", bytes(2097153)));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "配置文件超过 2 MiB 安全上限。");
  EXPECT_FALSE(big.error().retryable);
  auto dir = authorize_agent_document(t.path());
  EXPECT_EQ(dir.error().message, "仅支持普通配置文件。");
  EXPECT_FALSE(dir.error().retryable);

  // The byte 0xFF never occurs in UTF-8. Authorizing still succeeds, because the content is judged
  // only when it is read.
  auto doc = authorize_agent_document(write_file(t / "x", "\xFF"));
  ASSERT_TRUE(doc.ok());
  auto r = read_authorized(*doc);
  EXPECT_EQ(r.error().message, "仅支持 UTF-8 配置；未转换或修改源文件。");
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(TempDir::read(t / "x"), "\xFF");  // untouched

  // ELOOP, the usual errno for a refused link, falls under the general read error, in line with
  // the swapped-link row of the table.
  EXPECT_EQ(ortavi_infrastructure::io_error(ENOENT).message, "未找到配置文件。");
  EXPECT_EQ(ortavi_infrastructure::io_error(EPERM).code, "PERMISSION_DENIED");
  EXPECT_EQ(ortavi_infrastructure::io_error(ELOOP).code, "FILE_READ_ERROR");
  EXPECT_EQ(ortavi_infrastructure::io_error(EIO).message, "无法安全读取配置文件。");
}

TEST(ReadAuthorized, SymlinkIsPinnedToItsCanonicalTarget) {
  TempDir t;
  auto target = write_file(t / "dir/real.json", "{}");
  std::filesystem::create_symlink(target, t / "alias.json");
  auto doc = authorize_agent_document(t / "alias.json");
  ASSERT_TRUE(doc.ok());
  // The link is resolved at authorization, so the document carries the target's path and inode and
  // the read no longer depends on the link.
  EXPECT_EQ(doc->path, std::filesystem::canonical(target));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(doc->inode, static_cast<std::uint64_t>(st.st_ino));
}

// Permission checks do not apply to root: the child drops to nobody.
TEST(ReadAuthorized, UnreadableFileIsPermissionDenied) {
  // Mode 0755 on the directory lets another user reach and stat the file, while 0600 stops them
  // opening it. So authorizing must succeed and only the read may fail.
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  auto p = write_file(t / "secret.json", "{}");
  ::chmod(p.c_str(), 0600);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the parent's TempDir destructor nor carries
  // on with the remaining tests.
  if (pid == 0) {
    // The group is changed first, since after setuid the process may no longer change it. Exit
    // codes tell the steps apart: 3 for this drop, 4 for authorizing, 1 for a wrong read result.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto doc = authorize_agent_document(p);
    if (!doc.ok()) ::_exit(4);
    auto r = read_authorized(*doc);
    ::_exit(!r.ok() && r.error().code == "PERMISSION_DENIED" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// Every error the stores raise carries the vocabulary's retryable flag.

namespace {

TEST(StoreErrors, FlagsAgreeWithTheVocabulary) {
  TempDir t;
  // Each error() here relies on its call failing, and the file holding 0xFF relies on
  // authorization accepting it before the read refuses it.
  std::vector<ortavi_platform::AppError> seen = {
      ortavi_infrastructure::io_error(ENOENT),
      ortavi_infrastructure::io_error(EACCES),
      ortavi_infrastructure::io_error(EIO),
      ortavi_infrastructure::harness::busy(),
      ortavi_infrastructure::workbuddy::busy(),
      authorize_agent_document(t.path()).error(),
      authorize_agent_document(write_file(t / "big", bytes(2097153))).error(),
      read_authorized(*authorize_agent_document(write_file(t / "bad", "\xFF"))).error(),
      ortavi_infrastructure::profile_store::atomic_write("relative", "").error(),
      ortavi_infrastructure::profile_store::read_bounded(t / "none").error(),
  };
  for (const auto& e : seen) {
    SCOPED_TRACE(e.code);
    const auto* row = ortavi_domain::find_error_code(e.code);
    ASSERT_NE(row, nullptr);
    // The flag depends on the subsystem and may be absent, so a code with no answer for the stores
    // fails before the comparison.
    auto flag = row->retryable(ortavi_domain::Subsystem::stores);
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(*flag, e.retryable);
  }
}

}  // namespace
