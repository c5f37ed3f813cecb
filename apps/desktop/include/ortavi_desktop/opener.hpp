// Opening a directory in the file manager and a web address in the default
// browser. On Linux both go through "xdg-open" (looked up in PATH), which is
// waited for at most a time limit and killed after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

using ortavi_platform::Status;

class Opener {
 public:
  virtual ~Opener() = default;
  // Failure: the opener could not be started, timed out or did not exit 0.
  virtual Status open_directory(const std::filesystem::path& dir) = 0;
  virtual Status open_url(std::string_view url) = 0;
};

class CommandOpener final : public Opener {
 public:
  // `program` found in `path_dirs` (the first executable one); its one
  // argument is the directory or address; standard streams discarded.
  CommandOpener(std::string program, std::vector<std::filesystem::path> path_dirs,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
  Status open_directory(const std::filesystem::path& dir) override;
  Status open_url(std::string_view url) override;

 private:
  Status run(const std::string& argument) const;
  std::string program_;
  std::vector<std::filesystem::path> path_dirs_;
  std::chrono::milliseconds limit_;
};

}  // namespace ortavi_desktop
