/*
 * Runs real children, often small shell scripts written into a TempDir, and checks how they start,
 * end and are cleaned up. p::run covers a whole run in one call; p::Child::spawn gives a handle,
 * so that a test can look at the child between communicate or wait_until and finish. Scripts print
 * the ids of their own background processes, and process_gone then tells whether those were killed
 * as well.
 */
#include "ortavi_platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace p = ortavi_platform::process;
using ortavi_platform_testing::process_gone;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;
using namespace std::chrono_literals;

namespace {

// Gives the child a fixed environment holding PATH alone, so results do not depend on the
// caller's. Tests change single fields of the returned command; left as it is, output is captured
// and the child leads its own group.
p::Command cmd_of(const std::filesystem::path& program, std::vector<std::string> args = {}) {
  p::Command c;
  c.program = program.string();
  c.args = std::move(args);
  c.env = p::Environment{{"PATH", "/usr/bin:/bin"}};
  return c;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Process, RunsWithArgumentsAndReportsExitCode) {
  TempDir dir;
  // printf repeats its format for each argument, so every argument ends in a bar. "a b||c'd|"
  // shows that the space did not split the first, the empty one was kept and the quote was not
  // interpreted.
  auto prog = write_script(dir / "prog", "printf '%s|' \"$@\"\necho oops >&2\nexit 3");
  auto r = p::run(cmd_of(prog, {"a b", "", "c'd"}), 5s);
  ASSERT_TRUE(r.ok());
  // A non-zero exit is still a finished run: r.ok() and outcome tell how the run went, status how
  // the program ended.
  EXPECT_EQ(r->outcome, p::Outcome::finished);
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->exited);
  EXPECT_EQ(r->status->code, 3);
  EXPECT_FALSE(r->status->success());
  EXPECT_EQ(r->out, "a b||c'd|");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(Process, ChildGetsExactlyTheGivenEnvironmentAndDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  // env is called by its full path because the environment set below has no PATH.
  auto prog = write_script(dir / "prog", "/usr/bin/env\necho \"cwd=$(pwd)\"");
  auto c = cmd_of(prog);
  // Replaces the PATH from cmd_of altogether. The values cover an equals sign inside a value and a
  // variable that is present but empty.
  c.env = p::Environment{{"ZED", "last"}, {"ALPHA", "x=y"}, {"EMPTY", ""}};
  c.cwd = (dir / "work").string();
  auto r = p::run(c, 5s);
  ASSERT_TRUE(r.ok());
  // dash adds PWD of its own; nothing of the parent's environment leaks.
  EXPECT_EQ(r->out.find("HOME="), std::string::npos);
  EXPECT_NE(r->out.find("ZED=last\n"), std::string::npos);
  EXPECT_NE(r->out.find("ALPHA=x=y\n"), std::string::npos);
  EXPECT_NE(r->out.find("EMPTY=\n"), std::string::npos);
  EXPECT_NE(r->out.find("cwd=" + (dir / "work").string() + "\n"), std::string::npos);
}

TEST(Process, EnvironmentIsInheritedWhenNotGiven) {
  ::setenv("ORTAVI_PROCESS_TEST_VAR", "inherited", 1);
  auto c = cmd_of("/usr/bin/env");
  // A command without an environment passes on ours, so the variable set above must reach the
  // child.
  c.env.reset();
  auto r = p::run(c, 5s);
  ::unsetenv("ORTAVI_PROCESS_TEST_VAR");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("ORTAVI_PROCESS_TEST_VAR=inherited\n"), std::string::npos);
}

TEST(Process, ChildLeadsItsOwnGroupOrStaysInOurs) {
  TempDir dir;
  // Field 5 of /proc/PID/stat is the process group. Cutting at spaces works because the program
  // name in field 2, "prog", has none. The script prints its pid and then its group, such as "412
  // 412" for a group leader.
  auto prog = write_script(dir / "prog", "set -- $(cut -d' ' -f5 /proc/$$/stat)\necho \"$$ $1\"");
  auto r = p::run(cmd_of(prog), 5s);
  ASSERT_TRUE(r.ok());
  auto own = trim(r->out);
  auto sp = own.find(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_EQ(own.substr(0, sp), own.substr(sp + 1));

  auto c = cmd_of(prog);
  c.scope = p::KillScope::process;
  auto r2 = p::run(c, 5s);
  ASSERT_TRUE(r2.ok());
  auto same = trim(r2->out);
  // With process scope the child is not moved to a new group, so its group is the one this test
  // runs in.
  EXPECT_EQ(same.substr(same.find(' ') + 1), std::to_string(::getpgrp()));
}

// Includes the descriptor that the listing itself uses, which is closed again by the time the set
// is returned.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST(Process, EveryDescriptorOfOursIsCloseOnExec) {
  TempDir dir;
  auto before = open_fds();
  // The child sleeps so that it and our ends of its pipes are still there while the descriptors
  // are looked at.
  auto first = p::Child::spawn(cmd_of(write_script(dir / "sleeper", "exec sleep 30")));
  ASSERT_TRUE(first.ok());
  int added = 0;
  for (int fd : open_fds()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor
    ++added;
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
  }
  EXPECT_GE(added, 2);  // both pipes (and the pidfd where there is one)

  // The child's standard streams: the null device and two distinct pipes.
  auto prog = write_script(dir / "prog", "for f in 0 1 2; do readlink /proc/$$/fd/$f; done");
  auto r = p::run(cmd_of(prog), 5s);
  ASSERT_TRUE(r.ok());
  auto nl1 = r->out.find('\n');
  auto nl2 = r->out.find('\n', nl1 + 1);
  EXPECT_EQ(r->out.substr(0, nl1), "/dev/null");
  auto one = r->out.substr(nl1 + 1, nl2 - nl1 - 1);
  auto two = trim(r->out.substr(nl2 + 1));
  EXPECT_EQ(one.rfind("pipe:", 0), 0u);
  EXPECT_EQ(two.rfind("pipe:", 0), 0u);
  // The link text of a pipe holds its inode number, so different texts mean that output and errors
  // are not merged.
  EXPECT_NE(one, two);
}

TEST(Process, GrandchildLeftBehindIsKilledWithTheGroup) {
  TempDir dir;
  // The background sleep gives up the output pipes; otherwise it would hold them open after the
  // script ends. The script exits with 0, so this covers killing the group after a normal end, not
  // only after a timeout.
  auto prog = write_script(dir / "prog", "sleep 300 >/dev/null 2>&1 &\necho $!");
  auto r = p::run(cmd_of(prog), 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->outcome, p::Outcome::finished);
  ASSERT_TRUE(r->status && r->status->success());
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Process, HangingChildTimesOutAndItsGroupIsKilled) {
  TempDir dir;
  // The id is printed before the hang, so it is in the output even though the run times out. exec
  // lets the last sleep keep the shell's pid, the one the handle knows.
  auto prog = write_script(dir / "prog", "sleep 300 >/dev/null 2>&1 &\necho $!\nexec sleep 300");
  auto child = p::Child::spawn(cmd_of(prog));
  ASSERT_TRUE(child.ok());
  // Copied now, because the handle's pid is -1 after finish.
  pid_t pid = child->pid();
  auto start = std::chrono::steady_clock::now();
  auto r = child->communicate(start + 1000ms, {});
  EXPECT_EQ(r.outcome, p::Outcome::timed_out);
  // The child had not ended when the time ran out, so there is no status to report.
  EXPECT_FALSE(r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  child->finish();
  EXPECT_EQ(child->pid(), -1);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(process_gone(std::stoi(r.out)));
}

TEST(Process, OutputOverTheCapStopsTheRunAtOnce) {
  TempDir dir;
  // 9 KB on standard output, then it would hang.
  auto prog = write_script(dir / "prog", "head -c 9216 /dev/zero | tr '\\0' x\nexec sleep 300");
  auto start = std::chrono::steady_clock::now();
  // Each stream has its own cap of 8192 bytes. The script writes 9216, which is 1024 too many, and
  // only to standard output.
  auto r = p::run(cmd_of(prog), 10s, {8192, 8192});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->outcome, p::Outcome::output_limit);
  EXPECT_TRUE(r->out_over);
  EXPECT_FALSE(r->err_over);
  // One byte more than the cap is kept: 8193 tells output that went over from output that just
  // filled the 8192.
  EXPECT_EQ(r->out.size(), 8193u);
  // Well below the 10 s time limit, so the cap ended the run and not the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, OutputExactlyAtTheCapIsKept) {
  TempDir dir;
  // The boundary from the other side, on standard error: 8192 bytes against a cap of 8192 is not
  // over.
  auto prog = write_script(dir / "prog", "head -c 8192 /dev/zero | tr '\\0' y >&2");
  auto r = p::run(cmd_of(prog), 5s, {8192, 8192});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->outcome, p::Outcome::finished);
  EXPECT_EQ(r->err.size(), 8192u);
  EXPECT_FALSE(r->err_over);
}

TEST(Process, SignalledChildIsReportedAsSuch) {
  TempDir dir;
  auto prog = write_script(dir / "prog", "kill -TERM $$");
  auto r = p::run(cmd_of(prog), 5s);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->status);
  // After a signal, exited is false and the signal number is the field to read, not the exit code.
  EXPECT_FALSE(r->status->exited);
  EXPECT_EQ(r->status->signal, SIGTERM);
  EXPECT_FALSE(r->status->success());
}

TEST(Process, StartFailuresAreErrors) {
  TempDir dir;
  auto not_exec = ortavi_platform_testing::write_file_mode(dir / "plain", "#!/bin/sh\n", 0644);
  for (const auto& prog : {(dir / "missing").string(), not_exec.string(), std::string()}) {
    auto r = p::run(cmd_of(prog), 5s);
    ASSERT_FALSE(r.ok()) << prog;
    // An empty program name counts as an invalid command; a missing or non-executable file is one
    // that could not be started.
    EXPECT_EQ(r.kind(), prog.empty() ? p::StartError::invalid_command : p::StartError::not_started);
  }
  auto c = cmd_of("/bin/true");
  c.cwd = (dir / "no-such-dir").string();
  EXPECT_FALSE(p::run(c, 5s).ok());
  // The length is given because the literal would otherwise end at the NUL. An argument passed to
  // exec ends there too, so the child would see just "a"; the command is refused instead.
  c = cmd_of("/bin/true", {std::string("a\0b", 3)});
  EXPECT_FALSE(p::run(c, 5s).ok());
}

TEST(Process, DroppingTheHandleKillsTheGroup) {
  TempDir dir;
  auto prog = write_script(dir / "prog", "sleep 300 >/dev/null 2>&1 &\necho $!\nexec sleep 300");
  pid_t pid = -1;
  std::string out;
  {
    auto child = p::Child::spawn(cmd_of(prog));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Read the grandchild's id, then let the handle go.
    auto r = child->communicate(std::chrono::steady_clock::now() + 1000ms, {});
    out = r.out;
    // Moving leaves the old handle with pid -1, so one owner remains. It goes out of scope at the
    // end of this block, which is what kills the group.
    p::Child moved = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(process_gone(pid));
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(process_gone(std::stoi(out)));
}

TEST(Process, WaitUntilWithNullStreamsAndProcessScope) {
  auto c = cmd_of("/bin/sleep", {"300"});
  c.out = p::Stdio::null;
  c.err = p::Stdio::null;
  c.scope = p::KillScope::process;
  auto child = p::Child::spawn(c);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->has_stdout());
  pid_t pid = child->pid();
  // An empty result means that the time ran out with the child still running; waiting does not end
  // it.
  EXPECT_FALSE(child->wait_until(std::chrono::steady_clock::now() + 200ms));
  // finish kills the child here and has no status to give, unlike the child below, which ended by
  // itself and whose code 7 is given again by finish.
  EXPECT_FALSE(child->finish());
  EXPECT_TRUE(process_gone(pid));

  auto quick = cmd_of("/bin/sh", {"-c", "exit 7"});
  quick.out = quick.err = p::Stdio::null;
  auto q = p::Child::spawn(quick);
  ASSERT_TRUE(q.ok());
  auto st = q->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  auto again = q->finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 7);
}

TEST(Process, SetVarReplacesOrAppends) {
  // HOME is there twice: the first entry gets the new value in its place and the second is
  // dropped. C is new and goes to the end.
  p::Environment env{{"A", "1"}, {"HOME", "/h"}, {"B", "2"}, {"HOME", "/dup"}};
  p::set_var(env, "HOME", "/tmp/x");
  p::set_var(env, "C", "3");
  EXPECT_EQ(env, (p::Environment{{"A", "1"}, {"HOME", "/tmp/x"}, {"B", "2"}, {"C", "3"}}));
}

TEST(Process, TempDirectoryIsAbsolute) { EXPECT_EQ(p::temp_directory().front(), '/'); }

}  // namespace
