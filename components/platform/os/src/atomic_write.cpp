#include "ortavi_platform/atomic_write.hpp"

#include "staged_write.hpp"

namespace ortavi_platform::files {

Outcome<Path, WriteFailure> staged(FileSystem& fs, const Path& dir, std::string_view bytes) {
  using F = Failure<WriteFailure>;
  if (int e = fs.create_directories(dir, 0777)) {
    return F{WriteFailure::create_directory, errno_detail("create directory", e)};
  }
  Fd fd;
  Path tmp;
  if (int e = fs.create_temp(dir, kTempPrefix, 0600, &fd, &tmp)) {
    return F{WriteFailure::create_temp, errno_detail("create temporary file", e)};
  }
  auto abandon = [&](WriteFailure kind, const char* what, int e) {
    fd.reset();
    (void)fs.unlink(tmp);
    return F{kind, errno_detail(what, e)};
  };
  // The creation mode passed the umask; set the bits explicitly.
  if (int e = fs.fchmod(fd.get(), 0600)) return abandon(WriteFailure::set_mode, "chmod", e);
  if (int e = fs.write_all(fd.get(), bytes)) return abandon(WriteFailure::write, "write", e);
  if (int e = fs.full_sync(fd.get())) return abandon(WriteFailure::write, "flush", e);
  return tmp;
}

int sync_directory(FileSystem& fs, const Path& dir) {
  Fd dfd;
  int e = fs.open_directory(dir, &dfd);
  if (e == 0) e = fs.full_sync(dfd.get());
  return e;
}

Outcome<void, WriteFailure> atomic_write(FileSystem& fs, const Path& target, std::string_view bytes) {
  using F = Failure<WriteFailure>;
  Path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) {
    return F{WriteFailure::bad_path, "target path has no directory or no file name"};
  }
  auto tmp = staged(fs, dir, bytes);
  if (!tmp.ok()) return tmp.failure();
  if (int e = fs.rename(*tmp, target)) {
    (void)fs.unlink(*tmp);
    return F{WriteFailure::rename, errno_detail("rename", e)};
  }
  if (int e = sync_directory(fs, dir)) return F{WriteFailure::sync_directory, errno_detail("flush directory", e)};
  return {};
}

}  // namespace ortavi_platform::files
