// Fake programs for tests that run child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_platform_testing {

// Writes "#!/bin/sh\n" + body to `path` (parents created), mode 0755.
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);
// Writes `content` with the given mode.
std::filesystem::path write_file_mode(const std::filesystem::path& path, std::string_view content, unsigned mode);

// True once `pid` no longer runs (absent, or a zombie nobody reaps), polled up
// to `limit`.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Runs `body` in a forked child, in a mount namespace of its own, with a
// fresh tmpfs of `bytes` bytes mounted at `dir` (made when missing): a disk
// that really fills up. Answers what `body` returned, or none when the child
// could not have such a mount here (no privilege, no namespaces).
std::optional<std::string> in_small_tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                          const std::function<std::string(const std::filesystem::path&)>& body);

// Runs `body` in a forked child that has dropped to uid and gid 65534 (when
// it runs as root), and answers what `body` returned ("setuid failed" when
// the drop failed).
std::string as_nobody(const std::function<std::string()>& body);

// Another process with the file open, as an editor keeps it (open(2)
// `flags`): it holds the file until told to let go, or until destroyed.
class FileHolder {
 public:
  FileHolder(const std::filesystem::path& path, int flags);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  // Whether the process has the file open.
  bool holding() const { return holding_; }
  // Lets go of the file and waits until the process has ended.
  void release();

 private:
  bool holding_ = false;
  pid_t pid_ = 0;
  int go_ = -1;
};

}  // namespace ortavi_platform_testing
