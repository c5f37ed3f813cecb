/*
 * Finds installed copies of two packages by reading their manifests, without running anything.
 * cached_cli walks the npm cache roots and looks for an npx entry with a matching manifest and an
 * executable launcher; desktop walks the application folders and takes the version from the
 * archive inside the bundle. A candidate that fails a check is skipped, so a broken or foreign
 * file leads to the next candidate instead of an error. The manifests and archives are opened
 * through ForeignFile and read within limits.
 */
#include "ortavi_infrastructure/harness_cli.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "discovery_io.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/semver.hpp"

namespace ortavi_infrastructure::harness {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
using detail::ForeignFile;

namespace {

// The caller must make sure that b holds at least at + 4 bytes. The step through unsigned char
// keeps a byte such as 0x80 from being sign-extended over the higher bytes.
std::uint32_t le32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

std::optional<std::uint64_t> parse_u64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a last digit of 5
    // gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<json::Value> parse_json(const std::string& text) {
  auto r = json::parse_strict(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// A manifest naming `package` with a strict semantic version.
std::optional<std::string> manifest_version(const json::Value& doc, std::string_view package) {
  if (!doc.is_object()) return std::nullopt;
  auto name = doc.find("name");
  auto version = doc.find("version");
  if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>() != package) return std::nullopt;
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  const auto& v = version->get_ref<const std::string&>();
  if (!ortavi_platform::semver::parse(v)) return std::nullopt;
  return v;
}

struct NpxEntry {
  fs::path path;
  // None when lstat failed; such entries sort last.
  std::optional<struct timespec> mtime;
};

std::vector<NpxEntry> list_npx(const fs::path& dir) {
  std::vector<NpxEntry> out;
  DIR* d = ::opendir(dir.c_str());  // O_CLOEXEC in glibc
  if (!d) return out;
  // The limit counts entries in directory order, before sorting, so in a larger folder the newest
  // entry may not be among those listed.
  while (out.size() < kNpxMaxEntries) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    NpxEntry entry{dir / e->d_name, std::nullopt};
    struct stat st;
    if (::lstat(entry.path.c_str(), &st) == 0) entry.mtime = st.st_mtim;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const NpxEntry& a, const NpxEntry& b) {
    // Newest first, entries without a time at the end. Two entries without a time compare as
    // equal, which keeps the ordering valid for the sort and leaves them in directory order.
    if (!a.mtime || !b.mtime) return a.mtime.has_value() && !b.mtime.has_value();
    if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
    return a.mtime->tv_nsec > b.mtime->tv_nsec;
  });
  return out;
}

}  // namespace

// The roots are tried in order, the two npm variables before the home folder, and the first good
// entry wins. A newer entry under a later root is therefore not considered. The result carries no
// version, although the manifest must have a valid one.
std::optional<Executable> cached_cli(const DiscoveryContext& snapshot) {
  std::vector<fs::path> roots;
  if (auto r = snapshot.variable_path("npm_config_cache")) roots.push_back(*r);
  if (auto r = snapshot.variable_path("NPM_CONFIG_CACHE")) roots.push_back(*r);
  if (snapshot.home()) roots.push_back(*snapshot.home() / ".npm");
  for (const auto& root : roots) {
    for (const auto& entry : list_npx(root / "_npx")) {
      fs::path manifest = entry.path / "node_modules/@deepseek-ai/dsh/package.json";
      auto file = ForeignFile::open(manifest);
      // The recorded size spares reading a file that is too large; read_all applies the limit
      // again because the file may have grown since it was opened.
      if (!file || file->size() > kNpxMaxManifest) continue;
      auto text = file->read_all(kNpxMaxManifest);
      if (!text) continue;
      auto doc = parse_json(*text);
      if (!doc || !manifest_version(*doc, kCliPackage)) continue;
      fs::path launcher = entry.path / "node_modules/.bin/dsh";
      if (!executable_file_at(launcher)) continue;
      return Executable{ortavi_domain::ExecutableStatus::found, path_text(launcher), std::nullopt};
    }
  }
  return std::nullopt;
}

std::optional<Executable> desktop(const DiscoveryContext& snapshot) {
  for (const auto& dir : snapshot.application_dirs()) {
    fs::path bundle = dir / "DeepSeek Harness.app";
    if (!exists_at(bundle)) continue;
    auto version = asar_package_version(bundle / "Contents/Resources/app.asar", kDesktopPackage);
    // A bundle with the right name but an unreadable or foreign archive does not end the search; a
    // later folder may hold a good one.
    if (!version) continue;
    return Executable{ortavi_domain::ExecutableStatus::found, path_text(bundle), std::move(version)};
  }
  return std::nullopt;
}

// Reads three pieces of the archive: a 16-byte prefix with the lengths, the JSON index behind it,
// and the package.json that the index points to. Each length is checked before it is used to read.
std::optional<std::string> asar_package_version(const fs::path& archive, std::string_view package) {
  auto file = ForeignFile::open(archive);
  if (!file) return std::nullopt;
  auto prefix = file->read_at(0, 16);
  if (!prefix) return std::nullopt;
  std::uint64_t header = le32(*prefix, 4);
  std::uint64_t index_len = le32(*prefix, 12);
  // The index starts at byte 16 and the file data at header + 8, so this keeps the index in front
  // of the data. With header = 1008, an index of 1000 bytes ends just where the data begins, at
  // 1016; one of 1001 is refused.
  if (index_len > kAsarMaxIndex || index_len + 8 > header) return std::nullopt;
  auto index_text = file->read_at(16, static_cast<std::size_t>(index_len));
  if (!index_text) return std::nullopt;
  auto index = parse_json(*index_text);
  if (!index || !index->is_object()) return std::nullopt;
  auto files = index->find("files");
  if (files == index->end() || !files->is_object()) return std::nullopt;
  auto entry = files->find("package.json");
  if (entry == files->end() || !entry->is_object()) return std::nullopt;
  // The content of an unpacked entry lies outside the archive, so there is nothing to read at an
  // offset. The key alone decides, whatever its value.
  if (entry->contains("unpacked")) return std::nullopt;
  auto size_it = entry->find("size");
  auto offset_it = entry->find("offset");
  // An unsigned JSON integer: no fraction, no exponent form, not negative.
  if (size_it == entry->end() || !size_it->is_number_integer()) return std::nullopt;
  if (!size_it->is_number_unsigned() && size_it->get<std::int64_t>() < 0) return std::nullopt;
  if (offset_it == entry->end() || !offset_it->is_string()) return std::nullopt;
  std::uint64_t size = size_it->is_number_unsigned() ? size_it->get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(size_it->get<std::int64_t>());
  if (size > kAsarMaxManifest) return std::nullopt;
  // The index holds offsets as decimal strings, unlike sizes, which are numbers.
  auto offset = parse_u64(offset_it->get_ref<const std::string&>());
  if (!offset) return std::nullopt;
  // start = offset + H + 8 and end = start + size, refusing any overflow.
  std::uint64_t base = header + 8;  // H < 2^32, cannot overflow
  // The comparison is turned around so that the sum is formed only once it is known to fit.
  if (*offset > UINT64_MAX - base) return std::nullopt;
  std::uint64_t start = *offset + base;
  if (start > UINT64_MAX - size) return std::nullopt;
  std::uint64_t end = start + size;
  // A manifest may end exactly at the end of the file, but not beyond it.
  if (file->size() < end) return std::nullopt;
  auto manifest_text = file->read_at(start, static_cast<std::size_t>(size));
  if (!manifest_text) return std::nullopt;
  auto manifest = parse_json(*manifest_text);
  if (!manifest) return std::nullopt;
  return manifest_version(*manifest, package);
}

}  // namespace ortavi_infrastructure::harness
