/*
 * Answers dialog requests from a queued script instead of a user, and records each request. A test
 * pushes answers, and show takes one per call; a held answer blocks show until release is called.
 * One mutex guards the script, the record and the counters.
 */
#include "ortavi_desktop/dialogs.hpp"

#include <system_error>

namespace ortavi_desktop {

void ScriptedDialogs::push(Answer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

void ScriptedDialogs::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  cv_.notify_all();
}

void ScriptedDialogs::set_on_show(std::function<void(const DialogRequest&)> on_show) {
  std::lock_guard lock(mu_);
  on_show_ = std::move(on_show);
}

std::vector<DialogRequest> ScriptedDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::optional<std::filesystem::path> ScriptedDialogs::show(const DialogRequest& request) {
  std::function<void(const DialogRequest&)> notify;
  Answer answer;
  {
    std::unique_lock lock(mu_);
    shown_.push_back(request);
    // The callback is copied under the lock and called without it, so it may itself call push,
    // release or shown without deadlock.
    notify = on_show_;
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (notify) notify(request);
  if (answer.hold) {
    std::unique_lock lock(mu_);
    // Held calls are let go in order of arrival. The first takes ticket 0 and needs one release,
    // the second takes 1 and needs two; a release made early still counts.
    int ticket = held_++;
    cv_.wait(lock, [&] { return releases_ > ticket; });
  }
  if (!answer.path) return std::nullopt;
  // An existing file without a confirming answer ends like a cancelled dialog.
  if (request.kind == DialogRequest::Kind::save && request.confirm_overwrite && !answer.confirm_overwrite) {
    std::error_code ec;
    if (std::filesystem::exists(*answer.path, ec)) return std::nullopt;
  }
  return answer.path;
}

}  // namespace ortavi_desktop
