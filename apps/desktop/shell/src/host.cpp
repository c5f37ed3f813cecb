#include "corvana_shell/host.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "ortavi_platform/process.hpp"

namespace corvana_shell {
namespace {

namespace process = ortavi_platform::process;

struct Hooks {
  std::mutex mu;
  std::condition_variable cv;
  bool active = false;
  std::deque<std::shared_ptr<std::promise<std::optional<std::string>>>> dialogs;
  std::vector<std::string> openers;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// Runs `fn` on the main loop and waits for its result.
template <class T>
T on_main(std::function<T()> fn) {
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->fn());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

std::optional<std::string> run_dialog(GtkFileChooserAction action, const std::string& title,
                                      const FileFilter& filter, const std::string& proposed) {
  {
    std::unique_lock<std::mutex> lock(hooks().mu);
    if (hooks().active) {
      auto p = std::make_shared<std::promise<std::optional<std::string>>>();
      auto f = p->get_future();
      hooks().dialogs.push_back(p);
      lock.unlock();
      return f.get();
    }
  }
  return on_main<std::optional<std::string>>([&]() -> std::optional<std::string> {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), nullptr, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, ff);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, proposed.c_str());
    }
    std::optional<std::string> picked;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        picked = name;
        g_free(name);
      }
    }
    g_object_unref(d);
    return picked;
  });
}

std::optional<std::string> in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> choose_open_file(const std::string& title, const FileFilter& filter) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, filter, "");
}

std::optional<std::string> choose_save_file(const std::string& title, const FileFilter& filter,
                                            const std::string& proposed_name) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, filter, proposed_name);
}

bool open_with_desktop(const std::string& target, std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    if (hooks().active) {
      hooks().openers.push_back(target);
      return true;
    }
  }
  auto program = in_path("xdg-open");
  if (!program) return false;
  process::Command cmd;
  cmd.program = *program;
  cmd.args = {target};
  cmd.out = process::Stdio::null;
  cmd.err = process::Stdio::null;
  auto run = process::run(cmd, limit);
  return run.ok() && run->outcome == process::Outcome::finished && run->status && run->status->success();
}

namespace testing_hooks {
bool active() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  return hooks().active;
}
void activate() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().active = true;
}
bool answer_dialog(std::optional<std::string> path) {
  std::shared_ptr<std::promise<std::optional<std::string>>> p;
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    if (hooks().dialogs.empty()) return false;
    p = hooks().dialogs.front();
    hooks().dialogs.pop_front();
  }
  p->set_value(std::move(path));
  return true;
}
std::vector<std::string> opener_calls() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  return hooks().openers;
}
}  // namespace testing_hooks

}  // namespace corvana_shell
