// The profile commands and their pre-operation refreshes.
#include "ortavi_desktop/profile_commands.hpp"

#include <thread>

#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_infrastructure/codex_catalog.hpp"
#include "ortavi_infrastructure/probes.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "task.hpp"

namespace ortavi_desktop {

using namespace profile_commands;
using ortavi_application::profiles::ProfileService;
using ortavi_domain::profiles::AgentProfile;
namespace probes = ortavi_infrastructure::probes;
namespace site = ortavi_infrastructure::site;

namespace profile_commands {

// Carries the same code as the refusal of a second update operation, with a text that tells the
// user to retry after the install.
AppError installing_busy() { return AppError::make("UPDATE_BUSY", "应用正在安装更新，请完成后重试。", true); }

// One profile job: the profile service locked, refused while an update
// installs.
template <class F>
auto run_profile(App& app, F&& op) {
  // The caller blocks until the job is done, which is what lets the operations below capture
  // locals and payload fields by reference.
  return app.pool()
      .submit([state = app.states().profiles, installing = app.states().updates.installing,
               op = std::forward<F>(op)]() mutable {
        return state->with([&](ProfileService& s) -> std::invoke_result_t<F&, ProfileService&> {
          // Read under the service's lock, the same one raise_installing holds while it sets the
          // flag. Checked before locking, an operation could pass the test, wait, and then run
          // during the install.
          if (installing->load(std::memory_order_acquire)) return installing_busy();
          return op(s);
        });
      })
      .wait();
}

// Asks under the lock whether a probe is due, probes with the lock free, then locks again to store
// the result. The outcome is not reported, so callers go on with whatever the service then knows.
void refresh_opencode(App& app, bool force) {
  if (!force) {
    auto due = run_profile(app, [](ProfileService& s) -> Result<bool> { return s.needs_opencode_probe(); });
    // Only a clear "not due" stops here; if the question itself fails, the probe still runs.
    if (due.ok() && !*due) return;
  }
  std::optional<std::string> version;
  {
    // A service of its own, with the environment's probe limit, rather than the shared one that
    // the version commands use.
    ortavi_infrastructure::versions::VersionService own({app.env().probe_limit, &app.env().now()});
    auto report = own.probe(app.env().environment.snapshot(), AgentId::opencode);
    if (report.ok()) version = report->version;
  }
  (void)run_profile(app, [&](ProfileService& s) -> Result<Nothing> {
    // Also stored when the probe failed: the version is then empty and replaces the earlier one.
    s.set_opencode_version(version);
    return Nothing{};
  });
}

// Takes the cached list if there is one and otherwise runs the slower read, bounded by
// codex_run_limit. Both happen before the profile lock is taken, so other profile operations are
// not held up by them.
Result<Nothing> refresh_codex_catalog(App& app) {
  json::Value list;
  {
    auto snapshot = app.env().environment.snapshot();
    auto cached = ortavi_infrastructure::codex_catalog::read_cached(snapshot);
    if (cached) {
      list = std::move(*cached);
    } else {
      ORTAVI_ASSIGN(list, ortavi_infrastructure::codex_catalog::read_with_timeout(snapshot, app.env().codex_run_limit));
    }
  }
  // This result is passed on, so a refusal during an install reaches the caller, unlike in
  // refresh_opencode.
  return run_profile(app, [&](ProfileService& s) -> Result<Nothing> {
    s.set_codex_catalog(std::move(list));
    return Nothing{};
  });
}

// What a switch to the site profile needs first; an error ends the command.
Result<Nothing> prepare_site(App& app, AgentId agent) {
  // Forced, so the version is probed even if the service does not ask for it. A failed probe does
  // not stop the switch, while a failed catalog read does.
  if (agent == AgentId::opencode) refresh_opencode(app, true);
  if (agent == AgentId::codex) return refresh_codex_catalog(app);
  return Nothing{};
}

}  // namespace profile_commands

void profiles_get(App::Task& t) {
  respond<Empty>(t, [&](Empty&) {
    // Must come before the list is read, so that the profiles are built with the refreshed
    // version.
    refresh_opencode(t.app, false);
    return run_profile(t.app, [](ProfileService& s) -> Result<std::vector<AgentProfile>> { return s.list(); });
  });
}

void profile_switch(App::Task& t) {
  respond<SwitchProfile>(t, [&](SwitchProfile& p) -> Result<AgentProfile> {
    // Runs before run_profile and not inside its operation: the refresh locks the same service,
    // and a nested call would wait for a lock its own caller holds.
    if (p.kind == ProfileKind::site) ORTAVI_TRY(prepare_site(t.app, p.agent_id));
    return run_profile(t.app, [&](ProfileService& s) { return s.switch_to(p.agent_id, p.revision, p.kind); });
  });
}

void profile_save(App::Task& t) {
  respond<SaveProfile>(t, [&](SaveProfile& p) -> Result<AgentProfile> {
    WipeOnExit wipe{p.key};
    // Saving without activating skips the preparation, so a key or model can be stored even when
    // the catalog cannot be read.
    if (p.activate) ORTAVI_TRY(prepare_site(t.app, p.agent_id));
    std::optional<json::Value> advanced;
    // An absent field stays an empty optional, which keeps "not sent" distinct from an empty
    // object.
    if (p.advanced) advanced = json::Value(*p.advanced);
    return run_profile(t.app, [&](ProfileService& s) {
      return s.save_advanced(p.agent_id, p.revision, p.key, p.model, p.activate, advanced);
    });
  });
}

void profile_documents(App::Task& t) {
  respond<SwitchProfile>(t, [&](SwitchProfile& p) {
    // A dry run: the refresh's own failure never reaches the user.
    if (p.kind == ProfileKind::site && p.agent_id == AgentId::codex) (void)refresh_codex_catalog(t.app);
    return run_profile(t.app, [&](ProfileService& s) { return s.documents(p.agent_id, p.revision, p.kind); });
  });
}

void profile_note(App::Task& t) {
  respond<NoteProfile>(t, [&](NoteProfile& p) {
    return run_profile(t.app, [&](ProfileService& s) { return s.note(p.agent_id, p.revision, p.kind, p.note); });
  });
}

void profile_migrate_backup(App::Task& t) {
  respond<ProfileRequest>(t, [&](ProfileRequest& p) {
    return run_profile(t.app, [&](ProfileService& s) { return s.migrate_backup(p.agent_id, p.revision); });
  });
}

void profile_read_draft(App::Task& t) {
  respond<ProfileRequest>(t, [&](ProfileRequest& p) {
    return run_profile(t.app, [&](ProfileService& s) { return s.draft(p.agent_id, p.revision); });
  });
}

namespace {

struct Route {
  probes::Protocol protocol;
  probes::AuthMethod auth;
};

// Picks the wire protocol and the way the key is sent. For example, deepseek_harness gets the
// anthropic protocol with api_key, while claude_code gets the same protocol with bearer.
Route route_for(AgentId agent) {
  switch (agent) {
    case AgentId::claude_code:
    case AgentId::claude_desktop:
      return {probes::Protocol::anthropic, probes::AuthMethod::bearer};
    case AgentId::deepseek_harness:
      return {probes::Protocol::anthropic, probes::AuthMethod::api_key};
    case AgentId::workbuddy:
      return {probes::Protocol::chat_completions, probes::AuthMethod::bearer};
    // These two leave the switch for the return below it, as would any agent value without a case.
    case AgentId::codex:
    case AgentId::opencode:
      break;
  }
  return {probes::Protocol::responses, probes::AuthMethod::bearer};
}

}  // namespace

void profile_test(App::Task& t) {
  respond<TestProfile>(t, [&](TestProfile& p) -> Result<probes::ProbeReport> {
    WipeOnExit wipe{p.key};
    // The draft is read under the profile lock, which is free again before the network test
    // starts.
    ORTAVI_ASSIGN(auto draft, run_profile(t.app, [&](ProfileService& s) { return s.draft(p.agent_id, p.revision); }));
    probes::ProbeRequest request;
    request.kind = probes::ProbeKind::model;
    request.base_url = t.app.env().origin() + "/v1";
    Route route = route_for(p.agent_id);
    request.protocol = route.protocol;
    request.auth = route.auth;
    request.model = p.model;
    // A key typed into the form wins over the stored one, so an unsaved key can be tested.
    request.key = p.key ? std::move(*p.key) : std::move(draft.key);
    // When the form supplied the key, the stored one was not moved out and is still in the draft.
    ortavi_platform::secret::wipe(draft.key);
    return run_probe(t.app, std::move(request), "已有测试正在运行，请稍后再试。");
  });
}

namespace {

using UsageResults = std::pair<Result<ortavi_domain::site::KeyUsage>, Result<ortavi_domain::site::RecentTokenUsage>>;

// The two relay queries side by side: the balance on a scoped thread, the
// token log on the calling one. Never returns while the thread runs; a
// thread that cannot be started throws (the job then ends abnormally).
UsageResults fetch_usage(const ortavi_platform::secret::SecretString& key, const site::GatewayOptions& options) {
  // A placeholder error until the thread assigns the real result.
  Result<ortavi_domain::site::KeyUsage> usage = core_unavailable();
  std::thread balance([&] {
    try {
      usage = site::fetch_key_usage(std::string(key.view()), options);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it becomes an
      // ordinary error result.
      usage = core_unavailable();
    }
  });
  Result<ortavi_domain::site::RecentTokenUsage> tokens = core_unavailable();
  {
    // Joined before `usage` is read, also when the query below throws.
    struct Join {
      std::thread& thread;
      // Destroying a thread that is still joinable terminates the process, so the join has to
      // happen during unwinding too.
      ~Join() { thread.join(); }
    } join{balance};
    tokens = site::fetch_recent_token_usage(std::string(key.view()), options);
  }
  return UsageResults{std::move(usage), std::move(tokens)};
}

}  // namespace

// Three steps: read the key under the profile lock, query the relay with the lock free, then lock
// again to record. A slow relay therefore does not block other profile commands.
void profile_usage(App::Task& t) {
  respond<ProfileRequest>(t, [&](ProfileRequest& p) -> Result<AgentProfile> {
    ORTAVI_ASSIGN(auto key_text,
                  run_profile(t.app, [&](ProfileService& s) { return s.usage_key(p.agent_id, p.revision); }));
    ortavi_platform::secret::SecretString key(std::move(key_text));
    auto options = t.app.env().relay_gateway();
    // Only a failure of the job itself ends the command here. A failed query stays inside its half
    // of the pair, so one can fail while the other still counts.
    ORTAVI_ASSIGN(
        UsageResults results,
        t.app.pool().submit([&key, &options]() -> Result<UsageResults> { return fetch_usage(key, options); }).wait());
    return run_profile(t.app, [&](ProfileService& s) {
      // The key goes along with the figures it fetched, because the profile may have changed while
      // the lock was free.
      return s.record_usage(p.agent_id, key.view(), results.first, results.second);
    });
  });
}

Result<std::shared_ptr<update_commands::InstallGuard>> raise_installing(App& app) {
  return app.pool()
      .submit([profiles = app.states().profiles, flag = app.states().updates.installing] {
        return profiles->with([&](ProfileService&) -> Result<std::shared_ptr<update_commands::InstallGuard>> {
          // With the lock held, no profile operation is halfway through; each run_profile job that
          // gets the lock afterwards sees the flag and is refused.
          flag->store(true, std::memory_order_release);
          // The guard shares ownership of the flag and lowers it when its last holder lets go.
          return std::make_shared<update_commands::InstallGuard>(flag);
        });
      })
      .wait();
}

}  // namespace ortavi_desktop
