// An agent loaded under "profiles.lock": the lock lives as long as this.
#pragma once

#include "ortavi_application/profile_service.hpp"

namespace ortavi_application::profiles {

struct ProfileService::Locked {
  ortavi_infrastructure::profile_store::StoreLock lock;
  Loaded loaded;
};

}  // namespace ortavi_application::profiles
