/*
 * Opens a directory or URL by running an external program with it as the single argument. Both
 * public methods go through run, which finds the program, starts it and waits up to the limit.
 * Every failure gives the same error.
 */
#include "ortavi_desktop/opener.hpp"

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/process.hpp"

namespace ortavi_desktop {

namespace process = ortavi_platform::process;

CommandOpener::CommandOpener(std::string program, std::vector<std::filesystem::path> path_dirs,
                             std::chrono::milliseconds limit)
    : program_(std::move(program)), path_dirs_(std::move(path_dirs)), limit_(limit) {}

Status CommandOpener::run(const std::string& argument) const {
  // Callers answer with their own code and text; this one reaches no user.
  auto failed = ortavi_platform::AppError::make("OPEN_DIRECTORY_FAILED", "opener failed", true);
  std::string found;
  // A name with a slash is used as it stands; otherwise the first directory holding an executable
  // file of that name wins, in path_dirs order.
  if (program_.find('/') != std::string::npos) {
    found = program_;
  } else {
    for (const auto& dir : path_dirs_) {
      auto candidate = dir / program_;
      if (ortavi_infrastructure::executable_file_at(candidate)) {
        found = candidate.string();
        break;
      }
    }
  }
  if (found.empty()) return failed;
  process::Command cmd;
  cmd.program = found;
  cmd.args = {argument};
  cmd.out = process::Stdio::null;
  cmd.err = process::Stdio::null;
  // The opener alone is killed at the limit; what it started is not ours.
  cmd.scope = process::KillScope::process;
  auto child = process::Child::spawn(cmd);
  if (!child.ok()) return failed;
  // No status by the deadline counts as failure, like a non-zero exit. finish is called in either
  // case, before the status is judged, so the child is dealt with on every path.
  auto status = child->wait_until(std::chrono::steady_clock::now() + limit_);
  child->finish();
  if (!status || !status->success()) return failed;
  return {};
}

Status CommandOpener::open_directory(const std::filesystem::path& dir) { return run(dir.string()); }
Status CommandOpener::open_url(std::string_view url) { return run(std::string(url)); }

}  // namespace ortavi_desktop
