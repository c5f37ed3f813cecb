// Version probes, the connection test and the agent update check.
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_infrastructure/probes.hpp"
#include "ortavi_infrastructure/updates.hpp"
#include "task.hpp"

namespace ortavi_desktop {

namespace probes = ortavi_infrastructure::probes;
namespace updates = ortavi_infrastructure::updates;
namespace versions = ortavi_infrastructure::versions;

// The job owns the request and a copy of the message, then tries the probe state's lock without
// queuing for it. The key leaves with the request into the client run, and the two paths that
// never get there wipe it themselves.
Result<probes::ProbeReport> run_probe(App& app, probes::ProbeRequest request, std::string_view busy_message) {
  auto job = app.pool().submit([&app, state = app.states().probe, request = std::move(request),
                                busy = std::string(busy_message)]() mutable -> Result<probes::ProbeReport> {
    // Gives an empty optional when another test holds the state, so a second test is refused at
    // once and does not occupy a worker by waiting.
    auto ran = state->try_with([&](std::monostate&) -> Result<probes::ProbeReport> {
      auto options = probes::client_options();
      options.extra_ca_pem = app.env().extra_ca_pem;
      if (app.env().proxy_environment) options.environment = app.env().proxy_environment;
      auto client = ortavi_platform::http::Client::create(options);
      if (!client.ok()) {
        // The request has not been moved on at this point, so its key has to be wiped here.
        ortavi_platform::secret::wipe(request.key);
        return AppError::make("PROBE_CLIENT", "无法创建连接测试。", true);
      }
      return probes::run_with_client(std::move(request), *client, app.env().now());
    });
    if (!ran) {
      // The callback did not run, so the job still holds the whole request, key included.
      ortavi_platform::secret::wipe(request.key);
      return AppError::make("PROBE_BUSY", busy, true);
    }
    return std::move(*ran);
  });
  return job.wait();
}

void agent_probe_version(App::Task& t) {
  respond<ChooseSource>(t, [&](ChooseSource& p) {
    // The snapshot is taken per call, so the probe sees the environment as it is now.
    auto snapshot = t.app.env().environment.snapshot();
    return t.app.states().version->probe(snapshot, p.agent_id);
  });
}

void provider_test(App::Task& t) {
  respond<probes::ProbeRequest>(
      t, [&](probes::ProbeRequest& p) { return run_probe(t.app, std::move(p), "已有测试正在运行，请等待完成。"); });
}

namespace update_commands {
// Two steps: the installed version is probed on the calling thread, then the comparison with the
// published one runs on the pool while the caller waits.
Result<updates::AgentUpdate> check_agent(App& app, AgentId agent) {
  auto snapshot = app.env().environment.snapshot();
  ORTAVI_ASSIGN(auto report, app.states().version->probe(snapshot, agent));
  // A probe can succeed as a call and still carry an error in its report; going on would compare a
  // version that was not established.
  if (report.error) return *report.error;
  updates::CheckOptions options;
  options.sources = app.env().version_sources;
  options.extra_ca_pem = app.env().extra_ca_pem;
  options.clock = &app.env().now();
  return app.pool()
      .submit([&app, agent, version = report.version, edition = report.edition, options] {
        // Only this agent's desktop edition goes through its own check, which also needs the
        // environment; its other editions take the common one.
        if (agent == AgentId::deepseek_harness && edition == "desktop") {
          return updates::check_harness_desktop(app.env().environment.snapshot(), version, options);
        }
        return updates::check(agent, version, options);
      })
      .wait();
}
}  // namespace update_commands

void agent_check_update(App::Task& t) {
  respond<update_commands::AgentRequest>(
      t, [&](update_commands::AgentRequest& p) { return update_commands::check_agent(t.app, p.agent_id); });
}

}  // namespace ortavi_desktop
