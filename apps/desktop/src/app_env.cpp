#include "ortavi_desktop/app_env.hpp"

#include "ortavi_domain/site.hpp"

namespace ortavi_desktop {

ortavi_infrastructure::DiscoveryContext EnvironmentSource::snapshot() const {
  auto current = ortavi_infrastructure::DiscoveryContext::current();
  return ortavi_infrastructure::DiscoveryContext(
      home ? home : current.home(), variables ? *variables : current.variables(),
      path_dirs ? *path_dirs : current.path_dirs(), os ? *os : current.os(), arch ? *arch : current.arch(),
      layout ? *layout : current.layout());
}

std::map<std::string, std::string> default_official_pages() {
  return {
      {"codex", "https://developers.openai.com/docs/codex/cli"},
      {"claude_code", "https://docs.claude.com/docs/en/setup"},
      {"opencode", "https://opencode.ai/download"},
      {"deepseek_harness", "https://www.deepseek.com/download/"},
      {"workbuddy", "https://www.codebuddy.cn"},
      {"claude_desktop", "https://claude.ai/download"},
      {"corvana", "https://corvana.ai"},
  };
}

const ortavi_platform::time::Clock& AppEnv::now() const {
  return clock ? *clock : ortavi_platform::time::system_clock();
}

std::string AppEnv::origin() const {
  return relay_origin.empty() ? std::string(ortavi_domain::site::relay_origin()) : relay_origin;
}

ortavi_infrastructure::site::GatewayOptions AppEnv::relay_gateway() const {
  ortavi_infrastructure::site::GatewayOptions options;
  options.origin = origin();
  options.client.extra_ca_pem = extra_ca_pem;
  options.client.environment = proxy_environment;
  options.clock = &now();
  return options;
}

}  // namespace ortavi_desktop
