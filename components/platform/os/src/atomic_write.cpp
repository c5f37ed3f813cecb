#include "ortavi_platform/atomic_write.hpp"

#include "staged_write.hpp"

namespace ortavi_platform::files {

Failure<WriteFailure> fail(WriteFailure kind, const char* what, int e) {
  return Failure<WriteFailure>{kind, errno_detail(what, e), e};
}

Outcome<Staged, WriteFailure> staged(FileSystem& fs, const Path& dir, std::string_view bytes) {
  if (int e = fs.create_directories(dir, 0777)) return fail(WriteFailure::create_directory, "create directory", e);
  Staged out;
  if (int e = fs.create_temp(dir, kTempPrefix, 0600, &out.fd, &out.path)) {
    return fail(WriteFailure::create_temp, "create temporary file", e);
  }
  auto abandon = [&](WriteFailure kind, const char* what, int e) {
    out.fd.reset();
    (void)fs.unlink(out.path);
    return fail(kind, what, e);
  };
  // The creation mode passed the umask; set the bits explicitly.
  if (int e = fs.fchmod(out.fd.get(), 0600)) return abandon(WriteFailure::set_mode, "chmod", e);
  if (int e = fs.write_all(out.fd.get(), bytes)) return abandon(WriteFailure::write, "write", e);
  if (int e = fs.full_sync(out.fd.get())) return abandon(WriteFailure::write, "flush", e);
  return out;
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
  tmp->fd.reset();
  if (int e = fs.rename(tmp->path, target)) {
    (void)fs.unlink(tmp->path);
    return fail(WriteFailure::rename, "rename", e);
  }
  if (int e = sync_directory(fs, dir)) return fail(WriteFailure::sync_directory, "flush directory", e);
  return {};
}

}  // namespace ortavi_platform::files
