// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ortavi_platform_testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to `rel` (parents created) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // Whole content of a file, or "" when unreadable.
  static std::string read(const std::filesystem::path& p);

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (parents created; a file already there keeps
// its mode) and returns the path.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content);

// Root of the source tree and of the shared test data beside the repository.
std::filesystem::path source_dir();
// $env_var when set and non-empty, else ../shared/testdata/<default_name>.
std::filesystem::path testdata_dir(const char* env_var, std::string_view default_name);

}  // namespace ortavi_platform_testing
