/*
 * Decides at start-up whether a newer installed version should run instead of this build, runs it
 * as a child and waits for it. run_installed answers the child's wait status, which exit_as can
 * turn into this process's own end, or nullopt when the built version should carry on. An
 * environment marker keeps a program that was handed over from handing over again. While the child
 * runs, signal handlers and two globals forward termination requests to it.
 */
#include "ortavi_desktop/installed_start.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ortavi_platform/semver.hpp"

extern char** environ;

namespace ortavi_desktop::self_updater {
namespace {

namespace fs = std::filesystem;

constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Zero means no child to signal. The handler reads both globals, so they are volatile
// sig_atomic_t.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_passed_on = 0;

// Runs as a signal handler, so it does only async-signal-safe work: it notes the request and
// forwards it with kill.
void pass_on(int sig) {
  const pid_t child = g_child;
  if (child > 0) {
    g_passed_on = 1;
    ::kill(child, sig);
  }
}

bool is_handed_over_entry(const char* entry) {
  const std::size_t n = std::strlen(kHandedOver);
  // The '=' test keeps a longer variable name that merely begins with the marker's name from
  // matching.
  return std::strncmp(entry, kHandedOver, n) == 0 && entry[n] == '=';
}

// Ended by a fault of its own rather than by someone's request.
bool crashed(int status) {
  // SIGTERM, SIGINT and SIGKILL are not in the list below, so a child ended by them does not count
  // as crashed.
  if (!WIFSIGNALED(status)) return false;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> newer_installed(const fs::path& install_root, std::string_view built_version) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(install_root / "current", ec);
  if (ec) return std::nullopt;
  // The link's last path component is the version: "versions/1.2.0" gives "1.2.0".
  const std::string name = target.filename().string();
  auto installed = ortavi_platform::semver::parse(name);
  auto built = ortavi_platform::semver::parse(built_version);
  if (!installed || !built || ortavi_platform::semver::compare_precedence(*installed, *built) <= 0) {
    return std::nullopt;
  }
  if (::access((install_root / "bin" / "corvana").c_str(), X_OK) != 0) return std::nullopt;
  return name;
}

std::vector<std::string> handed_over_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited marker is dropped first, so the result holds exactly one.
    if (!is_handed_over_entry(*e)) out.emplace_back(*e);
  }
  // Built in place: GCC 12 warns of moving a short string into the vector.
  out.emplace_back(kHandedOver).append("=1");
  return out;
}

std::optional<int> run_installed(const StartOptions& options, char** argv) {
  // The marker counts for one start only. Unsetting it keeps it from programs this process starts
  // later.
  if (std::getenv(kHandedOver) != nullptr) {
    ::unsetenv(kHandedOver);
    return std::nullopt;
  }
  auto version = newer_installed(options.install_root, options.built_version);
  if (!version) return std::nullopt;

  // Everything the child needs is made before the fork.
  const std::string launcher = (options.install_root / "bin" / "corvana").string();
  std::vector<std::string> env = handed_over_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args{const_cast<char*>(launcher.c_str())};
  for (char** a = argv != nullptr && argv[0] != nullptr ? argv + 1 : argv; a != nullptr && *a != nullptr; ++a) {
    args.push_back(*a);
  }
  args.push_back(nullptr);

  // The signals wait while the child's id is not yet known.
  sigset_t passed, old_mask;
  sigemptyset(&passed);
  for (int sig : kPassedOn) sigaddset(&passed, sig);
  // Without the block, a signal arriving between fork and the setting of g_child would reach
  // pass_on with no child known and be lost.
  sigprocmask(SIG_BLOCK, &passed, &old_mask);
  struct sigaction act {};
  act.sa_handler = pass_on;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  struct sigaction old_act[std::size(kPassedOn)];
  for (std::size_t i = 0; i < std::size(kPassedOn); ++i) sigaction(kPassedOn[i], &act, &old_act[i]);
  g_passed_on = 0;

  const auto started = std::chrono::steady_clock::now();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ends with us should we be killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died before prctl took effect, for which no death signal would come.
    if (::getppid() != parent) _exit(1);
    // Defaults are restored before unblocking; otherwise a pending signal would run pass_on in the
    // child, where g_child is 0, and be swallowed.
    for (int sig : kPassedOn) ::signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execve(launcher.c_str(), args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  bool waited = false;
  if (pid > 0) {
    g_child = pid;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    while (!(waited = ::waitpid(pid, &status, 0) == pid) && errno == EINTR) {
    }
    // Once the child is reaped its id may be reused, so the handler must no longer signal it.
    g_child = 0;
  } else {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }
  for (std::size_t i = 0; i < std::size(kPassedOn); ++i) sigaction(kPassedOn[i], &old_act[i], nullptr);

  const bool quick = std::chrono::steady_clock::now() - started < options.start_window;
  const bool failed = !waited || (WIFEXITED(status) && WEXITSTATUS(status) != 0) || crashed(status);
  // Exit status 1 inside start_window with no signal forwarded falls back to the built version.
  // The same status after the window, or after a forwarded signal, is returned as the child's real
  // end.
  if (!waited || (quick && failed && g_passed_on == 0)) {
    std::fprintf(stderr, "Corvana: the installed version %s did not start; starting the built version %s.\n",
                 version->c_str(), options.built_version.c_str());
    return std::nullopt;
  }
  return status;
}

void exit_as(int wait_status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(wait_status)) {
    // Dying of the same signal shows the caller the child's true end. Should raise return, SIGTERM
    // (15) becomes exit status 143.
    const int sig = WTERMSIG(wait_status);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1);
}

}  // namespace ortavi_desktop::self_updater
