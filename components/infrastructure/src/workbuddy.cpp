#include "ortavi_infrastructure/workbuddy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure::workbuddy {

namespace files = ortavi_platform::files;
namespace time = ortavi_platform::time;

struct WriteLock::State {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  LockOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  // Held with an advisory lock for the lock's lifetime: the system lets it
  // go when we end, however we end, which tells a lock of ours abandoned.
  files::Fd owner;
};

namespace {

// Whole seconds from `then` to `now`, cut towards zero (negative: the future).
std::int64_t whole_seconds(time::UtcTime now, std::int64_t sec, std::int64_t nsec) {
  __int128 ns = (static_cast<__int128>(now.unix_seconds()) - sec) * 1000000000 +
                (static_cast<__int128>(now.subsec_nanos()) - nsec);
  return static_cast<std::int64_t>(ns / 1000000000);
}

void heartbeat(WriteLock::State* s) {
  files::FileSystem& fs = files::system();
  std::unique_lock<std::mutex> lock(s->mu);
  while (true) {
    if (s->cv.wait_for(lock, s->options.heartbeat, [s] { return s->stop; })) return;
    files::Fd fd;
    if (fs.open_directory(s->path, &fd) != 0) return;
    // Never refresh a directory someone else made in our place.
    files::FileStatus st;
    if (fs.fstat(fd.get(), &st) != 0 || st.device != s->device || st.inode != s->inode) return;
    time::UtcTime now = s->options.clock->now();
    if (fs.set_mtime(fd.get(), now.unix_seconds(), now.subsec_nanos()) != 0) return;
  }
}

// Our mark on a lock directory of ours: process id and host. WorkBuddy
// neither reads nor minds an extended attribute, and a directory it made in
// our place has none.
constexpr const char* kOwnerAttr = "user.ortavi.lock";

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string own_mark() { return std::to_string(::getpid()) + " " + host_name() + "\n"; }

// The host named by a mark "<pid> <host>\n"; empty when it is none.
std::string marked_host(const files::Fd& fd) {
  char buf[320];
  ssize_t n = ::fgetxattr(fd.get(), kOwnerAttr, buf, sizeof buf);
  if (n <= 0) return {};
  std::string mark(buf, static_cast<std::size_t>(n));
  std::size_t sp = mark.find(' ');
  if (sp == std::string::npos || mark.back() != '\n') return {};
  return mark.substr(sp + 1, mark.size() - sp - 2);
}

int flock_now(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// A lock directory of ours whose process has ended (on this host, and
// nobody holds its advisory lock) is removed at once, whatever its age.
// Answers whether it is gone.
bool remove_if_ours_abandoned(files::FileSystem& fs, const std::filesystem::path& lock, const files::FileStatus& seen) {
  files::Fd fd;
  if (fs.open(lock, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd) != 0) return false;
  files::FileStatus st;
  if (fs.fstat(fd.get(), &st) != 0 || st.device != seen.device || st.inode != seen.inode) return false;
  const std::string host = marked_host(fd);
  if (host.empty() || host != host_name()) return false;
  if (flock_now(fd.get()) != 0) return false;
  // Still that directory under the name (the open handle keeps its inode).
  files::FileStatus now;
  if (fs.lstat(lock, &now) != 0 || now.device != st.device || now.inode != st.inode) return false;
  return fs.rmdir(lock) == 0;
}

// A lock directory that could not be made for a reason of the disk's, not
// because someone holds it.
AppError not_created(int e) {
  if (auto named = profile_store::write_cause(e)) return std::move(*named);
  return profile_store::failure("WRITE_FAILED", "无法创建配置写入锁，配置未写入。")
      .with_detail(ortavi_platform::errno_detail("create lock", e));
}

}  // namespace

AppError busy() { return AppError::make("WORKBUDDY_CONFIG_BUSY", "WorkBuddy 正在修改模型配置，请稍后重试。", true); }

std::filesystem::path lock_path(const std::filesystem::path& models_path) {
  if (!models_path.has_filename()) return {};
  std::string name = ortavi_platform::unicode::to_utf8_lossy(models_path.filename().string());
  return models_path.parent_path() / ("." + name + ".workbuddy.lock");
}

Result<WriteLock> WriteLock::acquire(const std::filesystem::path& models_path, LockOptions options) {
  if (options.clock == nullptr) options.clock = &time::system_clock();
  files::FileSystem& fs = files::system();
  std::filesystem::path dir = models_path.parent_path();
  if (dir.empty() || !models_path.has_filename()) return busy();
  if (int e = fs.create_directories(dir, 0777)) return not_created(e);
  std::filesystem::path lock = lock_path(models_path);

  files::FileStatus st;
  if (fs.lstat(lock, &st) == 0 && st.type == files::FileType::directory) {
    bool gone = false;
    if (st.has_mtime) {
      std::int64_t age = whole_seconds(options.clock->now(), st.mtime_sec, st.mtime_nsec);
      if (age >= options.stale_after.count()) {
        if (fs.rmdir(lock) != 0) return busy();
        gone = true;
      }
    }
    if (!gone) (void)remove_if_ours_abandoned(fs, lock, st);
  }

  if (FAULT_POINT("workbuddy.lock") != 0) return busy();
  if (int e = fs.mkdir(lock, 0777)) return e == EEXIST ? busy() : not_created(e);

  auto state = std::make_unique<State>();
  state->path = lock;
  state->options = std::move(options);
  files::FileStatus mine;
  if (fs.lstat(lock, &mine) != 0 || mine.type != files::FileType::directory) {
    (void)fs.rmdir(lock);
    return busy();
  }
  state->device = mine.device;
  state->inode = mine.inode;
  // Locked before it is marked, so a mark is never seen unlocked while we
  // run. Where either is refused the directory only ages, as WorkBuddy's do.
  if (fs.open(lock, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &state->owner) == 0) {
    files::FileStatus held;
    if (fs.fstat(state->owner.get(), &held) == 0 && held.device == mine.device && held.inode == mine.inode &&
        flock_now(state->owner.get()) == 0) {
      const std::string mark = own_mark();
      (void)::fsetxattr(state->owner.get(), kOwnerAttr, mark.data(), mark.size(), 0);
    } else {
      state->owner.reset();
    }
  }
  try {
    state->thread = std::thread(heartbeat, state.get());
  } catch (const std::system_error&) {
    // No lock without a heartbeat.
    (void)fs.rmdir(lock);
    return busy();
  }
  return WriteLock(std::move(state));
}

WriteLock::WriteLock(std::unique_ptr<State> s) : s_(std::move(s)) {}
WriteLock::WriteLock(WriteLock&&) noexcept = default;

WriteLock& WriteLock::operator=(WriteLock&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

WriteLock::~WriteLock() { release(); }

const std::filesystem::path& WriteLock::path() const { return s_->path; }

void WriteLock::release() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  if (s_->thread.joinable()) s_->thread.join();
  files::FileSystem& fs = files::system();
  files::FileStatus st;
  if (fs.lstat(s_->path, &st) == 0 && st.type == files::FileType::directory && st.device == s_->device &&
      st.inode == s_->inode) {
    (void)fs.rmdir(s_->path);
  }
  s_->owner.reset();  // after the removal: never a marked directory left unlocked
  s_.reset();
}

}  // namespace ortavi_infrastructure::workbuddy
