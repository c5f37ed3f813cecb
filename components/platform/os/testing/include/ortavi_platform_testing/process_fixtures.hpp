// Fake programs for tests that run child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ortavi_platform_testing {

// Writes "#!/bin/sh\n" + body to `path` (parents created), mode 0755.
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);
// Writes `content` with the given mode.
std::filesystem::path write_file_mode(const std::filesystem::path& path, std::string_view content,
                                      unsigned mode);

// True once `pid` no longer runs (absent, or a zombie nobody reaps), polled up
// to `limit`.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace ortavi_platform_testing
