// The real window as tests drive it: the corvana executable started on a
// fixture account with its control socket, one JSON request per connection.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "ortavi_platform/json.hpp"

namespace shell_testing {

namespace json = ortavi_platform::json;

class ShellProcess {
 public:
  // Starts corvana with HOME and XDG_DATA_HOME under `dir` and `env` set on
  // top; the control socket is `dir`/control.sock.
  ShellProcess(const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {})
      : socket_((dir / "control.sock").string()), home_(dir / "home"), data_(dir / "data") {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(data_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ORTAVI_SHELL_CONTROL", socket_.c_str(), 1);
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(CORVANA_EXE, CORVANA_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ShellProcess() { stop(); }
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_home() const { return data_; }
  pid_t pid() const { return pid_; }

  // Ends the window; its exit status (-1 when it was killed or not started).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (int s = wait_exit(std::chrono::seconds(20)); s != -2) return s;
    ::kill(pid_, SIGKILL);
    return wait_exit();
  }
  // Waits for the window to end on its own; -2 when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  // One control request; {"ok":false} when the socket is not there.
  json::Value request(const json::Value& req) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return json::Value{{"ok", false}, {"error", "no socket"}};
    }
    const std::string line = json::write(req) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::close(fd);
      return json::Value{{"ok", false}};
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto v = json::parse_strict(out.substr(0, out.find('\n')));
    return v.ok() ? *v : json::Value{{"ok", false}, {"error", "bad answer"}};
  }

  // Runs `body` as an async function in the page; its value, or the failure.
  json::Value eval(const std::string& body) const { return request({{"op", "eval"}, {"body", body}}); }

  // Polls the page until `expression` is true; false after `limit`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = eval("return Boolean(" + expression + ");");
      if (r.value("ok", false) && r.value("value", json::Value()) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The page is ours, loaded, with the bridge in place.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    return wait_for("document.readyState === 'complete' && window.__ORTAVI_DESKTOP__ === true", limit);
  }

 private:
  std::string socket_;
  std::filesystem::path home_;
  std::filesystem::path data_;
  pid_t pid_ = 0;
  int status_ = -1;
};

// Waits until `expression` holds in the page; on time-out a failure that
// shows the open dialog's text (else the page's).
inline bool wait_shown(const ShellProcess& shell, const std::string& expression, std::chrono::milliseconds limit) {
  if (shell.wait_for(expression, limit)) return true;
  ADD_FAILURE() << "waited for " << expression << "\n"
                << json::write(shell.eval(
                       "return document.querySelector('dialog[open]')?.innerText ?? document.body.innerText;"));
  return false;
}

// Navigates as the sidebar's links do; true once the route shows.
inline bool go(const ShellProcess& shell, const std::string& route) {
  shell.eval("location.hash = '#" + route + "'; return true;");
  return wait_shown(shell, "location.hash === '#" + route + "'", std::chrono::seconds(10));
}

// Switches the page's language with the sidebar's toggle when it is not
// `want` already; true once the page reads `want`.
inline bool set_locale(const ShellProcess& shell, const std::string& want) {
  const std::string is = "document.documentElement.lang === '" + want + "'";
  if (shell.eval("return " + is + ";").value("value", json::Value()) == true) return true;
  shell.eval("document.querySelector('button.language-switch').click(); return true;");
  return wait_shown(shell, is, std::chrono::seconds(60));
}

// Writes the window's snapshot to `path` (PNG); empty, or why it was not.
inline std::string write_snapshot(const ShellProcess& shell, const std::filesystem::path& path) {
  auto r = shell.request({{"op", "snapshot"}, {"path", path.string()}});
  if (!r.value("ok", false)) return json::write(r);
  if (r.value("bytes", 0) <= 1000) return path.string() + " is " + std::to_string(r.value("bytes", 0)) + " bytes";
  return "";
}

}  // namespace shell_testing
