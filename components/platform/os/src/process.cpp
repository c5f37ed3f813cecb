/*
 * Starts child processes with posix_spawn, gathers their output under size caps and a deadline,
 * and kills and reaps them. `spawn` checks the command, prepares the descriptors and hands the
 * read ends to a Child; `communicate` or `wait_until` then watches it, and `finish` ends it.
 * `poll_exit` records an exit without reaping, so the process id stays reserved until `finish` has
 * sent its signals. `run` joins these steps for the common case.
 */
#include "ortavi_platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

extern char** environ;

namespace ortavi_platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// EINVAL, whether from the checks in `spawn` or from the system, means a malformed command; other
// errors, such as ENOENT for a missing program, mean it was not started.
Failure<StartError> start_error(int err) {
  return {err == EINVAL ? StartError::invalid_command : StartError::not_started, errno_detail("start", err)};
}

// Resetting the caller's variable to -1 makes a second close do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors closed on every exit path of spawn.
struct Fds {
  int v[6] = {-1, -1, -1, -1, -1, -1};
  ~Fds() {
    for (int& fd : v) close_fd(fd);
  }
};

int open_null(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// On -1 the waits below fall back to short timed checks.
int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The division drops fractions, so 1 is added to keep poll from spinning just before the deadline:
// 0.4 ms left becomes 0, then 1. With `short_tick`, 500 ms left becomes 11. The 60000 cap keeps
// the value within an int; callers loop, so it only costs an extra wake.
int poll_ms(Clock::time_point deadline, bool short_tick) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (short_tick) left = std::min<long long>(left, 10);
  return static_cast<int>(std::min<long long>(left + 1, 60000));
}

}  // namespace

// Leaves exactly one entry for `name`: setting A to 9 in A=1, B=2, A=3 gives A=9, B=2.
void set_var(Environment& env, std::string_view name, std::string value) {
  auto named = [&](const auto& var) { return var.first == name; };
  auto first = std::find_if(env.begin(), env.end(), named);
  if (first == env.end()) {
    env.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The first one takes the value, in its place; later ones go.
  env.erase(std::remove_if(std::next(first), env.end(), named), env.end());
}

ortavi_platform::Outcome<Child, StartError> Child::spawn(const Command& cmd) {
  // A NUL byte would cut the C string short and run something other than what was asked.
  if (cmd.program.empty() || has_nul(cmd.program)) return start_error(EINVAL);
  for (const auto& a : cmd.args)
    if (has_nul(a)) return start_error(EINVAL);
  if (cmd.cwd && has_nul(*cmd.cwd)) return start_error(EINVAL);
  if (cmd.env) {
    // With '=' in a name, "A=B" set to "C" would reach the child as A holding "B=C".
    for (const auto& [k, v] : *cmd.env)
      if (k.empty() || has_nul(k) || k.find('=') != std::string::npos || has_nul(v)) return start_error(EINVAL);
  }

  Fds fds;  // 0 stdin, 1/2 out read/write, 3/4 err read/write, 5 null out
  int& in_null = fds.v[0];
  // The child's standard input is the null device, so its reads get end of file at once.
  in_null = open_null(O_RDONLY);
  if (in_null < 0) return start_error(errno);
  auto make_out = [&](Stdio mode, int& rd, int& wr) -> int {
    if (mode == Stdio::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      // Stored before the fcntl calls, so `fds` closes both ends if one of them fails.
      rd = p[0];
      wr = p[1];
      int fl = ::fcntl(rd, F_GETFL);
      // Only the read end becomes non-blocking; the child keeps an ordinary blocking write end.
      if (fl < 0 || ::fcntl(rd, F_SETFL, fl | O_NONBLOCK) != 0) return errno;
      return 0;
    }
    if (fds.v[5] < 0) fds.v[5] = open_null(O_WRONLY);
    if (fds.v[5] < 0) return errno;
    // Each discarded stream gets its own duplicate of the shared null descriptor, so `fds` closes
    // each number once.
    wr = ::fcntl(fds.v[5], F_DUPFD_CLOEXEC, 3);
    return wr < 0 ? errno : 0;
  };
  if (int e = make_out(cmd.out, fds.v[1], fds.v[2])) return start_error(e);
  if (int e = make_out(cmd.err, fds.v[3], fds.v[4])) return start_error(e);

  posix_spawn_file_actions_t fa;
  if (int e = ::posix_spawn_file_actions_init(&fa)) return start_error(e);
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&fa);
    return start_error(e);
  }
  int e = 0;
  // The first error sticks in `e` and skips the remaining steps. dup2 clears close-on-exec on the
  // copies at 0, 1 and 2, while the originals close when the program starts.
  e = e ? e : ::posix_spawn_file_actions_adddup2(&fa, in_null, 0);
  e = e ? e : ::posix_spawn_file_actions_adddup2(&fa, fds.v[2], 1);
  e = e ? e : ::posix_spawn_file_actions_adddup2(&fa, fds.v[4], 2);
  // Runs in the child before the program is started, so a relative program path is resolved
  // against `cwd`.
  if (!e && cmd.cwd) e = ::posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  // The child starts with no blocked signals and default handling, whatever this process blocks or
  // ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.scope == KillScope::group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  e = e ? e : ::posix_spawnattr_setsigmask(&attr, &none);
  e = e ? e : ::posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which `finish` relies on when it
  // signals `-pid_`. It takes effect only with the SETPGROUP flag.
  e = e ? e : ::posix_spawnattr_setpgroup(&attr, 0);
  e = e ? e : ::posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // Without `cmd.env` the child inherits this environment; an `env` that is set but empty gives it
  // no variables.
  char** env = environ;
  if (cmd.env) {
    env_text.reserve(cmd.env->size());
    for (const auto& [k, v] : *cmd.env) env_text.push_back(k + "=" + v);
    // Pointers are taken only once `env_text` is complete, since growing the vector could move the
    // strings.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (!e) e = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), env);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (e) return start_error(e);

  Child c;
  c.pid_ = pid;
  c.scope_ = cmd.scope;
  c.pid_fd_ = pidfd_for(pid);
  // The swap leaves -1 in `fds`, so the read end now belongs to the Child alone.
  if (cmd.out == Stdio::pipe) std::swap(c.out_fd_, fds.v[1]);
  if (cmd.err == Stdio::pipe) std::swap(c.err_fd_, fds.v[3]);
  return c;  // the write ends close with `fds`, so end of file can arrive
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// Kills and reaps the child held so far, then leaves the source with nothing to kill or close.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    finish();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    pid_fd_ = std::exchange(o.pid_fd_, -1);
    scope_ = o.scope_;
    exited_ = std::exchange(o.exited_, std::nullopt);
  }
  return *this;
}

Child::~Child() { finish(); }

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// False means still running or a failed wait; callers set errno to 0 beforehand to tell the two
// apart. WNOWAIT leaves the exited child unreaped for `finish`.
bool Child::poll_exit(bool block) {
  if (exited_) return true;
  if (pid_ < 0) return false;
  for (;;) {
    // With WNOHANG, waitid also succeeds when nothing has exited, so the structure is zeroed to
    // let `si_pid` show it.
    siginfo_t si;
    ::memset(&si, 0, sizeof si);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (si.si_pid != pid_) return false;  // still running
    ExitStatus st;
    if (si.si_code == CLD_EXITED) {
      st.exited = true;
      st.code = si.si_status;
    } else {
      st.signal = si.si_status;
    }
    exited_ = st;
    return true;
  }
}

// Ends normally only when both pipes have reached end of file and the child has exited, so a
// grandchild holding a write end open keeps it waiting until the deadline. It does not kill the
// child; that is left to `finish`.
RunResult Child::communicate(Clock::time_point deadline, Caps caps) {
  RunResult r;
  struct Stream {
    int* fd;
    std::string* buf;
    std::size_t cap;
    bool* over;
  } streams[2] = {{&out_fd_, &r.out, caps.out, &r.out_over}, {&err_fd_, &r.err, caps.err, &r.err_over}};
  char chunk[16384];
  for (;;) {
    bool pipes_open = out_fd_ >= 0 || err_fd_ >= 0;
    if (!exited_) {
      errno = 0;
      if (!poll_exit(false) && errno != 0) {
        r.outcome = Outcome::io_error;
        r.error_number = errno;
        r.wait_failed = true;
        break;
      }
    }
    if (!pipes_open && exited_) break;
    // Tested after the completion check, so a child that is already done is not reported as timed
    // out.
    if (Clock::now() >= deadline) {
      r.outcome = Outcome::timed_out;
      break;
    }
    pollfd p[3];
    int n = 0;
    // Maps each poll slot to its stream. The pidfd's slot keeps -1 and is never read; its wake
    // just leads back to `poll_exit`.
    int idx[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (*streams[i].fd >= 0) {
        idx[n] = i;
        p[n++] = {*streams[i].fd, POLLIN, 0};
      }
    }
    bool watch_pid = !exited_ && pid_fd_ >= 0;
    if (watch_pid) p[n++] = {pid_fd_, POLLIN, 0};
    int pr = ::poll(p, static_cast<nfds_t>(n), poll_ms(deadline, !exited_ && !watch_pid));
    if (pr < 0) {
      if (errno == EINTR) continue;
      r.outcome = Outcome::io_error;
      r.error_number = errno;
      break;
    }
    bool stop = false;
    for (int k = 0; k < n && !stop; ++k) {
      if (idx[k] < 0 || p[k].revents == 0) continue;
      Stream& s = streams[idx[k]];
      // Allows one byte beyond the cap to detect excess: with a cap of 100 and 100 bytes held, one
      // more byte makes 101 and stops the loop, while exactly 100 passes.
      std::size_t room = s.cap + 1 - s.buf->size();
      ssize_t got = ::read(*s.fd, chunk, std::min(room, sizeof chunk));
      if (got > 0) {
        s.buf->append(chunk, static_cast<std::size_t>(got));
        if (s.buf->size() > s.cap) {
          *s.over = true;
          r.outcome = Outcome::output_limit;
          stop = true;
        }
      } else if (got == 0) {
        // Sets the member to -1 as well, which drops the stream from the next poll.
        close_fd(*s.fd);
      } else if (errno != EAGAIN && errno != EINTR) {
        r.outcome = Outcome::io_error;
        r.error_number = errno;
        stop = true;
      }
    }
    if (stop) break;
  }
  r.status = exited_;
  return r;
}

// Checks for an exit at least once, even if the deadline has passed. An empty result means a
// timeout or a failed wait. The pipes are not drained here, so a child blocked on a full pipe will
// not exit.
std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    errno = 0;
    if (poll_exit(false)) return exited_;
    if (errno != 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    if (pid_fd_ >= 0) {
      pollfd p{pid_fd_, POLLIN, 0};
      ::poll(&p, 1, poll_ms(deadline, false));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Can be called again, as the pid and descriptors are then -1. Returns the status seen by an
// earlier `poll_exit`; a child that is first ended here yields none.
std::optional<ExitStatus> Child::finish() {
  close_pipes();
  if (pid_ >= 0) {
    // The child is not reaped yet, so its id (and its group's) cannot have
    // been handed to another process.
    if (scope_ == KillScope::group) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  close_fd(pid_fd_);
  return exited_;
}

ortavi_platform::Outcome<RunResult, StartError> run(const Command& cmd, std::chrono::milliseconds limit, Caps caps) {
  // Taken before the spawn, so start-up time counts against the limit.
  auto deadline = Clock::now() + limit;
  auto started = Child::spawn(cmd);
  if (!started.ok()) return started.failure();
  Child child = std::move(started).value();
  RunResult r = child.communicate(deadline, caps);
  // Also kills group members that outlive the child when the scope is group.
  child.finish();
  return r;
}

std::optional<std::string> getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string temp_directory() {
  auto t = getenv("TMPDIR");
  // A relative TMPDIR is ignored, since its meaning would change with the working directory.
  if (t && !t->empty() && (*t)[0] == '/') return *t;
  return "/tmp";
}

}  // namespace ortavi_platform::process
