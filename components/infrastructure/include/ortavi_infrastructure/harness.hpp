// DeepSeek Harness's cooperative write locks: a file <target name> + ".lock"
// beside each target, created exclusively (0600) and holding the owner's
// process id and a line feed. Only its owner removes it, except a lock whose
// owner no longer runs on this machine: that one is stale and taken over.
#pragma once

#include <filesystem>
#include <vector>

#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::harness {

using ortavi_platform::AppError;
using ortavi_platform::Result;

// HARNESS_CONFIG_BUSY.
AppError busy();

// The file a path is locked through: a "cordis.patch.yml" whose directory's
// parent is named "profiles" is locked through "package.json" beside it.
std::filesystem::path lock_target(const std::filesystem::path& path);
// The lock file for a path (empty when the target has no name).
std::filesystem::path lock_file(const std::filesystem::path& path);

// All or none. A lock file already in place is taken over when the process
// it names has ended; otherwise HARNESS_CONFIG_BUSY, its detail naming the
// lock file. A lock file that cannot be created for another reason (a full
// disk, a read-only or protected directory) is WRITE_FAILED naming the
// cause. Release removes each lock file, in order, only while it still
// holds this process id.
class WriteLocks {
 public:
  static Result<WriteLocks> acquire(const std::vector<std::filesystem::path>& paths);
  WriteLocks(WriteLocks&& o) noexcept : held_(std::move(o.held_)) { o.held_.clear(); }
  WriteLocks& operator=(WriteLocks&& o) noexcept;
  WriteLocks(const WriteLocks&) = delete;
  WriteLocks& operator=(const WriteLocks&) = delete;
  ~WriteLocks() { release(); }

  const std::vector<std::filesystem::path>& held() const { return held_; }

 private:
  WriteLocks() = default;
  void release();
  std::vector<std::filesystem::path> held_;
};

}  // namespace ortavi_infrastructure::harness
