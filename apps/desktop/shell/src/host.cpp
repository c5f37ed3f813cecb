/*
 * Shows the open and save file dialogs and hands back the chosen path, or nothing when none was
 * chosen. NativeDialogs::show passes run_chooser to the main loop through on_main and blocks its
 * caller until the dialog closes. In testing builds one mutex-guarded Hooks object can stand in
 * for the user: after activate(), show() queues a PendingDialog and waits until answer_dialog()
 * fulfils it. RecordingOpener uses the same object to note directories and URLs without opening
 * them.
 */
#include "corvana_shell/host.hpp"

#include <gtk/gtk.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace corvana_shell {
namespace {

using ortavi_desktop::DialogRequest;

#if defined(CORVANA_SHELL_TESTING)
// Owned by both the queue and the waiting show(), so the promise lives until the answer is set,
// even once the entry has left the queue.
struct PendingDialog {
  DialogRequest request;
  std::promise<std::optional<std::string>> answer;
};

struct Hooks {
  std::mutex mu;
  bool active = false;
  std::deque<std::shared_ptr<PendingDialog>> dialogs;
  std::vector<std::string> openers;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
#endif

// Runs `fn` on the main loop and waits for its result.
template <class T>
T on_main(std::function<T()> fn) {
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  // On the thread that owns the default context the callback runs at once, so get() below does not
  // wait for itself. From another thread, with the loop running, it is queued. The job can be
  // deleted before get() reads, as the future keeps the result alive.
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

std::optional<std::string> run_chooser(const DialogRequest& r) {
  const bool save = r.kind == DialogRequest::Kind::save;
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
  // No parent window, no starting directory.
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(r.title.c_str(), nullptr, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  GtkFileFilter* ff = gtk_file_filter_new();
  gtk_file_filter_set_name(ff, r.filter_name.c_str());
  // Extensions come without a dot: "png" becomes "*.png".
  for (const auto& ext : r.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
  gtk_file_chooser_add_filter(chooser, ff);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, r.confirm_overwrite ? TRUE : FALSE);
    gtk_file_chooser_set_current_name(chooser, r.proposed_name.c_str());
  }
  std::optional<std::string> picked;
  // This runs a nested main loop, so other main-loop work goes on while the dialog is open.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path; the caller then sees the same result as
    // a cancel.
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      picked = name;
      g_free(name);
    }
  }
  g_object_unref(d);
  return picked;
}

}  // namespace

std::optional<std::filesystem::path> NativeDialogs::show(const DialogRequest& request) {
  std::optional<std::string> picked;
#if defined(CORVANA_SHELL_TESTING)
  std::unique_lock<std::mutex> lock(hooks().mu);
  if (hooks().active) {
    auto p = std::make_shared<PendingDialog>();
    p->request = request;
    auto f = p->answer.get_future();
    hooks().dialogs.push_back(p);
    // Released before the wait, because answer_dialog() needs this mutex to reach the promise.
    lock.unlock();
    picked = f.get();
  } else {
    lock.unlock();
    // Capturing by reference holds because on_main returns only after the lambda has run.
    picked = on_main<std::optional<std::string>>([&] { return run_chooser(request); });
  }
#else
  picked = on_main<std::optional<std::string>>([&] { return run_chooser(request); });
#endif
  if (!picked) return std::nullopt;
  return std::filesystem::path(*picked);
}

#if defined(CORVANA_SHELL_TESTING)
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
  std::shared_ptr<PendingDialog> p;
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    // With no dialog waiting the path is dropped, not kept for a later one; otherwise the oldest
    // dialog gets it.
    if (hooks().dialogs.empty()) return false;
    p = hooks().dialogs.front();
    hooks().dialogs.pop_front();
  }
  p->answer.set_value(std::move(path));
  return true;
}
std::vector<std::string> opener_calls() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  return hooks().openers;
}

ortavi_platform::Status RecordingOpener::open_directory(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().openers.push_back(dir.string());
  return ortavi_platform::ok_status();
}
ortavi_platform::Status RecordingOpener::open_url(std::string_view url) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().openers.emplace_back(url);
  return ortavi_platform::ok_status();
}
}  // namespace testing_hooks
#endif

}  // namespace corvana_shell
