#include "ortavi_platform/checked_replace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "staged_write.hpp"

namespace ortavi_platform::files {
namespace {

using F = Failure<WriteFailure>;

bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }
// A file system without hard links, or a target that cannot have one more.
bool no_links(int e) { return e == EPERM || e == EMLINK || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

bool same_file(FileSystem& fs, const Path& a, const Path& b) {
  FileStatus sa, sb;
  return fs.lstat(a, &sa) == 0 && fs.lstat(b, &sb) == 0 && sa.device == sb.device && sa.inode == sb.inode;
}

// The bytes at `p` when they are a regular file of at most `limit` bytes.
std::optional<std::string> bytes_of(FileSystem& fs, const Path& p, std::uint64_t limit) {
  auto got = read_bounded(fs, p, limit);
  if (!got.ok()) return std::nullopt;
  return std::string(got->view());
}

bool holds(FileSystem& fs, const Path& p, std::string_view expected) {
  auto got = bytes_of(fs, p, expected.size());
  return got && *got == expected;
}

F changed() { return F{WriteFailure::changed, "the file changed before it was replaced"}; }

bool same_inode(FileSystem& fs, int fd, const Path& p) {
  FileStatus a, b;
  return fs.fstat(fd, &a) == 0 && fs.lstat(p, &b) == 0 && a.device == b.device && a.inode == b.inode;
}

// Whether the file open at `fd` (read from its start) holds `expected`.
bool holds_fd(FileSystem& fs, int fd, std::string_view expected) {
  std::string got;
  char buf[8192];
  while (got.size() <= expected.size()) {
    std::size_t n = 0;
    if (fs.read(fd, buf, sizeof buf, &n) != 0) return false;
    if (n == 0) break;
    got.append(buf, n);
  }
  return got == expected;
}

// The other program's file at `kept` goes back to `target`, which holds
// `ours`; a newer save found at `target` wins over it.
void put_back(FileSystem& fs, const Path& kept, const Path& target, std::string_view ours) {
  int e = fs.exchange(kept, target);
  if (e == 0) {
    // `kept` now holds what was at `target`: ours, or a save made after it.
    if (!holds(fs, kept, ours)) (void)fs.exchange(kept, target);
    (void)fs.unlink(kept);
    return;
  }
  if (unsupported(e) && fs.rename(kept, target) == 0) return;
  (void)fs.unlink(kept);
}

enum class Leased { yes, no, busy };

// A write lease on `target` at `leased`. It is refused while anyone has the
// file open and broken by anyone opening it, so while it holds nobody can be
// writing there. `no` where leases are not had: the content check alone.
Leased take_lease(FileSystem& fs, const Path& target, const OpenWait& wait, Fd& leased) {
  FileStatus st;
  if (fs.open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &leased) != 0 || fs.fstat(leased.get(), &st) != 0 ||
      st.type != FileType::regular) {
    leased.reset();
    return Leased::no;
  }
  for (int attempt = 1;; ++attempt) {
    int e = fs.set_lease(leased.get(), true);
    if (e == 0) return Leased::yes;
    if (e != EAGAIN && e != EWOULDBLOCK) break;
    if (attempt >= wait.tries) {
      leased.reset();
      return Leased::busy;
    }
    if (wait.pause) {
      wait.pause(attempt);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  leased.reset();
  return Leased::no;
}

F busy() { return F{WriteFailure::busy, "another program holds the file open", EBUSY}; }

}  // namespace

Path kept_path(const Path& target) {
  const std::string name = target.filename().string();
  const std::string hex = digest::sha256_hex(name);
  return target.parent_path() / (std::string(kTempPrefix) + hex.substr(0, 6));
}

Outcome<void, WriteFailure> replace_checked(FileSystem& fs, const Path& target, std::string_view bytes,
                                            std::optional<std::string_view> expected, const OpenWait& wait,
                                            DirectoryFlush flush, StagedReplacement* ahead) {
  const bool flush_now = flush == DirectoryFlush::now;
  const Path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) {
    return F{WriteFailure::bad_path, "target path has no directory or no file name"};
  }
  FileStatus was;
  const bool replacing = expected.has_value();
  if (replacing) {
    int e = fs.lstat(target, &was);
    if (e == ENOENT) return changed();  // removed meanwhile: its absence is the other program's
    if (e != 0 || was.type != FileType::regular) was = FileStatus{};
  }
  Staged staged_file;
  if (ahead != nullptr && ahead->fs_ == &fs && ahead->target_ == target && ahead->size_ == bytes.size()) {
    ahead->fs_ = nullptr;
    if (ahead->failed_) return *std::exchange(ahead->failed_, std::nullopt);
    staged_file.path = std::move(ahead->path_);
    staged_file.fd = std::move(ahead->fd_);
  } else {
    auto tmp_r = staged(fs, dir, bytes);
    if (!tmp_r.ok()) return tmp_r.failure();
    staged_file = std::move(tmp_r).value();
  }
  const Path tmp = staged_file.path;
  auto drop = [&] {
    staged_file.fd.reset();
    (void)fs.unlink(tmp);
  };

  if (!replacing) {
    // Only created: a file that appeared meanwhile is another program's.
    int e = fs.link(tmp, target);
    if (e == 0) {
      (void)fs.unlink(tmp);
    } else if (e == EEXIST) {
      drop();
      return changed();
    } else if (!no_links(e) || (e = fs.rename(tmp, target)) != 0) {
      drop();
      return fail(WriteFailure::rename, "rename", e);
    }
    if (!flush_now) return {};
    if (int s = sync_directory(fs, dir)) return fail(WriteFailure::sync_directory, "flush directory", s);
    return {};
  }

  // The owner stays the file's: root may give it back, an owner may keep
  // its group.
  if (was.type == FileType::regular) {
    const uid_t me = ::geteuid();
    int e = 0;
    if (me == 0 && (was.uid != 0 || was.gid != 0)) {
      e = fs.fchown(staged_file.fd.get(), was.uid, was.gid);
    } else if (was.uid == me && was.gid != ::getegid()) {
      (void)fs.fchown(staged_file.fd.get(), static_cast<uid_t>(-1), was.gid);
    }
    if (e != 0) {
      drop();
      return fail(WriteFailure::set_mode, "chown", e);
    }
  }

  // A save through a handle opened before the rename would land in the
  // replaced file, unseen.
  Fd leased;
  const Leased taken = take_lease(fs, target, wait, leased);
  if (taken == Leased::busy) {
    drop();
    return busy();
  }
  bool lease = taken == Leased::yes;
  auto unlease = [&] {
    if (!lease) return;
    (void)fs.set_lease(leased.get(), false);
    leased.reset();
    lease = false;
  };

  // The replaced file stays reachable at `kept` across the rename.
  const Path kept = kept_path(target);
  int e = fs.link(target, kept);
  if (e == EEXIST) {
    (void)fs.unlink(kept);
    e = fs.link(target, kept);
  }
  if (e == ENOENT) {
    unlease();
    drop();  // removed meanwhile: its absence is the other program's
    return changed();
  }
  bool linked = e == 0;
  if (!linked && !no_links(e)) {
    unlease();
    drop();
    return fail(WriteFailure::rename, "link", e);
  }

  bool swapped = false;
  e = fs.exchange(tmp, target);
  if (e == 0) {
    swapped = true;
  } else if (unsupported(e)) {
    e = fs.rename(tmp, target);
  }
  if (e != 0) {
    unlease();
    drop();
    if (linked) (void)fs.unlink(kept);
    if (e == ENOENT) return changed();
    return fail(WriteFailure::rename, "rename", e);
  }
  if (swapped) {
    // `tmp` holds what was replaced: the linked file, or one renamed into
    // place after the link.
    if (linked && same_file(fs, tmp, kept)) {
      (void)fs.unlink(tmp);
    } else if (fs.rename(tmp, kept) == 0) {
      linked = true;
    } else {
      (void)fs.unlink(tmp);
    }
  }
  // The new file takes the replaced one's permissions; until then it was
  // 0600, so a stop here leaves it no wider than that.
  if (was.type == FileType::regular && (was.mode & 0777) != 0600) {
    (void)fs.fchmod(staged_file.fd.get(), was.mode & 0777);
  }
  staged_file.fd.reset();
  if (!linked) {
    unlease();
    if (!flush_now) return {};
    if (int s = sync_directory(fs, dir)) return fail(WriteFailure::sync_directory, "flush directory", s);
    return {};
  }

  bool same;
  if (lease && same_inode(fs, leased.get(), kept)) {
    // Read through the leased handle: an open of our own would break it.
    same = holds_fd(fs, leased.get(), *expected);
    bool held = true;
    if (fs.lease_held(leased.get(), &held) == 0 && !held) {
      // Opened meanwhile: that handle reaches the replaced file, so that
      // file goes back to where its writer expects it.
      same = false;
    }
    unlease();
  } else {
    unlease();
    same = holds(fs, kept, *expected);
  }
  if (same) {
    if (int f = FAULT_POINT("checked_replace.kept_removed")) {
      return fail(WriteFailure::sync_directory, "remove kept file", f);
    }
    (void)fs.unlink(kept);
  } else {
    put_back(fs, kept, target, bytes);
  }
  if (same && !flush_now) return {};
  if (int s = sync_directory(fs, dir)) return fail(WriteFailure::sync_directory, "flush directory", s);
  if (!same) return changed();
  return {};
}

StagedReplacement::StagedReplacement(StagedReplacement&& o) noexcept
    : fs_(std::exchange(o.fs_, nullptr)),
      target_(std::move(o.target_)),
      size_(o.size_),
      path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      failed_(std::move(o.failed_)) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& o) noexcept {
  if (this != &o) {
    drop();
    fs_ = std::exchange(o.fs_, nullptr);
    target_ = std::move(o.target_);
    size_ = o.size_;
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    failed_ = std::move(o.failed_);
  }
  return *this;
}

StagedReplacement::~StagedReplacement() { drop(); }

void StagedReplacement::drop() {
  if (fs_ != nullptr && fd_.valid()) {
    fd_.reset();
    (void)fs_->unlink(path_);
  }
  fs_ = nullptr;
}

StagedReplacement stage_replacement(FileSystem& fs, const Path& target, std::string_view bytes) {
  StagedReplacement out;
  out.fs_ = &fs;
  out.target_ = target;
  out.size_ = bytes.size();
  const Path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) {
    out.fs_ = nullptr;  // replace_checked answers the path itself
    return out;
  }
  auto tmp = staged(fs, dir, bytes);
  if (!tmp.ok()) {
    out.failed_ = tmp.failure();
    return out;
  }
  out.path_ = std::move(tmp->path);
  out.fd_ = std::move(tmp->fd);
  return out;
}

Outcome<void, WriteFailure> remove_checked(FileSystem& fs, const Path& target, std::string_view expected,
                                           const OpenWait& wait, DirectoryFlush flush) {
  const Path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) {
    return F{WriteFailure::bad_path, "target path has no directory or no file name"};
  }
  // A save through a handle held open across the removal would land in a
  // file no name reaches any more.
  Fd leased;
  const Leased taken = take_lease(fs, target, wait, leased);
  if (taken == Leased::busy) return busy();
  auto unlease = [&] {
    if (taken == Leased::yes) (void)fs.set_lease(leased.get(), false);
    leased.reset();
  };
  const Path kept = kept_path(target);
  int e = fs.rename(target, kept);
  if (e == ENOENT) {
    unlease();
    return {};
  }
  if (e != 0) {
    unlease();
    return fail(WriteFailure::rename, "rename", e);
  }
  bool same;
  if (taken == Leased::yes && same_inode(fs, leased.get(), kept)) {
    same = holds_fd(fs, leased.get(), expected);
    bool held = true;
    // Opened meanwhile: that handle's save must reach the file's name.
    if (fs.lease_held(leased.get(), &held) == 0 && !held) same = false;
    unlease();
  } else {
    unlease();
    same = holds(fs, kept, expected);
  }
  if (same) {
    // The file is gone from its name already; a failure here leaves the
    // kept file for settle_kept.
    if (int f = FAULT_POINT("checked_replace.kept_removed")) {
      return fail(WriteFailure::sync_directory, "remove kept file", f);
    }
    (void)fs.unlink(kept);
  } else {
    // Back under its name, unless a new file was made there meanwhile.
    int l = fs.link(kept, target);
    if (l != 0 && l != EEXIST) {
      if (fs.rename(kept, target) != 0) (void)fs.unlink(kept);
    } else {
      (void)fs.unlink(kept);
    }
  }
  if (same && flush == DirectoryFlush::by_caller) return {};
  if (int s = sync_directory(fs, dir)) return fail(WriteFailure::sync_directory, "flush directory", s);
  if (!same) return changed();
  return {};
}

bool settle_kept(FileSystem& fs, const Path& target, const std::vector<std::string_view>& ours) {
  const Path kept = kept_path(target);
  FileStatus st;
  if (fs.lstat(kept, &st) != 0) return false;
  if (st.type != FileType::regular || same_file(fs, kept, target)) {
    if (st.type == FileType::regular) (void)fs.unlink(kept);
    return false;
  }
  std::uint64_t limit = 0;
  for (auto o : ours) limit = std::max<std::uint64_t>(limit, o.size());
  auto is_ours = [&](const std::optional<std::string>& b) {
    return b && std::find(ours.begin(), ours.end(), std::string_view(*b)) != ours.end();
  };
  // Larger than any of ours: certainly another program's (read past it).
  auto kept_bytes = bytes_of(fs, kept, limit + 1);
  if (is_ours(kept_bytes)) {
    (void)fs.unlink(kept);
    return false;
  }
  FileStatus ts;
  const bool target_absent = fs.lstat(target, &ts) == ENOENT;
  bool back = false;
  if (target_absent || is_ours(bytes_of(fs, target, limit))) {
    back = fs.rename(kept, target) == 0;
  }
  if (!back) (void)fs.unlink(kept);
  (void)sync_directory(fs, target.parent_path());
  return back;
}

}  // namespace ortavi_platform::files
