/*
 * Passes calls on to the real files while keeping a second picture of the disk: file contents by
 * inode and names by directory, both as last flushed. full_sync copies the present state into that
 * picture, data for a file handle and names for a directory handle. The other changing calls leave
 * the picture alone and only pass through cut, which counts them and decides when they answer EIO.
 * power_loss rebuilds the real files from the picture and then takes a new snapshot.
 */
#include "ortavi_platform_testing/power_loss_file_system.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace ortavi_platform_testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Regular files directly in `dir`: name -> inode.
std::map<std::string, std::uint64_t> names_in(const fs::path& dir) {
  // Links and subdirectories are left out, so power_loss neither removes nor restores them. An
  // unreadable directory gives an empty map.
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out[e.path().filename().string()] = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  return out;
}

}  // namespace

PowerLossFileSystem::PowerLossFileSystem(fs::path root) : root_(std::move(root)) { snapshot(); }

// The caller holds mu_. With fail_from_ 3, two changes pass and the third and later ones are
// refused; 0 refuses none. Refused changes are counted too.
bool PowerLossFileSystem::cut() {
  ++changes_;
  return fail_from_ > 0 && changes_ >= fail_from_;
}

void PowerLossFileSystem::snapshot() {
  durable_data_.clear();
  durable_names_.clear();
  std::error_code ec;
  // The recursive walk does not yield its starting directory, so the root is added by hand.
  std::vector<fs::path> dirs{root_};
  for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
    if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path());
  }
  for (const fs::path& d : dirs) {
    auto names = names_in(d);
    for (const auto& [name, inode] : names) {
      struct stat st;
      if (::lstat((d / name).c_str(), &st) != 0) continue;
      durable_data_[inode] = Data{slurp(d / name), static_cast<std::uint32_t>(st.st_mode & 07777)};
    }
    durable_names_[d] = std::move(names);
  }
}

// full_sync passes an absolute, normalized path, while snapshot builds its keys from root_; the
// root must be spelled the same way for both to reach one entry.
void PowerLossFileSystem::flush_directory(const Path& dir) { durable_names_[dir] = names_in(dir); }

void PowerLossFileSystem::power_loss() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  std::error_code ec;
  std::vector<fs::path> dirs{root_};
  for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
    if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path());
  }
  for (const fs::path& d : dirs) {
    // A directory made since the last snapshot holds no durable name.
    const auto& durable = durable_names_[d];
    // First drops the names that appeared since the directory's last flush.
    for (const auto& [name, inode] : names_in(d)) {
      if (durable.count(name) == 0) ::unlink((d / name).c_str());
    }
    for (const auto& [name, inode] : durable) {
      auto it = durable_data_.find(inode);
      // A name can be durable while its data is not, when the directory was flushed but the file
      // never was. Such a file comes back empty with mode 0600.
      Data data = it != durable_data_.end() ? it->second : Data{};
      fs::path p = d / name;
      ::unlink(p.c_str());
      // The old name was just unlinked, so this makes a new file, and a handle still open on the
      // old one cannot change it.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      std::size_t done = 0;
      while (done < data.bytes.size()) {
        ssize_t w = ::write(fd, data.bytes.data() + done, data.bytes.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      (void)::fchmod(fd, data.mode);
      ::close(fd);
    }
  }
  // A directory handle opened before the loss no longer records names when flushed; it has to be
  // opened again.
  directories_.clear();
  fail_from_ = 0;
  // Needed because the files made above have new inode numbers, and the durable data is keyed by
  // inode.
  snapshot();
}

int PowerLossFileSystem::open(const Path& p, int flags, mode_t mode, Fd* out) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // Only creating or truncating counts as a change. O_CREAT counts even when the file already
  // exists.
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && cut()) return EIO;
  return base_.open(p, flags, mode, out);
}

int PowerLossFileSystem::open_directory(const Path& p, Fd* out) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  int e = base_.open_directory(p, out);
  // full_sync gets only the number, but listing names needs the path. A reused number simply
  // overwrites the earlier entry.
  if (e == 0) directories_[out->get()] = fs::absolute(p).lexically_normal();
  return e;
}

int PowerLossFileSystem::write_all(int fd, std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.write_all(fd, bytes);
}

int PowerLossFileSystem::write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.write_at(fd, bytes, offset);
}

int PowerLossFileSystem::full_sync(int fd) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // Comes before the real flush, so a refused one makes nothing durable.
  if (cut()) return EIO;
  if (int e = base_.full_sync(fd)) return e;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    auto it = directories_.find(fd);
    // A directory handle that did not come from open_directory is not in this map, and flushing it
    // records no names.
    if (it != directories_.end()) flush_directory(it->second);
    return 0;
  }
  // The handle's whole content as it now is becomes durable.
  Data data;
  data.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  data.bytes.resize(static_cast<std::size_t>(st.st_size));
  // A handle opened write-only cannot be read: read the same file through a
  // handle of its own.
  int reader = fd;
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return errno;
  }
  std::size_t done = 0;
  while (done < data.bytes.size()) {
    // pread leaves the handle's offset alone, so the caller's next write lands where it would
    // have.
    ssize_t r = ::pread(reader, data.bytes.data() + done, data.bytes.size() - done, static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (reader != fd) ::close(reader);
  data.bytes.resize(done);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  // A durable name whose file was replaced and freed since keeps that
  // file's data, also when the system hands its inode number to a new file.
  for (auto& [dir, names] : durable_names_) {
    for (auto& [name, named] : names) {
      struct stat now;
      // Say "a" is durable as inode 7, is then replaced, and 7 goes to a new file flushed now. "a"
      // no longer leads to 7, so its old bytes move to a key of their own before 7 takes the new
      // ones.
      if (named != inode || (::lstat((dir / name).c_str(), &now) == 0 && now.st_ino == st.st_ino)) continue;
      auto old = durable_data_.find(inode);
      if (old == durable_data_.end()) continue;
      named = next_freed_++;
      durable_data_[named] = old->second;
    }
  }
  // Must follow the loop above, which still needs the old data under this inode.
  durable_data_[inode] = std::move(data);
  return 0;
}

int PowerLossFileSystem::fchmod(int fd, mode_t mode) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.fchmod(fd, mode);
}

int PowerLossFileSystem::rename(const Path& from, const Path& to) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // Takes effect on the real files at once, but lasts through power_loss only after a directory
  // flush. A move between directories needs both flushed.
  return cut() ? EIO : base_.rename(from, to);
}

int PowerLossFileSystem::exchange(const Path& a, const Path& b) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.exchange(a, b);
}

int PowerLossFileSystem::link(const Path& from, const Path& to) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.link(from, to);
}

int PowerLossFileSystem::unlink(const Path& p) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // The durable name and data stay in the picture, so power_loss brings the file back unless its
  // directory was flushed since.
  return cut() ? EIO : base_.unlink(p);
}

int PowerLossFileSystem::rmdir(const Path& p) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.rmdir(p);
}

int PowerLossFileSystem::mkdir(const Path& p, mode_t mode) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return cut() ? EIO : base_.mkdir(p, mode);
}

int PowerLossFileSystem::create_directories(const Path& p, mode_t mode) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // Counts as one change, however many directories it makes.
  return cut() ? EIO : base_.create_directories(p, mode);
}

int PowerLossFileSystem::set_mtime(int fd, std::int64_t sec, std::int64_t nsec) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // Times are not part of the durable picture, so power_loss does not put them back.
  return cut() ? EIO : base_.set_mtime(fd, sec, nsec);
}

int PowerLossFileSystem::create_temp(const Path& dir, std::string_view prefix, mode_t mode, Fd* out, Path* path) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // The new file survives power_loss with its content only once both it and its directory have
  // been flushed.
  return cut() ? EIO : base_.create_temp(dir, prefix, mode, out, path);
}

}  // namespace ortavi_platform_testing
