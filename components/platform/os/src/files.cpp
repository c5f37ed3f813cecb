/*
 * Carries out the FileSystem operations with system calls and reports each result as 0 or an errno
 * value. The opens share open_fd, the writes share put_all, and the three stat calls share fill.
 * Many operations pass a FAULT_POINT first, which can return an error before the system is
 * touched. The class has no fields, so the one instance from system() can be shared between
 * threads. Calls a platform lacks answer ENOSYS, which the callers take as a cue to fall back.
 */
#include "ortavi_platform/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#if defined(__linux__) && !defined(RENAME_EXCHANGE)
// For C library headers that do not define the flag; exchange passes it straight to the kernel.
#define RENAME_EXCHANGE (1 << 1)
#endif

#include <cstring>
#include <string>
#include <string_view>

#include "ortavi_platform/fault.hpp"

namespace ortavi_platform::files {
namespace {

// A failure must not come back as 0, which means success here, so an unset errno becomes EIO. Call
// it right after the failed call, before anything else can change errno.
int err() { return errno != 0 ? errno : EIO; }

void fill(const struct stat& st, FileStatus* out) {
  out->device = static_cast<std::uint64_t>(st.st_dev);
  out->inode = static_cast<std::uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    out->type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    out->type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    out->type = FileType::symlink;
  } else {
    out->type = FileType::other;
  }
  // The field is unsigned: a negative size would turn into a huge one.
  out->size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  out->has_mtime = true;
  out->mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  out->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  out->uid = static_cast<std::uint32_t>(st.st_uid);
  out->gid = static_cast<std::uint32_t>(st.st_gid);
}

// O_CLOEXEC is added for every caller, so programs started later do not inherit the descriptor. On
// failure *out is left as it was.
int open_fd(const Path& p, int flags, mode_t mode, Fd* out) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err();
  *out = Fd(fd);
  return 0;
}

// write(2) or, with `at`, pwrite(2) until every byte is out.
int put_all(int fd, std::string_view bytes, const std::uint64_t* at) {
  std::size_t done = 0;
  // A write may take only part of the bytes. With 10 bytes at offset 100, a first write of 4 is
  // followed by one of 6 from byte 4 at offset 104. Empty input makes no call at all.
  while (done < bytes.size()) {
    ssize_t w = at == nullptr ? ::write(fd, bytes.data() + done, bytes.size() - done)
                              : ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(*at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return err();
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

class SystemFileSystem final : public FileSystem {
 public:
  int open_read_nofollow(const Path& p, Fd* out) override;
  int open_read(const Path& p, Fd* out) override;
  int open(const Path& p, int flags, mode_t mode, Fd* out) override;
  int open_directory(const Path& p, Fd* out) override;
  int stat(const Path& p, FileStatus* out) override;
  int lstat(const Path& p, FileStatus* out) override;
  int fstat(int fd, FileStatus* out) override;
  int read(int fd, char* buf, std::size_t cap, std::size_t* n) override;
  int write_all(int fd, std::string_view bytes) override;
  int write_at(int fd, std::string_view bytes, std::uint64_t offset) override;
  int full_sync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int set_lease(int fd, bool on) override;
  int lease_held(int fd, bool* held) override;
  int rename(const Path& from, const Path& to) override;
  int exchange(const Path& a, const Path& b) override;
  int link(const Path& from, const Path& to) override;
  int unlink(const Path& p) override;
  int rmdir(const Path& p) override;
  int mkdir(const Path& p, mode_t mode) override;
  int create_directories(const Path& p, mode_t mode) override;
  int canonical(const Path& p, Path* out) override;
  int set_mtime(int fd, std::int64_t sec, std::int64_t nsec) override;
  int try_lock(int fd) override;
  int create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) override;
  bool concurrent() const override { return true; }
};

}  // namespace

// May be called again: the second call finds -1 and returns 0.
int Fd::reset() {
  int rc = 0;
  if (fd_ >= 0) {
    // close is not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd_) != 0) rc = err();
    fd_ = -1;
  }
  return rc;
}

FileSystem& system() {
  // Left allocated on purpose, so code that runs during static destruction can still use it.
  static SystemFileSystem* fs = new SystemFileSystem();  // never destroyed
  return *fs;
}

// A symlink as the last component fails with ELOOP. O_NONBLOCK keeps the open from waiting for a
// writer when the path is a FIFO.
int SystemFileSystem::open_read_nofollow(const Path& p, Fd* out) {
  return open_fd(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, out);
}

int SystemFileSystem::open_read(const Path& p, Fd* out) { return open_fd(p, O_RDONLY | O_NONBLOCK, 0, out); }

int SystemFileSystem::open(const Path& p, int flags, mode_t mode, Fd* out) { return open_fd(p, flags, mode, out); }

int SystemFileSystem::open_directory(const Path& p, Fd* out) { return open_fd(p, O_RDONLY | O_DIRECTORY, 0, out); }

int SystemFileSystem::stat(const Path& p, FileStatus* out) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return err();
  fill(st, out);
  return 0;
}

int SystemFileSystem::lstat(const Path& p, FileStatus* out) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return err();
  fill(st, out);
  return 0;
}

int SystemFileSystem::fstat(int fd, FileStatus* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err();
  fill(st, out);
  return 0;
}

// One read, which may bring fewer bytes than cap; callers loop until *n is 0, the end of the file.
int SystemFileSystem::read(int fd, char* buf, std::size_t cap, std::size_t* n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, cap);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err();
  *n = static_cast<std::size_t>(r);
  return 0;
}

int SystemFileSystem::write_all(int fd, std::string_view bytes) {
  if (int e = FAULT_POINT("files.write")) return e;
  return put_all(fd, bytes, nullptr);
}

int SystemFileSystem::write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  if (int e = FAULT_POINT("files.write")) return e;
  return put_all(fd, bytes, &offset);
}

int SystemFileSystem::full_sync(int fd) {
  if (int e = FAULT_POINT("files.sync")) return e;
  int r;
#if defined(__APPLE__)
  // fsync leaves the data in the drive's cache there; some file systems
  // (network, FAT) refuse the full flush, and fsync is the best they offer.
  do {
    r = ::fcntl(fd, F_FULLFSYNC);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  // Only the errors that mean the full flush is not offered go on to fsync; a real I/O error is
  // returned.
  if (errno != EINVAL && errno != ENOTSUP && errno != ENOTTY) return err();
#endif
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : err();
}

int SystemFileSystem::fchmod(int fd, mode_t mode) {
  if (int e = FAULT_POINT("files.chmod")) return e;
  return ::fchmod(fd, mode) == 0 ? 0 : err();
}

int SystemFileSystem::fchown(int fd, uid_t uid, gid_t gid) {
  if (int e = FAULT_POINT("files.chown")) return e;
  return ::fchown(fd, uid, gid) == 0 ? 0 : err();
}

int SystemFileSystem::set_lease(int fd, bool on) {
#if defined(__linux__)
  // Giving a lease up comes before the fault point, so an armed fault cannot get in the way of the
  // release.
  if (!on) return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : err();
  if (int e = FAULT_POINT("files.lease")) return e;
  // A break of the lease signals its holder, SIGIO by default, which would
  // end the process: SIGURG is ignored unless handled, and once the lease is
  // set no owner is left to signal at all.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return err();
  // The kernel grants a write lease only while no one else has the file open, and otherwise
  // answers EAGAIN, on which take_lease waits and tries again.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return err();
  (void)::fcntl(fd, F_SETOWN, 0);
  return 0;
#else
  (void)fd;
  (void)on;
  return ENOSYS;
#endif
}

int SystemFileSystem::lease_held(int fd, bool* held) {
#if defined(__linux__)
  // Once another program's open starts to break the lease, the kernel reports the type it is being
  // lowered to, so held turns false even before the lease is released.
  int r = ::fcntl(fd, F_GETLEASE);
  if (r < 0) return err();
  *held = r == F_WRLCK;
  return 0;
#else
  (void)fd;
  *held = false;
  return ENOSYS;
#endif
}

int SystemFileSystem::rename(const Path& from, const Path& to) {
  if (int e = FAULT_POINT("files.rename")) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : err();
}

int SystemFileSystem::exchange(const Path& a, const Path& b) {
  if (int e = FAULT_POINT("files.rename")) return e;
#if defined(__linux__) && defined(SYS_renameat2)
  // Swaps the two names in one step, so neither is ever missing; both must exist. A kernel or file
  // system without the operation fails with an error such as ENOSYS or EINVAL, and replace_checked
  // then uses a plain rename.
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : err();
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

int SystemFileSystem::link(const Path& from, const Path& to) {
  if (int e = FAULT_POINT("files.link")) return e;
  // With flags 0 a symlink at `from` is linked itself rather than followed. An existing `to` gives
  // EEXIST and is not replaced, which replace_checked relies on when it may only create.
  return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : err();
}

int SystemFileSystem::unlink(const Path& p) { return ::unlink(p.c_str()) == 0 ? 0 : err(); }

int SystemFileSystem::rmdir(const Path& p) { return ::rmdir(p.c_str()) == 0 ? 0 : err(); }

int SystemFileSystem::mkdir(const Path& p, mode_t mode) {
  if (int e = FAULT_POINT("files.mkdir")) return e;
  return ::mkdir(p.c_str(), mode) == 0 ? 0 : err();
}

// Makes missing parents first. For /a/b/c with only /a present, the call for c recurses to /a/b,
// which finds /a and makes b; then c is made. The mode applies to each new directory, less the
// umask, and directories already there keep theirs.
int SystemFileSystem::create_directories(const Path& p, mode_t mode) {
  if (p.empty()) return ENOENT;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return err();
  Path parent = p.parent_path();
  // Ends the recursion: the root is its own parent, and a bare relative name has an empty one.
  if (!parent.empty() && parent != p) {
    if (int e = create_directories(parent, mode)) return e;
  }
  if (int e = FAULT_POINT("files.mkdir")) return e;
  if (::mkdir(p.c_str(), mode) == 0) return 0;
  // Saved before the stat below, which can overwrite errno.
  int e = err();
  // Someone else made it meanwhile, or the path ended in "." or "..".
  if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

namespace {

int real_path(const Path& p, Path* out) {
  // With a null buffer realpath allocates the result itself, hence the free below.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return err();
  *out = Path(r);
  std::free(r);
  return 0;
}

#ifdef __linux__
// The kernel's own name of the file opened: three calls where realpath reads
// every component's link (a path under a home costs ten), and a switch asks
// for a dozen. Anything but a plain absolute name (no /proc, a file removed
// meanwhile, which the kernel marks " (deleted)") is left to realpath.
int resolved_path(const Path& p, Path* out) {
  // O_PATH only locates the file: it needs no read permission on it and does not block on a FIFO.
  // Symlinks are followed, so the descriptor stands for the final file.
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return err();
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string name(256, '\0');
  ssize_t n;
  // readlink cuts a long name short without an error, so a completely filled buffer may hold only
  // part of it. A result of 256 is therefore read again with 512, and so on.
  while ((n = ::readlink(link.c_str(), name.data(), name.size())) == static_cast<ssize_t>(name.size())) {
    name.resize(name.size() * 2);
  }
  ::close(fd);
  constexpr std::string_view kDeleted = " (deleted)";
  if (n <= 0 || name[0] != '/') return real_path(p, out);
  name.resize(static_cast<std::size_t>(n));
  // A file whose real name ends this way also lands here; realpath still resolves it, only more
  // slowly.
  if (name.ends_with(kDeleted)) return real_path(p, out);
  *out = Path(std::move(name));
  return 0;
}
#endif

}  // namespace

int SystemFileSystem::canonical(const Path& p, Path* out) {
#ifdef __linux__
  return resolved_path(p, out);
#else
  return real_path(p, out);
#endif
}

int SystemFileSystem::set_mtime(int fd, std::int64_t sec, std::int64_t nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is ignored for this entry.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(sec);
  ts[1].tv_nsec = static_cast<long>(nsec);
  return ::futimens(fd, ts) == 0 ? 0 : err();
}

int SystemFileSystem::try_lock(int fd) {
  if (int e = FAULT_POINT("files.lock")) return e;
  int r;
  do {
    // The lock belongs to the open file, not to the path, and goes when its last descriptor is
    // closed. If another holder has it, the call fails with EWOULDBLOCK instead of waiting.
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : err();
}

// The mode is still narrowed by the umask, so a caller that needs exact bits sets them afterwards,
// as staged does. *out and *path are set only on success, and the caller then has to remove the
// file.
int SystemFileSystem::create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) {
  if (int e = FAULT_POINT("files.create_temp")) return e;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return err();
    std::string name(prefix);
    // The 1 taken off is the string's closing NUL, which leaves 62 characters. A random byte of
    // 200 gives 200 % 62 = 14, the letter O.
    for (unsigned char c : rnd) name.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
    Path candidate = dir / name;
    // O_EXCL makes the check and the creation one step: a name already taken, even by a dangling
    // symlink, gives EEXIST and is not opened.
    int e = open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, out);
    if (e == 0) {
      *path = std::move(candidate);
      return 0;
    }
    // Only a taken name is worth another try; a missing directory or denied access would fail the
    // same way each time.
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

}  // namespace ortavi_platform::files
