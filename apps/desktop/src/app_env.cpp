/*
 * Turns the optional overrides of the environment into the values the services use. An override
 * that is unset falls back to the real system, clock or relay address, so tests can replace one
 * part and keep the rest.
 */
#include "ortavi_desktop/app_env.hpp"

#include "ortavi_build/public_pages.hpp"
#include "ortavi_domain/site.hpp"

namespace ortavi_desktop {

// Each field is chosen on its own: with only os set, the home, variables and search path still
// come from the running process. They are read again on every call.
ortavi_infrastructure::DiscoveryContext EnvironmentSource::snapshot() const {
  auto current = ortavi_infrastructure::DiscoveryContext::current();
  return ortavi_infrastructure::DiscoveryContext(home ? home : current.home(),
                                                 variables ? *variables : current.variables(),
                                                 path_dirs ? *path_dirs : current.path_dirs(), os ? *os : current.os(),
                                                 arch ? *arch : current.arch(), layout ? *layout : current.layout());
}

std::map<std::string, std::string> default_official_pages() {
  std::map<std::string, std::string> out;
  for (const auto& [destination, address] : ortavi_build::kPublicPages) out.emplace(destination, address);
  return out;
}

// Returns a reference to a lasting clock, never a temporary, because callers such as relay_gateway
// keep its address.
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
