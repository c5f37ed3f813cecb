// Native file dialogs, behind an interface so that tests script them.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ortavi_desktop {

// One dialog as the command asks for it: no parent window, no starting
// directory, one named filter.
struct DialogRequest {
  enum class Kind { open, save };
  Kind kind = Kind::open;
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string proposed_name;       // save only
  bool confirm_overwrite = false;  // save only: ask before replacing a file
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Blocks until the user closes the dialog; none when cancelled (for a save
  // dialog also when the user declined to replace an existing file).
  virtual std::optional<std::filesystem::path> show(const DialogRequest& request) = 0;
};

// Cancels every dialog (a build without a window).
class NoDialogs final : public DialogProvider {
 public:
  std::optional<std::filesystem::path> show(const DialogRequest&) override { return std::nullopt; }
};

// Answers dialogs from a script, in order; an empty script cancels. An
// answer marked `hold` keeps its dialog open until release() is called, and
// `on_show` (when set) is told of every dialog as it opens.
class ScriptedDialogs final : public DialogProvider {
 public:
  struct Answer {
    std::optional<std::filesystem::path> path;  // none: cancel
    bool hold = false;
    // For a save dialog onto an existing file with confirmation asked: does
    // the user confirm replacing it?
    bool confirm_overwrite = true;
  };

  void push(Answer answer);
  // Closes the earliest dialog held open and not yet released (or, when
  // none is, the next one to be held, at once).
  void release();
  void set_on_show(std::function<void(const DialogRequest&)> on_show);
  // Every dialog shown so far.
  std::vector<DialogRequest> shown() const;

  std::optional<std::filesystem::path> show(const DialogRequest& request) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<DialogRequest> shown_;
  std::function<void(const DialogRequest&)> on_show_;
  int held_ = 0;      // dialogs held so far
  int releases_ = 0;  // held dialogs released, in the order they were held
};

}  // namespace ortavi_desktop
