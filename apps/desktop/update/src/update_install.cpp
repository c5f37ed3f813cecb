/*
 * Turns a downloaded archive into the active version under one root directory. Layout::open
 * prepares the directories, create_download hands out a temporary file for the caller to fill, and
 * install flushes that file, unpacks it into a staging directory and renames the result to its
 * version name. The launcher script is replaced next and the "current" symlink last, so a failure
 * before that final rename leaves "current" as it was. Each stage is flushed to disk before the
 * next one relies on it, which is why the order of the steps matters.
 */
#include "update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "archive_api.hpp"
#include "ortavi_platform/fault.hpp"

namespace ortavi_desktop::self_updater::install {
namespace {

namespace files = ortavi_platform::files;
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxUnpacked = 2ull * 1024 * 1024 * 1024;
constexpr std::size_t kMaxEntries = 100000;

// Returns 0 or the error code. Flushing the directory itself makes creations and renames inside it
// durable, which flushing the files alone does not.
int sync_dir(const fs::path& dir) {
  files::Fd fd;
  if (int e = files::system().open_directory(dir, &fd)) return e;
  return files::system().full_sync(fd.get());
}

// Relative, no empty, "." or ".." component (a trailing "/" is fine).
bool safe_entry_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (part == "..") return false;
    // An empty part before a slash is a doubled slash: "a//b" is refused, while "a/" leaves
    // nothing after its slash and ends the loop. A "." part passes, and unpack strips it where it
    // leads the path.
    if (part.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return true;
}

// Flushes every file and directory below `dir`, then `dir` itself.
bool sync_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return false;
    files::Fd fd;
    if (type == fs::file_type::regular) {
      if (files::system().open(it->path(), O_RDONLY | O_NOFOLLOW, 0, &fd) != 0) return false;
      if (files::system().full_sync(fd.get()) != 0) return false;
    } else if (type == fs::file_type::directory) {
      if (sync_dir(it->path()) != 0) return false;
    }
  }
  // A failed open or step of the iterator also ends the loop, so ec tells a complete walk from a
  // broken one.
  return !ec && sync_dir(dir) == 0;
}

// Shell single-quoted text.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

Download::~Download() {
  if (!path_.empty()) files::system().unlink(path_);
}

std::optional<Layout> Layout::open(const fs::path& root) {
  // A relative root would depend on the working directory, and the launcher script later embeds
  // this path.
  if (root.empty() || !root.is_absolute()) return std::nullopt;
  if (files::system().create_directories(root, 0755) != 0) return std::nullopt;
  fs::path canonical;
  // Resolved only after creation, because a canonical path needs an existing directory.
  if (files::system().canonical(root, &canonical) != 0) return std::nullopt;
  for (const char* sub : {"versions", "bin"}) {
    if (files::system().create_directories(canonical / sub, 0755) != 0) return std::nullopt;
  }
  if (files::system().create_directories(canonical / "downloads", 0700) != 0) return std::nullopt;
  return Layout(canonical);
}

std::optional<Download> Layout::create_download(std::string_view version) const {
  files::Fd fd;
  fs::path path;
  std::string prefix = std::string(version) + ".";
  if (files::system().create_temp(root_ / "downloads", prefix, 0600, &fd, &path) != 0) return std::nullopt;
  if (FAULT_POINT("update.download_created") != 0) {
    // No Download owns the path yet, so its destructor cannot remove the file here.
    files::system().unlink(path);
    return std::nullopt;
  }
  return Download(std::move(fd), std::move(path));
}

bool unpack(const ArchiveApi& a, const fs::path& archive, const fs::path& dest, std::uint64_t max_bytes) {
  struct archive* in = a.read_new();
  struct archive* out = a.write_disk_new();
  bool ok = in != nullptr && out != nullptr;
  if (ok) {
    a.read_support_filter_all(in);
    a.read_support_format_tar(in);
    a.read_support_format_gnutar(in);
    a.read_support_format_zip(in);
    // No owners, no setuid bits, nothing outside `dest`: the paths are
    // checked here too, since `dest` itself is absolute.
    a.write_disk_set_options(
        out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    ok = a.read_open_filename(in, archive.c_str(), 65536) == ARCHIVE_OK;
  }
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  bool any = false;
  while (ok) {
    struct archive_entry* e = nullptr;
    int rc = a.read_next_header(in, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning from the reader counts as failure too. Entry 100,000 is still accepted and the
    // next one ends the unpacking; skipped "." entries count as well.
    if (rc != ARCHIVE_OK || ++entries > kMaxEntries) {
      ok = false;
      break;
    }
    const char* name = a.entry_pathname(e);
    const auto type = a.entry_filetype(e);
    // Hard links are tested apart from the type, since such an entry can be reported as a regular
    // file.
    if (name == nullptr || !safe_entry_path(name) || a.entry_hardlink(e) != nullptr || a.entry_symlink(e) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      ok = false;
      break;
    }
    std::string_view n = name;
    while (n.size() > 2 && n.substr(0, 2) == "./") n.remove_prefix(2);
    // The entry for the archive's own root is skipped, so it cannot change the mode of `dest`.
    // "././" is cut to "./" by the loop above and lands here.
    if (n == "." || n == "./") continue;
    const fs::path target = dest / fs::path(std::string(n));
    a.entry_set_pathname(e, target.c_str());
    // Only the owner's execute bit survives from the archive: 04711 becomes 0755 and 0600 becomes
    // 0644.
    a.entry_set_perm(e, type == AE_IFDIR ? 0755 : ((a.entry_perm(e) & 0100) != 0 ? 0755 : 0644));
    if (a.write_header(out, e) != ARCHIVE_OK) {
      ok = false;
      break;
    }
    any = true;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (ok) {
      rc = a.read_data_block(in, &buf, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      unpacked += size;
      // The total runs across all entries and is tested before the write, so the block that would
      // pass max_bytes is not written; exactly max_bytes is allowed.
      if (rc != ARCHIVE_OK || unpacked > max_bytes || a.write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
        ok = false;
      }
    }
    if (ok && a.write_finish_entry(out) != ARCHIVE_OK) ok = false;
  }
  // Closing can still fail on work the writer put off, so its result counts and it comes before
  // the handles are freed.
  if (out != nullptr && a.write_close(out) != ARCHIVE_OK) ok = false;
  if (in != nullptr) a.read_free(in);
  if (out != nullptr) a.write_free(out);
  // An archive that yields no file or directory is a failure, even when it was read without error.
  return ok && any;
}

std::optional<fs::path> Layout::install(std::string_view version, const Download& download, Failure* why) const {
  auto fail = [why](Failure f) -> std::optional<fs::path> {
    if (why != nullptr) *why = f;
    return std::nullopt;
  };
  if (files::system().full_sync(download.fd()) != 0 || FAULT_POINT("update.download_synced") != 0) {
    return fail(Failure::io);
  }
  // Without the library nothing can be unpacked: the installation fails,
  // not the archive, and no staging directory is made for it.
  const ArchiveApi* archives = archive_api(nullptr);
  if (archives == nullptr) return fail(Failure::io);
  const fs::path versions = root_ / "versions";
  fs::path staging = versions / (".staging-" + std::string(version) + "-XXXXXX");
  std::string tmpl = staging.string();
  // mkdtemp replaces the X's in tmpl with the name it made. Staging sits beside the final
  // directory so that a plain rename can move it.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Failure::io);
  staging = tmpl;
  std::error_code ec;
  auto drop_staging = [&] { fs::remove_all(staging, ec); };

  if (!unpack(*archives, download.path(), staging, kMaxUnpacked)) {
    drop_staging();
    return fail(Failure::archive);
  }
  struct stat st {};
  const fs::path exe = staging / "corvana";
  // lstat does not follow a symlink, and the execute bit is the one unpack carried over, so an
  // archive storing corvana as 0644 is reported as a bad archive.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    drop_staging();
    return fail(Failure::archive);
  }
  // Contents are flushed before the rename, so the version name does not appear on disk ahead of
  // its data.
  if (!sync_tree(staging) || FAULT_POINT("update.staging_synced") != 0) {
    drop_staging();
    return fail(Failure::io);
  }

  // A leftover of an earlier attempt at this version is moved aside first;
  // the running version is older, so it is never the one in use.
  const fs::path final_dir = versions / std::string(version);
  if (fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found) {
    // A directory cannot be renamed over one that has contents, so the old one gives up the name
    // first.
    const fs::path aside = staging.string() + ".old";
    if (files::system().rename(final_dir, aside) != 0) {
      drop_staging();
      return fail(Failure::io);
    }
    fs::remove_all(aside, ec);
  }
  if (FAULT_POINT("update.version_rename") != 0 || files::system().rename(staging, final_dir) != 0) {
    drop_staging();
    return fail(Failure::io);
  }
  if (sync_dir(versions) != 0) return fail(Failure::io);

  // The launcher first (it only names "current"), then the swap.
  const fs::path bin = root_ / "bin";
  files::Fd fd;
  fs::path temp;
  if (files::system().create_temp(bin, ".corvana.", 0755, &fd, &temp) != 0) return fail(Failure::io);
  const std::string script = "#!/bin/sh\nexec " + quoted((root_ / "current" / "corvana").string()) + " \"$@\"\n";
  // fchmod sets the exact mode whatever the umask, and the rename swaps in a finished script, so a
  // reader of the launcher finds the old text or the new.
  if (files::system().write_all(fd.get(), script) != 0 || files::system().fchmod(fd.get(), 0755) != 0 ||
      files::system().full_sync(fd.get()) != 0 || FAULT_POINT("update.launcher_written") != 0 ||
      files::system().rename(temp, launcher()) != 0) {
    files::system().unlink(temp);
    return fail(Failure::io);
  }
  if (sync_dir(bin) != 0) return fail(Failure::io);

  const fs::path link_temp = root_ / (".current-" + std::to_string(::getpid()));
  // symlink fails when the name exists, so a link left by an earlier process with the same id is
  // removed first.
  files::system().unlink(link_temp);
  // The target is relative and resolves from root_, where the link lives. Renaming replaces the
  // "current" link itself, not the directory it points to.
  if (::symlink(("versions/" + std::string(version)).c_str(), link_temp.c_str()) != 0 ||
      FAULT_POINT("update.current_swap") != 0 || files::system().rename(link_temp, root_ / "current") != 0) {
    files::system().unlink(link_temp);
    return fail(Failure::io);
  }
  if (sync_dir(root_) != 0 || FAULT_POINT("update.root_synced") != 0) return fail(Failure::io);
  return launcher();
}

}  // namespace ortavi_desktop::self_updater::install
