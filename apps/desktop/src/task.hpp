// One running command: its call, the decoding of its argument, the gate and
// the answer. Private to the command modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ortavi_desktop/app.hpp"
#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_infrastructure/probes.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_desktop {

// "INPUT_INVALID" "请求无效。": the gate's refusal.
AppError invalid_request();
// Wipes every string of a parsed argument (keys may cross in it).
void wipe_strings(json::Value& value);

// The `onProgress` argument of `app_install_update` must be the shell's
// channel value, {"__ortaviChannel": N} with N a positive integer; else the
// rejection text (the call is refused as for a missing `request`).
std::optional<std::string> progress_channel_fault(const json::Value& args, std::string_view command);

// Wipes every text of a decoded payload (its keys among them): strings,
// optional strings, JSON objects and nested records.
struct PayloadWiper {
  void operator()(std::string_view, std::string& s) const { ortavi_platform::secret::wipe(s); }
  void operator()(std::string_view, json::Value& v) const { wipe_strings(v); }
  void operator()(std::string_view, json::Value::object_t& o) const {
    for (auto& [name, v] : o) wipe_strings(v);
  }
  template <class T>
  void operator()(std::string_view name, std::optional<T>& o) const {
    if (o) (*this)(name, *o);
  }
  template <class T>
  void operator()(std::string_view, T& record) const {
    if constexpr (requires { fields(record, *this); }) fields(record, *this);
  }
};
template <class P>
void wipe_payload(P& payload) {
  if constexpr (requires { fields(payload, PayloadWiper{}); }) fields(payload, PayloadWiper{});
}

// Wipes a request's payload however the command ends.
template <class P>
struct WipePayloadOnExit {
  P& payload;
  ~WipePayloadOnExit() { wipe_payload(payload); }
};

struct App::Task {
  App& app;
  std::string window;
  std::string command;
  std::string args_text;
  ReplySink reply;
  ProgressSink progress;

  ~Task() { ortavi_platform::secret::wipe(args_text); }

  void reject(std::string why) { reply(Reply{Reply::Kind::rejected, std::move(why)}); }
  void answer(std::string body) { reply(Reply{Reply::Kind::answer, std::move(body)}); }

  // The request, or none after the call was rejected. `check`, when given,
  // looks at the other arguments: a text it returns rejects the call.
  template <class P>
  std::optional<Request<P>> decode(std::optional<std::string> (*check)(const json::Value&,
                                                                       std::string_view) = nullptr) {
    auto value = json::parse_strict(args_text);
    ortavi_platform::secret::wipe(args_text);
    if (!value.ok()) {
      reject("invalid args for command `" + command +
             "`: the arguments do not read as one JSON object (a repeated key counts)");
      return std::nullopt;
    }
    auto request = Request<P>::from_command(*value, command);
    std::optional<std::string> refused;
    if (request.ok() && check != nullptr) refused = check(*value, command);
    wipe_strings(*value);
    if (!request.ok()) {
      reject(request.error().message);
      return std::nullopt;
    }
    if (refused) {
      wipe_payload(request->payload);
      reject(std::move(*refused));
      return std::nullopt;
    }
    return std::move(request).value();
  }

  // The call comes from "main" and the request id reads as a UUID.
  bool gate(const std::string& request_id) const {
    return window == "main" && ortavi_platform::uuid::parse(request_id).has_value();
  }
};

// Wipes an optional key from the payload when the command body ends.
struct WipeOnExit {
  std::optional<std::string>& key;
  ~WipeOnExit() {
    if (key) ortavi_platform::secret::wipe(*key);
  }
};

namespace detail {
template <class R>
struct AnswerOf;
template <class T>
struct AnswerOf<Result<T>> {
  using type = T;
};
}  // namespace detail

// The course of every command: decode, gate, body, answer.
template <class P, class F>
void respond(App::Task& task, F&& body) {
  using T = typename detail::AnswerOf<std::invoke_result_t<F&, P&>>::type;
  auto request = task.decode<P>();
  if (!request) return;
  WipePayloadOnExit<P> wipe{request->payload};
  if (!task.gate(request->request_id)) {
    task.answer(CommandResult<T>::failure(request->request_id, invalid_request()).body());
    return;
  }
  auto result = body(request->payload);
  task.answer(CommandResult<T>::from(request->request_id, std::move(result)).body());
}

// One backend job: the backend locked for one operation.
template <class F>
auto blocking(App& app, F&& op) {
  return app.pool()
      .submit([state = app.states().backend, op = std::forward<F>(op)]() mutable { return state->with(op); })
      .wait();
}

// One site job.
template <class F>
auto site_blocking(App& app, F&& op) {
  return app.pool()
      .submit([state = app.states().site, op = std::forward<F>(op)]() mutable { return state->with(op); })
      .wait();
}

// One connection test on the worker pool, one at a time: a second one while
// one runs fails "PROBE_BUSY" with `busy_message`; the request's key is wiped.
Result<ortavi_infrastructure::probes::ProbeReport> run_probe(App& app,
                                                             ortavi_infrastructure::probes::ProbeRequest request,
                                                             std::string_view busy_message);

// Waits for the running profile operation, then raises `installing` under
// the profile service's lock.
Result<std::shared_ptr<update_commands::InstallGuard>> raise_installing(App& app);

// The command bodies, one per name.
void app_bootstrap(App::Task&);
void site_get_status(App::Task&);
void site_save_key(App::Task&);
void site_refresh_balance(App::Task&);
void site_remove_key(App::Task&);
void agents_scan(App::Task&);
void agent_probe_version(App::Task&);
void provider_test(App::Task&);
void config_read_preview(App::Task&);
void config_read_document(App::Task&);
void config_choose_source(App::Task&);
void config_reveal_source(App::Task&);
void settings_update(App::Task&);
void diagnostics_export(App::Task&);
void official_link_open(App::Task&);
void profile_test(App::Task&);
void profile_usage(App::Task&);
void profile_documents(App::Task&);
void profile_note(App::Task&);
void profile_switch(App::Task&);
void profile_save(App::Task&);
void profile_migrate_backup(App::Task&);
void profile_read_draft(App::Task&);
void profiles_get(App::Task&);
void app_install_update(App::Task&);
void app_check_update(App::Task&);
void agent_check_update(App::Task&);
void workbuddy_download_url(App::Task&);
void web_link_open(App::Task&);
void agent_launch(App::Task&);
void keychain_cancel(App::Task&);

}  // namespace ortavi_desktop
