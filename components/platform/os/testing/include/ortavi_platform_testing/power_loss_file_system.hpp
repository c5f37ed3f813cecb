// A file system that forgets, on a simulated power loss, whatever was not
// flushed: file data written since the file's last full flush, and names
// created, renamed or removed in a directory since that directory's last
// flush. Works on real files under one root directory.
//
// Every file and name under the root counts as durable when the double is
// made and again after each `power_loss()`. `fail_from(n)` makes the n-th
// changing call (1-based) and every later one fail with EIO, as a machine
// that lost power part-way through an operation. Safe to call from several
// threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "ortavi_platform/files.hpp"

namespace ortavi_platform_testing {

class PowerLossFileSystem final : public ortavi_platform::files::ForwardingFileSystem {
 public:
  explicit PowerLossFileSystem(std::filesystem::path root);

  // The calls that change the disk (writes, flushes, renames, creation,
  // modes, removals, times) made so far.
  int changes() const {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    return changes_;
  }
  void fail_from(int n) {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    fail_from_ = n;
  }

  // Puts every file and directory entry under the root back to its last
  // flushed state, then counts the result as durable and stops failing.
  void power_loss();

  using Path = ortavi_platform::files::Path;
  using Fd = ortavi_platform::files::Fd;
  int open(const Path& p, int flags, mode_t mode, Fd* out) override;
  int open_directory(const Path& p, Fd* out) override;
  int write_all(int fd, std::string_view bytes) override;
  int write_at(int fd, std::string_view bytes, std::uint64_t offset) override;
  int full_sync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int rename(const Path& from, const Path& to) override;
  int exchange(const Path& a, const Path& b) override;
  int link(const Path& from, const Path& to) override;
  int unlink(const Path& p) override;
  int rmdir(const Path& p) override;
  int mkdir(const Path& p, mode_t mode) override;
  int create_directories(const Path& p, mode_t mode) override;
  int set_mtime(int fd, std::int64_t sec, std::int64_t nsec) override;
  int create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) override;

 private:
  struct Data {
    std::string bytes;
    std::uint32_t mode = 0600;
  };
  bool cut();  // counts one change; true once power is gone
  void snapshot();
  void flush_directory(const Path& dir);

  mutable std::recursive_mutex mu_;
  std::filesystem::path root_;
  int changes_ = 0;
  int fail_from_ = 0;
  std::map<std::uint64_t, Data> durable_data_;                          // by inode
  std::map<Path, std::map<std::string, std::uint64_t>> durable_names_;  // dir -> name -> inode
  std::map<int, Path> directories_;                                     // open directory handles
  std::uint64_t next_freed_ = std::uint64_t{1} << 63;                   // keys of freed files' data
};

}  // namespace ortavi_platform_testing
