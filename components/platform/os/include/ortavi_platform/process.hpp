// Child processes: started with posix_spawn, outputs drained under one
// deadline, killed with their process group however the run ends.
//
//   process::Command cmd{.program = "/usr/bin/codex", .args = {"--version"}};
//   cmd.env = process::Environment{{"PATH", "/usr/bin"}};
//   auto run = process::run(cmd, std::chrono::seconds(15));
//
// Every descriptor the parent opens is close-on-exec; the child gets exactly
// its three standard streams. The program is run by its path as given (no
// search of PATH).
//
// Order of the end of a run, so that a recycled process id is never signalled:
// the child's exit is observed without reaping it (waitid WNOWAIT), so its id
// and its group's id stay reserved; then the group is killed; then the child
// is killed (harmless if it is already a zombie) and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ortavi_platform/failure.hpp"

namespace ortavi_platform::process {

// Name/value pairs in the order given; the child gets exactly these.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Replaces the value of `name` (its first entry; later duplicates removed)
// or appends it.
void set_var(Environment& env, std::string_view name, std::string value);

enum class Stdio {
  null,  // the null device
  pipe,  // captured by the parent (outputs only)
};

enum class KillScope {
  group,    // the child leads a new process group; the whole group is killed
  process,  // the child stays in our group; only the child is killed
};

struct Command {
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // None: the child inherits this process's environment.
  std::optional<Environment> env;
  // None: the child inherits this process's working directory.
  std::optional<std::string> cwd;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  KillScope scope = KillScope::group;
};

// How a finished child ended.
struct ExitStatus {
  bool exited = false;  // true: ended by exit(); false: ended by a signal
  int code = 0;         // exit code when `exited`
  int signal = 0;       // the signal otherwise
  bool success() const { return exited && code == 0; }
};

enum class Outcome {
  finished,      // both outputs at end of file and the child ended
  timed_out,     // the deadline passed first
  output_limit,  // an output went over its cap (the run stopped there)
  io_error,      // reading an output or waiting for the child failed
};

struct RunResult {
  Outcome outcome = Outcome::finished;
  std::optional<ExitStatus> status;  // set when the child was seen to end
  std::string out;                   // at most out_cap + 1 bytes
  std::string err;
  bool out_over = false;  // more than out_cap bytes arrived on standard output
  bool err_over = false;
  int error_number = 0;      // errno of an io_error
  bool wait_failed = false;  // the io_error was in waiting for the child, not reading
};

struct Caps {
  std::size_t out = 8192;  // an output longer than this ends the run
  std::size_t err = 8192;
};

// Why a child did not start.
enum class StartError {
  invalid_command,  // empty program, a NUL byte, a malformed variable
  not_started,      // the system refused (no such program, not executable, ...)
};

// A started child. Dropping it (or calling finish) kills and reaps it.
class Child {
 public:
  // The failure's detail names the errno.
  static ortavi_platform::Outcome<Child, StartError> spawn(const Command& cmd);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // -1 once reaped.
  pid_t pid() const { return pid_; }
  bool has_stdout() const { return out_fd_ >= 0; }
  bool has_stderr() const { return err_fd_ >= 0; }

  // Reads both captured outputs to their end, up to their caps, and waits for
  // the child to end, all before `deadline`. Does not reap or kill: call
  // finish (or drop the handle) afterwards.
  RunResult communicate(std::chrono::steady_clock::time_point deadline, Caps caps);

  // Waits for the child to end before `deadline` without reading (outputs
  // should be null). None on time-out.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

  // Kills the group (or the child alone, by scope), then the child, and reaps
  // it. Returns the child's status when it had ended on its own before.
  std::optional<ExitStatus> finish();

 private:
  void close_pipes();
  // Non-reaping check of the child's end; sets exited_.
  bool poll_exit(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;  // readable when the child ends (Linux pidfd), or -1
  KillScope scope_ = KillScope::group;
  std::optional<ExitStatus> exited_;
};

// spawn + communicate + finish. Start failures are the error; everything
// else is in the RunResult.
ortavi_platform::Outcome<RunResult, StartError> run(const Command& cmd, std::chrono::milliseconds limit,
                                                    Caps caps = {});

// This process's value of `name`, if set.
std::optional<std::string> getenv(const char* name);
// The system's temporary directory: TMPDIR when absolute, else "/tmp".
std::string temp_directory();

}  // namespace ortavi_platform::process
