/*
 * Reads configuration files into values of path, text and stamp, and writes planned ones back
 * through checked operations that report a changed file as a conflict. An absent file is a value
 * without text, so creating and removing files take the same route as editing them. The write step
 * reads the file again unless the caller supplies that read, then removes or replaces it.
 * Replacements can be staged beforehand, side by side where the file system allows it, and
 * leftover temporary files are swept separately.
 */
#include "ortavi_application/profile_files.hpp"

#include <dirent.h>

#include <cerrno>

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_infrastructure/guarded_read.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/parallel.hpp"
#include "profile_errors.hpp"

namespace ortavi_application::profiles {

namespace files = ortavi_platform::files;
namespace fs_std = std::filesystem;

std::string digest(std::string_view bytes) { return ortavi_platform::digest::sha256_hex(bytes); }

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

AppError read_error() { return service_error("FILE_READ_ERROR", "无法读取本地配置。"); }

// An absent file placed under the canonical form of its nearest existing
// ancestor.
Result<RawFile> absent_file(const fs_std::path& path, files::FileSystem& fs) {
  // If only /home/u exists, /home/u/a/b.json becomes the canonical form of /home/u followed by
  // a/b.json.
  fs_std::path ancestor = path.parent_path();
  files::FileStatus st;
  while (!ancestor.empty() && fs.stat(ancestor, &st) != 0) {
    fs_std::path up = ancestor.parent_path();
    // The parent of a root is the root itself, so without this test the loop would not end. A
    // relative path runs out to empty instead.
    if (up == ancestor) return conflict();
    ancestor = std::move(up);
  }
  if (ancestor.empty()) return conflict();
  fs_std::path canonical;
  if (fs.canonical(ancestor, &canonical) != 0) return conflict();
  fs_std::path rest = path.lexically_relative(ancestor);
  // An empty result means the two paths are unrelated, and a leading ".." would step out of the
  // ancestor.
  if (rest.empty() || *rest.begin() == "..") return conflict();
  return RawFile{canonical / rest, std::nullopt, "absent"};
}

}  // namespace

Result<RawFile> read_file(const fs_std::path& path, files::FileSystem& fs) {
  // The metadata taken after the bytes, as the read checked it, is the
  // stamp's: asking again would only repeat it.
  auto got = ortavi_infrastructure::read_agent_document(path, fs);
  if (!got.ok()) {
    // Only a failed read asks what is at the path itself: nothing there is
    // an absent file, and a path that cannot be looked at a read error.
    files::FileStatus st;
    // lstat looks at a link itself, so a link to a missing target is not taken for an absent file:
    // the failed read's own error is returned.
    if (int e = fs.lstat(path, &st); e != 0) {
      if (e == ENOENT) return absent_file(path, fs);
      return read_error();
    }
    return std::move(got).error();
  }
  auto& read = got->read;
  const files::FileStatus& after = got->after;
  // The mark goes back in front so that the text equals the bytes on disk, which later comparisons
  // rely on.
  std::string text = read.had_bom ? std::string(kBom) + read.text : std::move(read.text);
  // The two numbers are joined without padding: 12 seconds and 5 nanoseconds give "12.5", which
  // serves to compare stamps and is not a decimal time.
  std::string mtime =
      after.has_mtime ? std::to_string(after.mtime_sec) + "." + std::to_string(after.mtime_nsec) : std::string("-");
  std::string stamp = read.content_hash + ":" + mtime + ":" + ortavi_infrastructure::path_text(got->document.path);
  return RawFile{std::move(got->document.path), std::move(text), std::move(stamp)};
}

Result<fs_std::path> canonical_path(const fs_std::path& path, files::FileSystem& fs) {
  files::FileStatus st;
  if (int e = fs.lstat(path, &st); e != 0) {
    if (e != ENOENT) return read_error();
    ORTAVI_ASSIGN(RawFile absent, absent_file(path, fs));
    return std::move(absent.path);
  }
  fs_std::path out;
  if (fs.canonical(path, &out) != 0) return read_error();
  return out;
}

Status write_file(const RawFile& planned, const std::optional<std::string>& expected, files::FileSystem& fs,
                  WriteSteps steps) {
  std::optional<RawFile> read_now;
  if (steps.read == nullptr) {
    ORTAVI_ASSIGN(read_now, read_file(planned.path, fs));
  }
  const RawFile& now = steps.read != nullptr ? *steps.read : *read_now;
  // The path now resolves to another place, for instance through a changed link, so the plan no
  // longer applies.
  if (now.path != planned.path) return conflict();
  const files::DirectoryFlush flush = steps.flush;
  namespace store = ortavi_infrastructure::profile_store;
  if (!planned.text) {
    // Already absent counts as done, whatever text was expected.
    if (!now.text) return {};
    if (FAULT_POINT("profile.remove_file") != 0) {
      return service_error("WRITE_FAILED", "无法恢复原先不存在的配置文件。");
    }
    // A save that lands between the read and the removal is kept.
    auto removed = files::remove_checked(fs, planned.path, expected.value_or(*now.text), {}, flush);
    if (removed.ok()) return {};
    switch (removed.kind()) {
      case files::WriteFailure::changed:
        return conflict();
      case files::WriteFailure::sync_directory:
        // Without the directory flush the file can come back after a power loss.
        return store::failure("WRITE_SYNC_FAILED", "配置替换后同步失败，请重新检测。");
      case files::WriteFailure::busy:
        return store::write_failure(removed.failure());
      default:
        return service_error("WRITE_FAILED", "无法恢复原先不存在的配置文件。");
    }
  }
  if (planned.text->size() > kMaxFileBytes) {
    return service_error("FILE_TOO_LARGE", "配置文件超过大小上限。");
  }
  std::optional<std::string_view> base;
  if (expected) base = *expected;
  auto written = files::replace_checked(fs, planned.path, *planned.text, base, {}, flush, steps.ahead);
  if (written.ok()) return {};
  if (written.kind() == files::WriteFailure::changed) return conflict();
  return store::write_failure(written.failure());
}

// The result has one slot for each planned file, in the same order. Removals, oversized texts and
// files whose directory is missing keep an empty slot.
std::vector<files::StagedReplacement> stage_files(const std::vector<const RawFile*>& planned, files::FileSystem& fs) {
  std::vector<files::StagedReplacement> out(planned.size());
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const RawFile& f = *planned[i];
    files::FileStatus st;
    // A directory write_file would make stays unmade until then.
    if (f.text && f.text->size() <= kMaxFileBytes && fs.stat(f.path.parent_path(), &st) == 0 &&
        st.type == files::FileType::directory) {
      due.push_back(i);
    }
  }
  // The tasks run over the due list: with files 0 and 2 due, task 1 fills slot 2. Each writes its
  // own slot of a vector already at full size, so they can overlap without a lock.
  ortavi_platform::parallel::side_by_side(due.size(), files::may_overlap(fs), [&](std::size_t k) {
    const RawFile& f = *planned[due[k]];
    out[due[k]] = files::stage_replacement(fs, f.path, *f.text);
  });
  return out;
}

// The target only names the directory to sweep: a matching file left there for another target goes
// too. A directory that cannot be opened is skipped silently.
void remove_stale_temps(const fs_std::path& target, files::FileSystem& fs) {
  const std::string_view prefix = ortavi_infrastructure::profile_store::kTempPrefix;
  fs_std::path dir = target.parent_path();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and removed after closing, since a directory changed during readdir
  // may list its entries unpredictably.
  std::vector<fs_std::path> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix and exactly six more characters must match; longer or shorter names stay.
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) {
      found.push_back(dir / std::string(name));
    }
  }
  ::closedir(d);
  for (const auto& p : found) {
    files::FileStatus st;
    // Links and directories with a matching name are left alone, and a failed removal is ignored.
    if (fs.lstat(p, &st) == 0 && st.type == files::FileType::regular) (void)fs.unlink(p);
  }
}

}  // namespace ortavi_application::profiles
