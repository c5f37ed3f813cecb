#include "ortavi_infrastructure/workbuddy.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

}  // namespace

AppError busy() {
  return AppError::make("WORKBUDDY_CONFIG_BUSY", "WorkBuddy 正在修改模型配置，请稍后重试。", true);
}

std::filesystem::path lock_path(const std::filesystem::path& models_path) {
  if (!models_path.has_filename()) return {};
  std::string name = ortavi_platform::unicode::to_utf8_lossy(models_path.filename().string());
  return models_path.parent_path() / ("." + name + ".workbuddy.lock");
}

Result<WriteLock> WriteLock::acquire(const std::filesystem::path& models_path,
                                     LockOptions options) {
  if (options.clock == nullptr) options.clock = &time::system_clock();
  files::FileSystem& fs = files::system();
  std::filesystem::path dir = models_path.parent_path();
  if (dir.empty() || !models_path.has_filename()) return busy();
  if (fs.create_directories(dir, 0777) != 0) return busy();
  std::filesystem::path lock = lock_path(models_path);

  files::FileStatus st;
  if (fs.lstat(lock, &st) == 0 && st.type == files::FileType::directory && st.has_mtime) {
    std::int64_t age = whole_seconds(options.clock->now(), st.mtime_sec, st.mtime_nsec);
    if (age >= options.stale_after.count()) {
      if (fs.rmdir(lock) != 0) return busy();
    }
  }

  if (FAULT_POINT("workbuddy.lock") != 0) return busy();
  if (fs.mkdir(lock, 0777) != 0) return busy();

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
  if (fs.lstat(s_->path, &st) == 0 && st.type == files::FileType::directory &&
      st.device == s_->device && st.inode == s_->inode) {
    (void)fs.rmdir(s_->path);
  }
  s_.reset();
}

}  // namespace ortavi_infrastructure::workbuddy
