// The headless driver run as a child process: lines in, event lines out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_desktop::testing {

class DriverProcess {
 public:
  explicit DriverProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      std::string program = ORTAVI_DRIVER_PATH;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~DriverProcess() {
    close_input();
    if (pid_ > 0) {
      if (!wait_exit(std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line, or none at end of output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The first line whose "event" is `event` and whose "id" is `id` (when
  // given), taken from the lines skipped before or read on; the lines passed
  // over are kept in `skipped`, since jobs running side by side may answer in
  // either order.
  std::optional<ortavi_platform::json::Value> until(const std::string& event, const std::string& id = {}) {
    auto match = [&](const std::string& l) -> std::optional<ortavi_platform::json::Value> {
      auto v = ortavi_platform::json::parse_strict(l);
      if (v.ok() && (*v)["event"] == event && (id.empty() || (*v)["id"] == id)) {
        last_raw = l;
        return std::move(*v);
      }
      return std::nullopt;
    };
    for (auto it = skipped.begin(); it != skipped.end(); ++it) {
      if (auto v = match(*it)) {
        skipped.erase(it);
        return v;
      }
    }
    while (auto l = line()) {
      if (auto v = match(*l)) return v;
      skipped.push_back(*l);
    }
    return std::nullopt;
  }

  // Exit status once the driver has ended, or none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
      }
      if (r < 0) return exit_;
      ::usleep(5000);
    }
    return std::nullopt;
  }

  std::vector<std::string> skipped;
  std::string last_raw;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> exit_;
};

}  // namespace ortavi_desktop::testing
