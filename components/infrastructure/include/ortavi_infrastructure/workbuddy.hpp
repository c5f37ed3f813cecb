// WorkBuddy's cooperative write lock: a directory "." + <models file name> +
// ".workbuddy.lock" beside the models file, created exclusively by the
// holder, its modification time refreshed every 2 seconds; one 30 seconds or
// more old is abandoned and may be taken over. A lock directory of ours is
// marked (an extended attribute naming our process and host) and held with
// an advisory lock while we hold it, so one that our own crash left behind is
// known abandoned at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "ortavi_platform/files.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_infrastructure::workbuddy {

using ortavi_platform::AppError;
using ortavi_platform::Result;

struct LockOptions {
  // The clock that judges staleness and stamps the heartbeat (the system's
  // when null); it must outlive the lock.
  const ortavi_platform::time::Clock* clock = nullptr;
  std::chrono::milliseconds heartbeat{2000};
  std::chrono::seconds stale_after{30};
};

// WORKBUDDY_CONFIG_BUSY: someone holds the lock.
AppError busy();

// The lock directory's path for a models file (empty when it has no name).
std::filesystem::path lock_path(const std::filesystem::path& models_path);

// Held while it lives; a heartbeat thread keeps the directory fresh. Release
// stops and joins the thread, then removes the directory only while it is
// still the one this lock created (same device and inode).
// A lock directory that cannot be made for another reason than that it is
// there (a full disk, a read-only or protected directory) is WRITE_FAILED
// naming the cause, not busy.
class WriteLock {
 public:
  static Result<WriteLock> acquire(const std::filesystem::path& models_path, LockOptions options = {});
  WriteLock(WriteLock&&) noexcept;
  WriteLock& operator=(WriteLock&&) noexcept;
  ~WriteLock();

  const std::filesystem::path& path() const;

  struct State;

 private:
  explicit WriteLock(std::unique_ptr<State> s);
  void release();
  std::unique_ptr<State> s_;
};

}  // namespace ortavi_infrastructure::workbuddy
