// The application as the user interface sees it: one call in (window,
// command name, argument text), one answer envelope out. The shell and the
// headless driver are thin front ends over this.
//
//   auto app = App::start(std::move(env));          // the start-up hook
//   if (!app.ok()) { print app.error().display(); exit 101; }
//   (*app)->dispatch("main", "app_bootstrap", R"({"request":{...}})",
//                    [](Reply r) { deliver(r.text); });
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_desktop/app_env.hpp"
#include "ortavi_desktop/states.hpp"
#include "ortavi_desktop/worker_pool.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

// The thirty-one command names, in the dispatcher's order.
extern const std::array<std::string_view, 31> kCommandNames;

// What a dispatched call ends with.
struct Reply {
  enum class Kind {
    answer,    // `text` is the command's answer envelope (compact JSON)
    rejected,  // the shell's refusal of the call: no envelope; `text` says why
  };
  Kind kind = Kind::answer;
  std::string text;
};
using ReplySink = std::function<void(Reply)>;

// The `onProgress` channel of `app_install_update`: one compact
// UpdateProgress text per message; false when it could not be delivered.
using ProgressSink = std::function<bool(std::string_view)>;

class App {
 public:
  // The start-up hook: creates the data directory, opens "metadata.sqlite3"
  // for the settings and for the site account, takes the environment
  // snapshot, creates the profile service over "profiles" and registers the
  // shared states; nothing is published unless every step succeeded. The
  // error is shown in its display form and the process exits with 101.
  static Result<std::unique_ptr<App>> start(AppEnv env);
  // Waits for the commands still running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The command dispatcher. False when `command` is none of the command
  // names (byte for byte): `reply` is never called. Otherwise the command
  // runs on a task of its own and `reply` is called exactly once, except for
  // an update install that succeeded (the application restarts instead).
  // `args_text` is wiped once read.
  bool dispatch(std::string_view window, std::string_view command, std::string args_text, ReplySink reply,
                ProgressSink progress = {});

  // dispatch and wait for the reply; none when not handled.
  std::optional<Reply> call(std::string_view window, std::string_view command, std::string args_text,
                            ProgressSink progress = {});

  const AppEnv& env() const { return env_; }
  States& states() { return *states_; }
  WorkerPool& pool() { return *pool_; }
  // The env's opener, else "xdg-open" from the start-up snapshot's PATH.
  Opener& opener() { return *opener_; }

  // The body of one task; public for the command modules.
  struct Task;

 private:
  explicit App(AppEnv env);
  void spawn(std::function<void()> body);

  AppEnv env_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<States> states_;
  std::shared_ptr<Opener> opener_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace ortavi_desktop
