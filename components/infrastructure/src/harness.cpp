#include "ortavi_infrastructure/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure::harness {

namespace files = ortavi_platform::files;

namespace {

std::string own_content() { return std::to_string(::getpid()) + "\n"; }

// Whether the lock file holds exactly our process id; any doubt is "no".
bool ours(const std::filesystem::path& p) {
  files::FileSystem& fs = files::system();
  files::Fd fd;
  if (fs.open_read_nofollow(p, &fd) != 0) return false;
  files::FileStatus st;
  if (fs.fstat(fd.get(), &st) != 0 || st.type != files::FileType::regular) return false;
  std::string want = own_content();
  std::string got;
  char buf[64];
  while (got.size() <= want.size()) {
    std::size_t n = 0;
    if (fs.read(fd.get(), buf, sizeof buf, &n) != 0) return false;
    if (n == 0) break;
    got.append(buf, n);
  }
  return got == want;
}

}  // namespace

AppError busy() { return AppError::make("HARNESS_CONFIG_BUSY", "Harness 正在修改配置，请稍后重试。", true); }

std::filesystem::path lock_target(const std::filesystem::path& path) {
  if (path.filename() == "cordis.patch.yml" && path.parent_path().parent_path().filename() == "profiles") {
    return path.parent_path() / "package.json";
  }
  return path;
}

std::filesystem::path lock_file(const std::filesystem::path& path) {
  std::filesystem::path target = lock_target(path);
  if (!target.has_filename()) return {};
  return target.parent_path() / (ortavi_platform::unicode::to_utf8_lossy(target.filename().string()) + ".lock");
}

namespace {

// Creates `lock` exclusively, holding `content` from its first moment: the
// content goes into an unnamed file that is then linked into place, so a
// stop in between leaves no lock at all rather than one naming no owner.
// Where unnamed files are not supported, created then written. 0 or errno.
int create_lock(const std::filesystem::path& lock, const std::string& content) {
  files::FileSystem& fs = files::system();
  files::Fd fd(::open(lock.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() >= 0) {
    if (int e = fs.write_all(fd.get(), content)) return e;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, lock.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
  }
  files::Fd plain;
  if (int e = fs.open(lock, O_WRONLY | O_CREAT | O_EXCL, 0600, &plain); e != 0) return e;
  if (int e = fs.write_all(plain.get(), content)) {
    plain.reset();
    (void)fs.unlink(lock);
    return e;
  }
  return 0;
}

// The process a lock file names: a decimal id above 0 and one line feed,
// read through `fd`; anything else names no one.
std::optional<pid_t> owner_of(int fd) {
  files::FileSystem& fs = files::system();
  std::string got;
  char buf[32];
  while (got.size() <= 21) {
    std::size_t n = 0;
    if (fs.read(fd, buf, sizeof buf, &n) != 0) return std::nullopt;
    if (n == 0) break;
    got.append(buf, n);
  }
  if (got.size() < 2 || got.size() > 21 || got.back() != '\n') return std::nullopt;
  long long v = 0;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i] < '0' || got[i] > '9') return std::nullopt;
    v = v * 10 + (got[i] - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Alive, or not ours to signal: either way not stale.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A lock file whose owner no longer runs on this machine is taken over.
// Two takers must not both win: only the one holding the advisory lock on
// the very file judged stale may remove it, and only while the name still
// leads to that file (its inode stays allocated while we hold it open, so a
// new lock cannot look like it). The new lock is then created exclusively
// as always. 0, or EEXIST when the lock stays someone else's.
int take_over(const std::filesystem::path& lock, const std::string& content) {
  files::FileSystem& fs = files::system();
  files::Fd fd;
  if (fs.open_read_nofollow(lock, &fd) != 0) return EEXIST;
  files::FileStatus judged;
  if (fs.fstat(fd.get(), &judged) != 0 || judged.type != files::FileType::regular) return EEXIST;
  const std::optional<pid_t> owner = owner_of(fd.get());
  if (!owner || running(*owner)) return EEXIST;
  if (fs.try_lock(fd.get()) != 0) return EEXIST;
  files::FileStatus now;
  if (fs.lstat(lock, &now) != 0 || now.device != judged.device || now.inode != judged.inode) return EEXIST;
  if (FAULT_POINT("harness.take_over") != 0 || fs.unlink(lock) != 0) return EEXIST;
  return create_lock(lock, content);
}

}  // namespace

Result<WriteLocks> WriteLocks::acquire(const std::vector<std::filesystem::path>& paths) {
  files::FileSystem& fs = files::system();
  WriteLocks locks;
  for (const std::filesystem::path& p : paths) {
    std::filesystem::path target = lock_target(p);
    std::filesystem::path dir = target.parent_path();
    // The earlier locks go with `locks` on every failure.
    if (dir.empty() || !target.has_filename()) return busy();
    std::filesystem::path lock = lock_file(p);
    // Whoever finds the agent busy learns which file blocks it.
    auto blocked = [&] { return busy().with_detail("lock file " + path_text(lock)); };
    // Only a lock that is there is "busy"; one the disk refused says why.
    auto not_created = [&](int e) {
      if (auto named = profile_store::write_cause(e))
        return std::move(*named).with_detail("lock file " + path_text(lock));
      return profile_store::failure("WRITE_FAILED", "无法创建配置写入锁，配置未写入。")
          .with_detail(ortavi_platform::errno_detail("create lock file", e) + ": " + path_text(lock));
    };
    if (int e = fs.create_directories(dir, 0777)) return not_created(e);
    if (FAULT_POINT("harness.lock") != 0) return blocked();
    const std::string content = own_content();
    int e = create_lock(lock, content);
    if (e == EEXIST) e = take_over(lock, content);
    if (e == EEXIST) return blocked();
    if (e != 0) return not_created(e);
    locks.held_.push_back(lock);
  }
  return locks;
}

WriteLocks& WriteLocks::operator=(WriteLocks&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::move(o.held_);
    o.held_.clear();
  }
  return *this;
}

void WriteLocks::release() {
  for (const std::filesystem::path& p : held_) {
    if (ours(p)) (void)files::system().unlink(p);
  }
  held_.clear();
}

}  // namespace ortavi_infrastructure::harness
