// The shared states the start-up hook registers, and the update state
// created before it. Each lives until the process (the App) ends; commands
// reach them through shared handles that jobs copy.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "ortavi_application/config_service.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_desktop/guarded.hpp"
#include "ortavi_desktop/updater.hpp"
#include "ortavi_domain/records.hpp"
#include "ortavi_infrastructure/metadata.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

// The record behind BackendState.
struct Backend {
  ortavi_application::ConfigService config;
  ortavi_infrastructure::metadata::MetadataRepository metadata;
  std::vector<ortavi_domain::AgentSnapshot> agents;  // six, in AgentId order
};

// The six placeholder snapshots shown before the first scan.
std::vector<ortavi_domain::AgentSnapshot> empty_agents();

// The profile service behind its mutex.
using ProfilesState = std::shared_ptr<Guarded<ortavi_application::profiles::ProfileService>>;
using BackendState = std::shared_ptr<Guarded<Backend>>;
using SiteState = std::shared_ptr<Guarded<ortavi_infrastructure::site::SiteService>>;
using VersionState = std::shared_ptr<ortavi_infrastructure::versions::VersionService>;
// A lock guarding nothing: holding it is the right to run a connection test.
using ProbeState = std::shared_ptr<Guarded<std::monostate>>;

namespace update_commands {
struct UpdatesState {
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  Guarded<std::optional<UpdateHandle>> pending{std::in_place};
  std::atomic<bool> busy{false};
};
}  // namespace update_commands

struct States {
  update_commands::UpdatesState updates;
  ProfilesState profiles;
  VersionState version;
  ProbeState probe;
  SiteState site;
  BackendState backend;
};

}  // namespace ortavi_desktop
