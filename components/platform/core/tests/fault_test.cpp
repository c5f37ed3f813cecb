/*
 * Checks that fault points can be traced, made to fail with a chosen errno, or made to kill the
 * process at a chosen hit. The settings are shared by the whole process, so tests call `reset`
 * before arming and most again when done.
 */
#include "ortavi_platform/fault.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fault = ortavi_platform::fault;

namespace {

// Returns the errno of the first step that fails, so later steps are not reached.
int three_steps() {
  if (int e = FAULT_POINT("step.one")) return e;
  if (int e = FAULT_POINT("step.two")) return e;
  if (int e = FAULT_POINT("step.three")) return e;
  return 0;
}

TEST(FaultPoint, TracesAndFailsTheArmedHit) {
  ASSERT_TRUE(fault::enabled());
  fault::reset();
  fault::set_trace(true);
  EXPECT_EQ(three_steps(), 0);
  EXPECT_EQ(fault::hits(), 3u);
  EXPECT_EQ(fault::trace(), (std::vector<std::string>{"step.one", "step.two", "step.three"}));

  fault::reset();
  fault::fail_at(2, EIO);
  EXPECT_EQ(three_steps(), EIO);
  // The third step never ran, so it is not counted.
  EXPECT_EQ(fault::hits(), 2u);
  fault::reset();
}

TEST(FaultPoint, OnlyCountsTheNamedStep) {
  fault::reset();
  fault::only("step.three");
  // Hits of other names are not counted, so the third step is hit number 1.
  fault::fail_at(1, ENOSPC);
  EXPECT_EQ(three_steps(), ENOSPC);
  fault::reset();
}

TEST(FaultPoint, KillsAChildAtTheArmedHit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The kill must strike a child, not the test runner. A child that outlives the steps exits
  // normally, and WIFSIGNALED below then fails.
  if (pid == 0) {
    fault::reset();
    fault::kill_at(2);
    three_steps();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace

namespace {

TEST(FaultPoint, ArmedWhileTracingOrAKillOrFailureWaits) {
  fault::reset();
  EXPECT_FALSE(fault::armed());
  fault::set_trace(true);
  EXPECT_TRUE(fault::armed());
  fault::reset();
  // No step runs here, so hit 5 is still to come and the point stays armed.
  fault::fail_at(5, EIO);
  EXPECT_TRUE(fault::armed());
  fault::reset();
  fault::kill_at(5);
  EXPECT_TRUE(fault::armed());
  fault::reset();
  EXPECT_FALSE(fault::armed());
}

}  // namespace
