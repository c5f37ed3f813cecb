// What the shell offers the command layer, and how calls reach it.
//
// The dispatcher runs on the main thread and only starts work; answers and
// progress may come from any thread and are delivered on the main loop in
// the order they were given (one queue per view), so a progress message
// never trails its answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvana_shell {

struct Call {
  std::string label;    // the calling window ("main")
  std::string command;  // exact name
  std::string args;     // the argument object as JSON text
};

struct Reply {
  // One progress message (JSON text) on the call's channel, if it has one.
  std::function<void(std::string message)> progress;
  // The answer envelope (JSON text).
  std::function<void(std::string envelope)> answer;
  // The call is refused before any command ran (the page sees a rejection).
  std::function<void(std::string why)> reject;
};

// Answers false when no command has this name (the shell rejects the call).
using Dispatcher = std::function<bool(const Call&, Reply)>;

// Native file choosers. Called from worker threads (never the main thread);
// they block until the user picks a file or cancels (nullopt).
struct FileFilter {
  std::string name;                     // "JSON"
  std::vector<std::string> extensions;  // {"json"}
};
std::optional<std::string> choose_open_file(const std::string& title, const FileFilter& filter);
// Asks before overwriting an existing file.
std::optional<std::string> choose_save_file(const std::string& title, const FileFilter& filter,
                                            const std::string& proposed_name);

// Opens a URL or a directory with the desktop's default application
// (xdg-open from PATH), waiting at most `limit`. False when it could not be
// started, failed or ran out of time.
bool open_with_desktop(const std::string& target,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Test builds: hooks the control socket drives (no real dialogs or openers).
namespace testing_hooks {
// True while the control socket replaces dialogs and openers.
bool active();
void activate();
// Answers the oldest pending dialog; false when none waits.
bool answer_dialog(std::optional<std::string> path);
std::vector<std::string> opener_calls();
}  // namespace testing_hooks

}  // namespace corvana_shell
