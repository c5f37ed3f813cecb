// The file-system calls the stores are built on, behind one interface.
//
// Every call answers 0 or the errno of the failure; results come back through
// out-parameters. Every descriptor is opened close-on-exec, so a launched
// agent never inherits one. `FileSystem` is abstract: `system()` is the real
// file system, and a test double must answer every call itself or pass it on
// explicitly (`ForwardingFileSystem`), so it cannot reach the disk by
// forgetting an override.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ortavi_platform::files {

using Path = std::filesystem::path;

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; answers close's errno (0 when it succeeded or nothing was open).
  int reset();

 private:
  int fd_ = -1;
};

enum class FileType { regular, directory, symlink, other };

// What stat, lstat and fstat report and the guarded reads compare.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileType type = FileType::other;
  std::uint64_t size = 0;
  bool has_mtime = false;  // false: the system reported no modification time
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Read-only, not following a symbolic link in the last component, not
  // blocking (a FIFO put in a file's place cannot hang the caller).
  virtual int open_read_nofollow(const Path& p, Fd* out) = 0;
  // Read-only, following links (the application's own files), not blocking.
  virtual int open_read(const Path& p, Fd* out) = 0;
  // open(2) with O_CLOEXEC added.
  virtual int open(const Path& p, int flags, mode_t mode, Fd* out) = 0;
  // A directory, read-only (for a directory flush or a timestamp).
  virtual int open_directory(const Path& p, Fd* out) = 0;

  virtual int stat(const Path& p, FileStatus* out) = 0;   // follows links
  virtual int lstat(const Path& p, FileStatus* out) = 0;  // does not
  virtual int fstat(int fd, FileStatus* out) = 0;

  // One read(2), retried when interrupted; *n is 0 at end of file.
  virtual int read(int fd, char* buf, std::size_t cap, std::size_t* n) = 0;
  // All bytes, retried on short writes and interruptions.
  virtual int write_all(int fd, std::string_view bytes) = 0;
  // All bytes at `offset` (pwrite), retried like write_all; the file
  // position does not move.
  virtual int write_at(int fd, std::string_view bytes, std::uint64_t offset) = 0;
  // Flushes data to the storage device: F_FULLFSYNC on Apple systems (fsync
  // where the file system refuses it), fsync elsewhere.
  virtual int full_sync(int fd) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
  // A write lease on the file open at `fd` (F_SETLEASE F_WRLCK), or its
  // release (F_UNLCK). EAGAIN while another handle of the file is open
  // anywhere; EINVAL, ENOSYS or EACCES where the file system or the caller
  // cannot have one. An open by someone else while it is held breaks it
  // without a signal reaching this process.
  virtual int set_lease(int fd, bool on) = 0;
  // Whether the lease taken at `fd` is still whole (nobody opened the file).
  virtual int lease_held(int fd, bool* held) = 0;
  virtual int rename(const Path& from, const Path& to) = 0;
  // Swaps two existing names in one step (renameat2 RENAME_EXCHANGE);
  // EINVAL, ENOSYS or ENOTSUP where the file system cannot.
  virtual int exchange(const Path& a, const Path& b) = 0;
  // A second name for the file at `from` (link(2), no link followed);
  // EEXIST when `to` is taken.
  virtual int link(const Path& from, const Path& to) = 0;
  virtual int unlink(const Path& p) = 0;
  virtual int rmdir(const Path& p) = 0;
  // One directory, exclusively: EEXIST when anything is there.
  virtual int mkdir(const Path& p, mode_t mode) = 0;
  // With every missing ancestor; an existing directory is fine.
  virtual int create_directories(const Path& p, mode_t mode) = 0;
  // Absolute, every link resolved, no "." or "..".
  virtual int canonical(const Path& p, Path* out) = 0;
  // Sets the modification time through an open handle, access time untouched.
  virtual int set_mtime(int fd, std::int64_t sec, std::int64_t nsec) = 0;
  // Whole-file exclusive advisory lock without waiting (EWOULDBLOCK when held).
  virtual int try_lock(int fd) = 0;
  // Creates a fresh file in `dir` named `prefix` + six random letters and
  // digits, exclusively, with `mode`; a name already taken is drawn again.
  virtual int create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) = 0;

  // Whether calls may come from several threads at once. The real file
  // system may; a double sees its calls one at a time, in order.
  virtual bool concurrent() const { return false; }
};

// The real file system.
FileSystem& system();

// Passes every call to `base`; tests override the steps they disturb.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base = system()) : base_(base) {}
  int open_read_nofollow(const Path& p, Fd* out) override { return base_.open_read_nofollow(p, out); }
  int open_read(const Path& p, Fd* out) override { return base_.open_read(p, out); }
  int open(const Path& p, int flags, mode_t mode, Fd* out) override { return base_.open(p, flags, mode, out); }
  int open_directory(const Path& p, Fd* out) override { return base_.open_directory(p, out); }
  int stat(const Path& p, FileStatus* out) override { return base_.stat(p, out); }
  int lstat(const Path& p, FileStatus* out) override { return base_.lstat(p, out); }
  int fstat(int fd, FileStatus* out) override { return base_.fstat(fd, out); }
  int read(int fd, char* buf, std::size_t cap, std::size_t* n) override { return base_.read(fd, buf, cap, n); }
  int write_all(int fd, std::string_view bytes) override { return base_.write_all(fd, bytes); }
  int write_at(int fd, std::string_view bytes, std::uint64_t offset) override {
    return base_.write_at(fd, bytes, offset);
  }
  int full_sync(int fd) override { return base_.full_sync(fd); }
  int fchmod(int fd, mode_t mode) override { return base_.fchmod(fd, mode); }
  int fchown(int fd, uid_t uid, gid_t gid) override { return base_.fchown(fd, uid, gid); }
  int set_lease(int fd, bool on) override { return base_.set_lease(fd, on); }
  int lease_held(int fd, bool* held) override { return base_.lease_held(fd, held); }
  int rename(const Path& from, const Path& to) override { return base_.rename(from, to); }
  int exchange(const Path& a, const Path& b) override { return base_.exchange(a, b); }
  int link(const Path& from, const Path& to) override { return base_.link(from, to); }
  int unlink(const Path& p) override { return base_.unlink(p); }
  int rmdir(const Path& p) override { return base_.rmdir(p); }
  int mkdir(const Path& p, mode_t mode) override { return base_.mkdir(p, mode); }
  int create_directories(const Path& p, mode_t mode) override { return base_.create_directories(p, mode); }
  int canonical(const Path& p, Path* out) override { return base_.canonical(p, out); }
  int set_mtime(int fd, std::int64_t sec, std::int64_t nsec) override { return base_.set_mtime(fd, sec, nsec); }
  int try_lock(int fd) override { return base_.try_lock(fd); }
  int create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) override {
    return base_.create_temp(dir, prefix, mode, out, path);
  }

 protected:
  FileSystem& base_;
};

}  // namespace ortavi_platform::files
