/*
 * Forks a child for each run, arms the fault points there and collects the child's answer over a
 * pipe, so the arming stays out of the calling process. A report is a row of length-prefixed
 * fields: put writes them, take reads them back, and parse_report combines them with the wait
 * status into an Outcome. Spawner keeps one helper process that does these forks on request,
 * trading fixed-size Command and Reply records over two pipes. The tree functions stand apart and
 * only copy or restore the directory that the runs work on.
 */
#include "ortavi_platform_testing/crash_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ortavi_platform/fault.hpp"

namespace ortavi_platform_testing::crash {

namespace fs = std::filesystem;
namespace fault = ortavi_platform::fault;

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Ends at end of file, which comes only once every write end of the pipe is closed; that is why
// the parent closes its own copy first.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Length-prefixed fields: the answer, then each trace name.
void put(std::string& out, const std::string& field) {
  // "ok" becomes "2:ok". The length comes first, so a field may hold any byte, colons and newlines
  // included.
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// With "2:ok3:abc" and `at` 0, the colon is at 1 and n is 2, so the field is "ok" and `at` moves
// to 4. At the end of the input, or when a field is cut short, it answers false and leaves `at`
// alone.
bool take(const std::string& in, std::size_t& at, std::string& field) {
  const std::size_t colon = in.find(':', at);
  if (colon == std::string::npos) return false;
  const std::size_t n = std::stoul(in.substr(at, colon - at));
  if (colon + 1 + n > in.size()) return false;
  field = in.substr(colon + 1, n);
  at = colon + 1 + n;
  return true;
}

std::string fail(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

namespace {

// What the child sends through its pipe when it ends on its own.
std::string child_report(const Arm& arm, const std::function<std::string()>& body) {
  // Fork copies the parent's memory, so any earlier arming is cleared before this run's own is
  // set.
  fault::reset();
  fault::set_trace(arm.trace);
  if (arm.fail_at != 0) fault::fail_at(arm.fail_at, arm.fail_errno);
  if (arm.kill_at != 0) fault::kill_at(arm.kill_at);
  std::string report;
  put(report, body());
  for (const auto& name : fault::trace()) put(report, name);
  return report;
}

void parse_report(const std::string& report, Outcome& out) {
  out.killed = WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL;
  // A child that reached its end never sends an empty report, since even an empty answer is
  // written as "0:".
  out.finished = WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0 && !report.empty();
  if (out.finished) {
    std::size_t at = 0;
    take(report, at, out.answer);
    std::string name;
    while (take(report, at, name)) out.trace.push_back(name);
  }
}

// End of file before `n` bytes is false; the helper takes that as the sign to stop.
bool read_exact(int fd, void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Crosses the pipe as raw bytes. That works because both ends are the same program after a fork
// and no member holds a pointer; a string member would break it.
struct Command {
  Arm arm;
  std::size_t body;
};

// Goes ahead of the report and gives its length in `size`, so the reader knows where this answer
// ends.
struct Reply {
  int pid;
  int status;
  std::size_t size;
};

}  // namespace

Outcome run(const Arm& arm, const std::function<std::string()>& body) {
  Outcome out;
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that outlived the child
  // would keep read_all waiting.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The child then leaves by _exit, so atexit handlers and stdio buffers copied from the parent
    // do not run a second time.
    write_all(pipe_fds[1], child_report(arm, body));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Read before waiting: a report larger than the pipe holds would block the child in write while
  // the parent sat in waitpid.
  const std::string report = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  out.pid = pid;
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  parse_report(report, out);
  return out;
}

// Each early return leaves helper_ at 0, which `run` and the destructor take as no helper.
Spawner::Spawner(std::vector<std::function<std::string()>> bodies) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    Command c{};
    // The helper has closed its copy of this pipe's write end, so closing the parent's end ends
    // the loop.
    while (read_exact(down[0], &c, sizeof c)) {
      Outcome out = c.body < bodies.size() ? crash::run(c.arm, bodies[c.body]) : Outcome{};
      std::string report;
      // A killed or crashed run sends no fields; the raw status in the reply lets the parent work
      // out `killed` for itself.
      if (out.finished) {
        put(report, out.answer);
        for (const auto& name : out.trace) put(report, name);
      }
      const Reply r{out.pid, out.status, report.size()};
      write_all(up[1], std::string(reinterpret_cast<const char*>(&r), sizeof r) + report);
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return;
  }
  to_helper_ = down[1];
  from_helper_ = up[0];
  helper_ = pid;
}

// The pipes must be closed before the wait, as that is what makes the helper exit.
Spawner::~Spawner() {
  if (helper_ == 0) return;
  ::close(to_helper_);
  ::close(from_helper_);
  int status = 0;
  while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Replies are matched to requests by order alone, so calls on one Spawner must not overlap.
Outcome Spawner::run(const Arm& arm, std::size_t body) {
  Outcome out;
  if (helper_ == 0) return out;
  const Command c{arm, body};
  write_all(to_helper_, std::string(reinterpret_cast<const char*>(&c), sizeof c));
  Reply r{};
  if (!read_exact(from_helper_, &r, sizeof r)) return out;
  std::string report(r.size, '\0');
  if (r.size > 0 && !read_exact(from_helper_, report.data(), r.size)) return out;
  out.pid = r.pid;
  out.status = r.status;
  parse_report(report, out);
  return out;
}

std::string copy_tree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail("lstat", from);
  if (S_ISDIR(st.st_mode)) {
    // Starts as 0700 so that entries can be added even when the source directory is read-only; its
    // real mode comes last.
    if (::mkdir(to.c_str(), 0700) != 0) return fail("mkdir", to);
    for (const auto& e : fs::directory_iterator(from)) {
      if (std::string err = copy_tree(e.path(), to / e.path().filename()); !err.empty()) return err;
    }
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::create_symlink(fs::read_symlink(from, ec), to, ec);
    // A link returns before the chmod below, which would follow it to its target.
    return ec ? "symlink " + to.string() + ": " + ec.message() : std::string();
  } else if (S_ISREG(st.st_mode)) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return fail("create", to);
    }
    write_all(out, read_all(in));
    ::close(in);
    ::close(out);
  } else {
    return {};  // sockets and the like are not part of a fixture
  }
  // Done after the contents, since adding entries changes a directory's modification time. The
  // mask drops the file type: 0100644 becomes 0644.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail("chmod", to);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail("utimensat", to);
  return {};
}

std::string restore_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A missing `to` is no error here, so the first restore works like later ones.
  fs::remove_all(to, ec);
  if (ec) return "remove " + to.string() + ": " + ec.message();
  return copy_tree(from, to);
}

fs::path fixed_root(const std::string& name) {
  fs::path base;
  if (const char* dir = std::getenv("ORTAVI_CRASH_DIR"); dir != nullptr && *dir != '\0') {
    base = dir;
  } else if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else {
    base = fs::temp_directory_path();
  }
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : exe) h = (h ^ c) * 1099511628211ull;
  // Sixteen hex digits and the closing zero.
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(h));
  return base / ("ortavi-crash-" + std::string(tag)) / name;
}

bool full_matrix() {
  const char* v = std::getenv("ORTAVI_CRASH_FULL");
  // The whole text is compared, so "00" or "false" also turns it on.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace ortavi_platform_testing::crash
