/*
 * Writes files and scripts for tests, waits for processes to end, and runs test code in forked
 * children. The two helpers that run a body under other ids or over a small mount share one
 * fork-and-pipe routine, so the body's answer comes back as a string while its changed ids or
 * mounts end with the child. The file holder instead keeps its child alive from construction to
 * release: one pipe reports whether the open worked, the other ends the hold.
 */
#include "ortavi_platform_testing/process_fixtures.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ortavi_platform_testing {

std::filesystem::path write_file_mode(const std::filesystem::path& path, std::string_view content, unsigned mode) {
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
// A zombie still answers signal 0, so the state letter in /proc decides. The command name may
// itself contain ')', hence the search from the right: in "42 (a) b) S 1" the last ')' is at index
// 8 and the state at index 10.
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

// Looks at the process before the clock, so a limit of zero still gives one real answer.
bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

constexpr char kNoMount = '\x01';

// Forks, runs `body` in the child and carries its answer back through a pipe.
std::optional<std::string> in_child(const std::function<std::optional<std::string>()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::optional<std::string> r = body();
    std::string out = r ? *r : std::string(1, kNoMount);
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t w = ::write(fds[1], out.data() + done, out.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Reads to end of file before waiting for the child: one with more to say than the pipe holds
  // would block in write while the parent blocked in waitpid.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::string("child crashed");
  if (got == std::string(1, kNoMount)) return std::nullopt;
  return got;
}

}  // namespace

std::optional<std::string> in_small_tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                          const std::function<std::string(const std::filesystem::path&)>& body) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return in_child([&]() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return std::nullopt;
    // Without private propagation the tmpfs mounted next could spread to the namespace the tests
    // run in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return std::nullopt;
    return body(dir);
  });
}

std::string as_nobody(const std::function<std::string()>& body) {
  auto r = in_child([&]() -> std::optional<std::string> {
    // Groups and gid go before the uid, because after setuid the process no longer has the right
    // to change them. A caller that is not root keeps its own ids.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("setuid failed");
    }
    return body();
  });
  return r ? *r : std::string("child failed");
}

FileHolder::FileHolder(const std::filesystem::path& path, int flags) {
  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char c = 0;
  holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
}

FileHolder::~FileHolder() { release(); }

void FileHolder::release() {
  // Closing the pipe ends the child's read, and waiting for its exit means the file is closed
  // there when this returns. A second call finds nothing left to do.
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  holding_ = false;
}

}  // namespace ortavi_platform_testing
