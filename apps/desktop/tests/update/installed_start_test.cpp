/*
 * Starts small shell scripts, installed as newer versions of the program, and checks when one of
 * them runs in place of the built program and when the built program has to go on itself. The
 * fixture puts the install root and a record file in one temporary directory. A script appends its
 * arguments and the hand-over mark to the record, so a test can tell afterwards whether it ran and
 * what it was given. A version has to be installed before the start that is meant to find it.
 */
#include "ortavi_desktop/installed_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ortavi_platform/files.hpp"
#include "update_fixture.hpp"
#include "update_install.hpp"

namespace {

namespace su = ortavi_desktop::self_updater;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ortavi_platform_testing::TempDir;

class InstalledStart : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir tmp;
  fs::path root = tmp / "install";
  fs::path record = tmp / "record";

  // Installs `program` as the executable of `version`, as an update does.
  void install(const std::string& version, const std::string& program) {
    auto layout = su::install::Layout::open(root);
    ASSERT_TRUE(layout);
    auto download = layout->create_download(version);
    ASSERT_TRUE(download);
    const std::string archive = update_testing::tar_gz({{"corvana", program, 0755}});
    ASSERT_EQ(ortavi_platform::files::system().write_all(download->fd(), archive), 0);
    su::install::Failure why{};
    ASSERT_TRUE(layout->install(version, *download, &why));
  }
  // A program that notes its arguments and whether it was handed over, then
  // does `rest`.
  std::string noting(const std::string& rest) const {
    // The shell prints the mark's value, or "no" when it is unset or empty. "$*" joins the
    // arguments with spaces, so "two words" is no longer set apart in the record.
    return "#!/bin/sh\necho \"$* ${" + std::string(su::kHandedOver) + ":-no}\" >> '" + record.string() + "'\n" + rest +
           "\n";
  }
  // Answers the wait status of the installed program, or nothing when the built program is to run
  // itself. The strings are locals because argv needs writable text that lives through the call,
  // closed by a null pointer.
  std::optional<int> start(const std::string& built = "0.1.3", std::chrono::milliseconds window = 3s) {
    std::string a0 = "corvana", a1 = "--flag", a2 = "two words";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    return su::run_installed(su::StartOptions{root, built, window}, argv);
  }
  std::string noted() const { return fs::exists(record) ? TempDir::read(record) : "(not run)"; }
};

TEST_F(InstalledStart, TheNewestInstalledVersionRunsAndABrokenOneFallsBack) {
  struct Case {
    const char* name;
    std::string program;
    // How long after the start a failure still counts as a failure to start. With 100 ms, the
    // script that sleeps 0.5 s and exits with 5 has started, so its status is handed back.
    std::chrono::milliseconds window;
    std::optional<int> exit_status;  // none: the built program runs itself
  } cases[] = {
      {"ends well", noting("exit 0"), 3s, 0},
      {"fails after the start window", noting("sleep 0.5; exit 5"), 100ms, 5},
      {"fails at once", noting("exit 3"), 3s, std::nullopt},
      {"crashes at once", noting("kill -SEGV $$"), 3s, std::nullopt},
      {"cannot be executed",
       "\x7f"
       "ELF\x02\x01 not a program",
       3s, std::nullopt},
  };
  // Each case installs a higher version, 0.2.0 up to 0.2.4, so the program just installed is the
  // newest although the earlier ones stay in the root.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts append to the record, so a line from the case before would spoil the exact
    // comparison below.
    fs::remove(record);
    install("0.2." + std::to_string(n++), c.program);
    auto status = start("0.1.3", c.window);
    if (c.exit_status) {
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), *c.exit_status);
    } else {
      EXPECT_FALSE(status);
    }
    if (c.program.starts_with("#!")) {
      // Exactly one line also shows that after a failed start no older installed script was tried.
      EXPECT_EQ(noted(), "--flag two words 1\n");
    }
  }
  // This process never took the hand-over mark.
  EXPECT_EQ(std::getenv(su::kHandedOver), nullptr);
}

TEST_F(InstalledStart, NothingNewerInstalledRunsNothing) {
  EXPECT_FALSE(start());  // no install root
  EXPECT_EQ(su::newer_installed(root, "0.1.3"), std::nullopt);
  install("0.2.0", noting("exit 0"));
  EXPECT_EQ(su::newer_installed(root, "0.1.3"), "0.2.0");
  // Build metadata does not count in the order of versions, so 0.2.0+build.2 equals 0.2.0. A built
  // version that cannot be read finds nothing newer.
  for (const char* built : {"0.2.0", "0.3.0", "0.2.0+build.2", "not a version"}) {
    SCOPED_TRACE(built);
    EXPECT_EQ(su::newer_installed(root, built), std::nullopt);
    EXPECT_FALSE(start(built));
  }
  // A pre-release comes before its release, so 0.2.0 is newer than 0.2.0-rc.1.
  EXPECT_EQ(su::newer_installed(root, "0.2.0-rc.1"), "0.2.0");
  // The version directory is still there, but without the launcher it does not count as installed.
  fs::remove(root / "bin" / "corvana");
  EXPECT_EQ(su::newer_installed(root, "0.1.3"), std::nullopt);
  EXPECT_EQ(noted(), "(not run)");
}

TEST_F(InstalledStart, AHandedOverStartRunsItselfAndDropsTheMark) {
  install("0.2.0", noting("exit 0"));
  ::setenv(su::kHandedOver, "1", 1);
  // The mark says that this process is itself the handed-over one. Starting the installed version
  // again here could go on without end.
  EXPECT_FALSE(start());
  EXPECT_EQ(std::getenv(su::kHandedOver), nullptr);
  EXPECT_EQ(noted(), "(not run)");
  for (const std::string& e : su::handed_over_environment()) {
    if (e.starts_with(std::string(su::kHandedOver) + "=")) {
      EXPECT_EQ(e, std::string(su::kHandedOver) + "=1");
    }
  }
}

TEST_F(InstalledStart, AStopRequestIsPassedOnAndIsNoFailureToStart) {
  // With exec, sleep takes over the shell's process, so the signal passed on ends the very process
  // being waited for.
  install("0.2.0", noting("exec sleep 30"));
  std::thread stopper([&] {
    // Waits up to 200 times 10 ms for the script's record, then 100 ms more so that the shell can
    // reach its exec.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto status = start();
  stopper.join();
  ASSERT_TRUE(status);
  // Death by a signal is also what the crash case shows, but here it follows a stop request, so
  // the status is handed back instead of nothing.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  // Far below the 30 s sleep, so the program was stopped and did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
