// What the shell offers the command layer, and how calls reach it.
//
// The dispatcher runs on the main thread and only starts work; answers and
// progress may come from any thread and are delivered on the main loop in
// the order they were given (one queue per view), so a progress message
// never trails its answer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_desktop/dialogs.hpp"
#include "ortavi_desktop/opener.hpp"

namespace corvana_shell {

struct Call {
  std::string label;    // the calling window ("main")
  std::string command;  // exact name
  std::string args;     // the argument object as JSON text; may hold a key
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
using Dispatcher = std::function<bool(Call, Reply)>;

// The command layer's file dialogs as GTK file choosers. show() is called by
// jobs (never the main thread): the chooser runs on the main loop and the
// job waits for its answer. A save dialog asks before replacing a file when
// the request says so.
class NativeDialogs final : public ortavi_desktop::DialogProvider {
 public:
  std::optional<std::filesystem::path> show(const ortavi_desktop::DialogRequest& request) override;
};

#if defined(CORVANA_SHELL_TESTING)
// Test builds: hooks the control socket drives (no real dialogs or openers).
namespace testing_hooks {
// True while the control socket replaces dialogs and openers.
bool active();
void activate();
// Answers the oldest pending dialog; false when none waits.
bool answer_dialog(std::optional<std::string> path);
std::vector<std::string> opener_calls();

// Records what would be opened instead of opening it.
class RecordingOpener final : public ortavi_desktop::Opener {
 public:
  ortavi_platform::Status open_directory(const std::filesystem::path& dir) override;
  ortavi_platform::Status open_url(std::string_view url) override;
};
}  // namespace testing_hooks
#endif

}  // namespace corvana_shell
