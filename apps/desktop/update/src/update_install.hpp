// The per-user install layout of the self-updater (see self_updater.hpp):
// downloads land in "downloads/", archives unpack into a staging directory
// under "versions/", which is renamed into place before "current" is swapped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_platform/files.hpp"

namespace ortavi_desktop::self_updater::install {

enum class Failure { none, archive, io };

// A download file (0600, unlinked when dropped).
class Download {
 public:
  Download(ortavi_platform::files::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Download(Download&&) = default;
  ~Download();
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  ortavi_platform::files::Fd fd_;
  std::filesystem::path path_;
};

class Layout {
 public:
  // Creates the root and its directories (0700/0755) when missing.
  static std::optional<Layout> open(const std::filesystem::path& root);

  std::optional<Download> create_download(std::string_view version) const;

  // Flushes `download`, unpacks it as `version`, swaps "current" to it and
  // (re)writes the launcher; answers the launcher's path.
  std::optional<std::filesystem::path> install(std::string_view version, const Download& download, Failure* why) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path launcher() const { return launcher_path(root_); }
  static std::filesystem::path launcher_path(const std::filesystem::path& root) { return root / "bin" / "corvana"; }

 private:
  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Unpacks the archive at `archive` into the empty directory `dest`: regular
// files and directories only, relative paths without "..", at most
// `max_bytes` unpacked. False on any other entry or failure.
bool unpack(const std::filesystem::path& archive, const std::filesystem::path& dest, std::uint64_t max_bytes);

}  // namespace ortavi_desktop::self_updater::install
