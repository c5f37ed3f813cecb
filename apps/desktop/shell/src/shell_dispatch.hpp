// The dispatcher the window hands its calls to.
#pragma once

#include "corvana_shell/host.hpp"
#include "ortavi_desktop/self_updater.hpp"

namespace corvana_shell {

Dispatcher make_dispatcher(const ortavi_desktop::self_updater::Settings& updater);

}  // namespace corvana_shell
