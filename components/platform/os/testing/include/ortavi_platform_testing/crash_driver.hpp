// Runs one operation in a forked child with fault points armed: killed at
// hit n, or failing hit n with an errno, or tracing every hit. The child
// reports its answer and trace through a pipe when it ends on its own.
//
// And the fixture side: a directory tree saved once and put back before each
// run, with its modes and modification times, so the stamps recorded in it
// stay valid and the planned texts repeat (the tree is always restored to the
// same absolute path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ortavi_platform_testing::crash {

struct Arm {
  std::uint64_t kill_at = 0;  // SIGKILL at this hit (1-based; 0: never)
  std::uint64_t fail_at = 0;  // this hit returns `fail_errno` (0: never)
  int fail_errno = 0;
  bool trace = false;  // send back the name of every hit
};

struct Outcome {
  bool killed = false;             // ended by SIGKILL
  bool finished = false;           // ran to its end and reported
  std::string answer;              // what the body returned
  std::vector<std::string> trace;  // hit names, when traced
  int status = 0;                  // the raw wait status
  int pid = 0;
};

// Forks; the child arms `arm` (counting from zero), runs `body` and reports.
// A child that neither reports nor dies by SIGKILL gives finished == killed
// == false (a crash of another kind, or no child at all: pid 0).
Outcome run(const Arm& arm, const std::function<std::string()>& body);

// Runs many of those from a helper process forked once: every run forks
// from the helper's unchanging memory, so the test process, which keeps
// allocating, is not made copy-on-write again by every run. The bodies a run
// may name are fixed when the helper starts.
class Spawner {
 public:
  explicit Spawner(std::vector<std::function<std::string()>> bodies);
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // As `run(arm, bodies[body])`; a helper that is gone gives pid 0.
  Outcome run(const Arm& arm, std::size_t body);

 private:
  int to_helper_ = -1;
  int from_helper_ = -1;
  int helper_ = 0;
};

// Copies the tree at `from` to `to` (which must not exist): regular files,
// directories and symbolic links, with modes and access and modification
// times (nanoseconds). Answers what failed, or the empty text.
std::string copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes `to` and copies `from` there.
std::string restore_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// A fixed directory for one named fixture of this test binary: under
// ORTAVI_CRASH_DIR, else /dev/shm (fsync is the main cost), else the
// system's temporary directory; its name holds a digest of the binary's path
// so worktrees building the same tests never share it.
std::filesystem::path fixed_root(const std::string& name);

// True when ORTAVI_CRASH_FULL is set to a non-empty value other than "0".
bool full_matrix();

}  // namespace ortavi_platform_testing::crash
