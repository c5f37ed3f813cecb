/*
 * Gives a file new contents by filling and flushing a temporary file in the target's own
 * directory, then renaming it over the target, so a reader opening the name finds either the old
 * bytes or the new ones. stage_write does the slow part without touching the target; place_staged
 * then renames, and drop_staged gives the staged file up. atomic_write runs the two steps back to
 * back. A caller placing many files can put off the directory flushes and settle them together
 * with sync_directories.
 */
#include "ortavi_platform/atomic_write.hpp"

#include <algorithm>

#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/parallel.hpp"
#include "staged_write.hpp"

namespace ortavi_platform::files {

Failure<WriteFailure> fail(WriteFailure kind, const char* what, int e) {
  return Failure<WriteFailure>{kind, errno_detail(what, e), e};
}

// On success the caller owns both the open descriptor and the name: it must rename or unlink the
// path. The descriptor stays open so that the owner or mode can still be changed through it.
Outcome<Staged, WriteFailure> staged(FileSystem& fs, const Path& dir, std::string_view bytes) {
  if (int e = fs.create_directories(dir, 0777)) return fail(WriteFailure::create_directory, "create directory", e);
  Staged out;
  if (int e = fs.create_temp(dir, kTempPrefix, 0600, &out.fd, &out.path)) {
    return fail(WriteFailure::create_temp, "create temporary file", e);
  }
  // Error numbers come in as an argument, so the close and unlink here cannot replace the one that
  // is reported.
  auto abandon = [&](WriteFailure kind, const char* what, int e) {
    out.fd.reset();
    (void)fs.unlink(out.path);
    return fail(kind, what, e);
  };
  // The creation mode passed the umask; set the bits explicitly.
  if (int e = fs.fchmod(out.fd.get(), 0600)) return abandon(WriteFailure::set_mode, "chmod", e);
  if (int e = fs.write_all(out.fd.get(), bytes)) return abandon(WriteFailure::write, "write", e);
  // The data must be on disk before any rename: otherwise a crash could leave the target's name on
  // a file whose contents were lost.
  if (int e = fs.full_sync(out.fd.get())) return abandon(WriteFailure::write, "flush", e);
  return out;
}

int sync_directory(FileSystem& fs, const Path& dir) {
  Fd dfd;
  int e = fs.open_directory(dir, &dfd);
  if (e == 0) e = fs.full_sync(dfd.get());
  return e;
}

Outcome<StagedFile, WriteFailure> stage_write(FileSystem& fs, const Path& target, std::string_view bytes) {
  using F = Failure<WriteFailure>;
  Path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) {
    return F{WriteFailure::bad_path, "target path has no directory or no file name"};
  }
  auto tmp = staged(fs, dir, bytes);
  if (!tmp.ok()) return tmp.failure();
  tmp->fd.reset();
  return StagedFile{std::move(tmp->path), target};
}

Outcome<void, WriteFailure> place_staged(FileSystem& fs, const StagedFile& staged_file, DirectoryFlush flush) {
  if (int e = fs.rename(staged_file.path, staged_file.target)) {
    (void)fs.unlink(staged_file.path);
    return fail(WriteFailure::rename, "rename", e);
  }
  // With by_caller the rename is done but may not survive a power loss until the caller flushes
  // the directory.
  if (flush == DirectoryFlush::by_caller) return {};
  // A failure here comes after the rename: the target already has the new bytes although an error
  // is returned.
  if (int e = sync_directory(fs, staged_file.target.parent_path())) {
    return fail(WriteFailure::sync_directory, "flush directory", e);
  }
  return {};
}

void drop_staged(FileSystem& fs, const StagedFile& staged_file) { (void)fs.unlink(staged_file.path); }

Outcome<void, WriteFailure> sync_directories(FileSystem& fs, const std::vector<Path>& dirs) {
  // Holds pointers into dirs, one per distinct path: {a, b, a} gives two flushes.
  std::vector<const Path*> each;
  for (const Path& d : dirs) {
    if (std::none_of(each.begin(), each.end(), [&](const Path* seen) { return *seen == d; })) each.push_back(&d);
  }
  // Flushes that overlap each write their own slot, so no lock is needed, and the error returned
  // is the first in list order, not in time.
  std::vector<int> errors(each.size(), 0);
  parallel::side_by_side(each.size(), may_overlap(fs),
                         [&](std::size_t i) { errors[i] = sync_directory(fs, *each[i]); });
  for (int e : errors) {
    if (e != 0) return fail(WriteFailure::sync_directory, "flush directory", e);
  }
  return {};
}

bool may_overlap(const FileSystem& fs) { return fs.concurrent() && !fault::armed(); }

Outcome<void, WriteFailure> atomic_write(FileSystem& fs, const Path& target, std::string_view bytes) {
  auto tmp = stage_write(fs, target, bytes);
  if (!tmp.ok()) return tmp.failure();
  return place_staged(fs, *tmp);
}

}  // namespace ortavi_platform::files
