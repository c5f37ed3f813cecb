// The application's start: a self-update installs under the install root
// (self_updater.hpp), and every ordinary start of the built program runs
// the newest version through the stable launcher `bin/corvana` there.
//
//   if (auto status = self_updater::run_installed(options, argv)) {
//     self_updater::exit_as(*status);  // the installed version ran
//   }
//   ... start the built program itself ...
//
// The built program hands over only when the installed version (the name
// "current" points at under "versions/") is newer than its own. A program
// started by the launcher carries kHandedOver in its environment and never
// hands over again, so a mislabelled release cannot start itself in a loop.
// A launcher that cannot be run, or whose program ends within the start
// window with a failure status or a crash, counts as not started: the built
// program then runs itself, so a broken installed build never leaves the
// user without an application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ortavi_desktop::self_updater {

// Set (to "1") in the environment of a program the launcher starts.
inline constexpr const char* kHandedOver = "CORVANA_INSTALLED_START";

struct StartOptions {
  std::filesystem::path install_root;
  std::string built_version;  // the running program's semantic version
  // An installed program that ends sooner with a failure did not start.
  std::chrono::milliseconds start_window{10000};
};

// The installed version newer than `built_version` whose launcher is in
// place, or none.
std::optional<std::string> newer_installed(const std::filesystem::path& install_root, std::string_view built_version);

// This process's environment with kHandedOver set: what the launcher's
// program is started with.
std::vector<std::string> handed_over_environment();

// Runs the launcher with argv[1...] and waits for its program, passing on
// SIGTERM, SIGINT, SIGHUP and SIGQUIT; answers its wait status. None (the
// built program runs itself): this start was handed over (kHandedOver is
// then removed from the environment, so children do not inherit it),
// nothing newer is
// installed, or the installed program did not start (one line on standard
// error says so). Call before any thread starts.
std::optional<int> run_installed(const StartOptions& options, char** argv);

// Ends this process as the wait status says: its exit status, or the same
// signal.
[[noreturn]] void exit_as(int wait_status);

}  // namespace ortavi_desktop::self_updater
