/*
 * Gives tests a private directory, small helpers to write and read files, and the places of the
 * source tree and shared test data. A `TempDir` creates its directory on construction and removes
 * it on destruction.
 */
#include "ortavi_platform_testing/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ortavi_platform_testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ortavi-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ is taken from the buffer
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Children that dropped privileges may leave read-only directories behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the directory, which it could not list otherwise. Links
    // are skipped because chmod would follow them and change a directory outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  // The error_code form does not throw on a file system error, as a destructor must not.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  return write_file(path_ / rel, content);
}

std::string TempDir::read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path source_dir() {
#ifdef ORTAVI_SOURCE_DIR
  return ORTAVI_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

std::filesystem::path testdata_dir(const char* env_var, std::string_view default_name) {
  const char* v = std::getenv(env_var);
  // A variable set to nothing counts as unset.
  if (v != nullptr && *v != '\0') return v;
  return source_dir() / ".." / "shared" / "testdata" / default_name;
}

}  // namespace ortavi_platform_testing
