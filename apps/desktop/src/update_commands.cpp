// The application's self-update: the check and the install around the
// updater seam.
#include "ortavi_desktop/update_commands.hpp"

#include "ortavi_desktop/self_updater.hpp"
#include "ortavi_desktop/update_url.hpp"
#include "ortavi_platform/url.hpp"
#include "task.hpp"

namespace ortavi_desktop::update_commands {

namespace url = ortavi_platform::url;

InstallGuard::InstallGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

// Ends the refusal of profile operations, on success and on failure alike.
InstallGuard::~InstallGuard() {
  if (flag_) flag_->store(false, std::memory_order_release);
}

namespace {

AppError update_failed() {
  return AppError::make("UPDATE_FAILED", "更新检查或安装失败，请检查网络与发布配置后重试。", true);
}
AppError update_busy() { return AppError::make("UPDATE_BUSY", "已有更新操作正在进行。", true); }

// Clears `busy` however the command ends.
struct BusyFlag {
  std::atomic<bool>& flag;
  ~BusyFlag() { flag.store(false, std::memory_order_release); }
};

// True for an empty text as well as for one made only of whitespace.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A text that does not parse as a URL counts as not allowed; otherwise the environment's host and
// port decide.
bool allowed_text(std::string_view text, const AppEnv& env) {
  auto parsed = url::Url::parse(text);
  return parsed.ok() && self_updater::allowed_update_url(*parsed, env.update_host, env.update_port);
}

// Asks the updater for a newer release and keeps its handle in `pending` for a later install. The
// caller must already hold the `busy` flag.
Result<AppUpdate> check(App& app) {
  auto& updates = app.states().updates;
  ORTAVI_TRY(updates.pending.with([](std::optional<UpdateHandle>& p) -> Result<Nothing> {
    // The old offer is dropped first, so a check that fails on any later line leaves nothing to
    // install.
    p.reset();
    return Nothing{};
  }));
  auto& updater = *app.env().updater;
  auto config = updater.config();
  if (!config.ok()) return update_failed();
  // Tested before front() is called, which needs a non-empty list. A missing setup is a normal
  // answer here, not an error.
  if (config->endpoints.empty() || blank(config->pubkey)) return AppUpdate{"not_configured", {}, {}};
  const std::string& endpoint = config->endpoints.front();
  if (!allowed_text(endpoint, app.env())) return update_failed();
  auto found = updater.check(UpdaterSettings{endpoint, config->pubkey, std::chrono::seconds(30)});
  if (!found.ok()) return update_failed();
  std::optional<UpdateHandle> keep = std::move(found).value();
  AppUpdate out{"current", {}, {}};
  if (keep) {
    // The download address comes from the release data, so passing the endpoint test says nothing
    // about it and it is tested separately.
    if (!allowed_text(keep->download_url, app.env())) return update_failed();
    // Copies the version and notes out before the handle is moved into `pending`.
    out = AppUpdate{"available", keep->version, keep->notes};
  }
  ORTAVI_TRY(updates.pending.with([&](std::optional<UpdateHandle>& p) -> Result<Nothing> {
    p = std::move(keep);
    return Nothing{};
  }));
  return out;
}

void send(App::Task& t, const UpdateProgress& message) {
  // The sink may be empty, and a failed progress message does not stop the install.
  if (t.progress) (void)t.progress(ortavi_domain::to_text(message));
}

}  // namespace

}  // namespace ortavi_desktop::update_commands

namespace ortavi_desktop {

using namespace update_commands;

void app_check_update(App::Task& t) {
  respond<Empty>(t, [&](Empty&) -> Result<AppUpdate> {
    auto& busy = t.app.states().updates.busy;
    // exchange returns the earlier value, so true means another operation owns the flag. The
    // return has to come before BusyFlag exists, or it would clear that owner's flag.
    if (busy.exchange(true, std::memory_order_acq_rel)) return update_busy();
    BusyFlag clear{busy};
    return check(t.app);
  });
}

// The install up to its end; none after a restart was asked for. Profile
// operations go on while the archive downloads; `installing` is raised only
// once it is verified, for the step that writes.
std::optional<AppError> install(App::Task& t, const InstallRequest& request) {
  auto& updates = t.app.states().updates;
  if (updates.busy.exchange(true, std::memory_order_acq_rel)) return update_busy();
  // Cleared before the answer goes out, on every path.
  BusyFlag clear{updates.busy};
  auto copied = updates.pending.with([&](std::optional<UpdateHandle>& p) -> Result<UpdateHandle> {
    // The version the user agreed to must be the one last found; if a newer check replaced it, the
    // install is refused.
    if (!p || p->version != request.version) return update_failed();
    // A copy, so the offer stays in `pending` and a failed install can be tried again without a
    // new check.
    return *p;
  });
  if (!copied.ok()) return std::move(copied).error();

  using Meter = self_updater::ProgressMeter;
  auto send_message = [&](const Meter::Message& m) { send(t, UpdateProgress{m.stage, m.downloaded, m.total}); };
  send_message(Meter::start());
  Meter meter;
  // Lives in this frame so that `installing` stays up until the function returns. Declared after
  // `clear`, it is released before `busy` is.
  std::shared_ptr<InstallGuard> guard;
  std::optional<AppError> not_raised;
  auto installed = t.app.env().updater->download_and_install(
      *copied,
      [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        // The meter decides which pieces are worth a message; the others are only counted.
        if (auto m = meter.piece(length, total)) send_message(*m);
      },
      [&] { send_message(Meter::installing()); },
      [&]() -> Status {
        auto raised = raise_installing(t.app);
        if (!raised.ok()) {
          // Kept aside so that the user gets this exact error; other install failures are reported
          // as the general one.
          not_raised = raised.error();
          return std::move(raised).error();
        }
        guard = std::move(raised).value();
        return {};
      });
  if (!installed.ok()) return not_raised ? std::move(*not_raised) : update_failed();
  // Success ends in a restart; the call gets no answer.
  t.app.env().restart();
  return std::nullopt;
}

void app_install_update(App::Task& t) {
  // Does not use respond, which answers on every path, whereas a successful install must send
  // none.
  auto request = t.decode<InstallRequest>(progress_channel_fault);
  if (!request) return;
  std::optional<AppError> failed = t.gate(request->request_id) ? install(t, request->payload) : invalid_request();
  if (failed) t.answer(CommandResult<Nothing>::failure(request->request_id, std::move(*failed)).body());
}

}  // namespace ortavi_desktop
