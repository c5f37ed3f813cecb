#include "ortavi_platform_testing/process_fixtures.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ortavi_platform_testing {

std::filesystem::path write_file_mode(const std::filesystem::path& path, std::string_view content,
                                      unsigned mode) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
  return path;
}

std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  std::string text = "#!/bin/sh\n";
  text += body;
  if (text.back() != '\n') text += '\n';
  return write_file_mode(path, text, 0755);
}

namespace {
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}
}  // namespace

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ortavi_platform_testing
