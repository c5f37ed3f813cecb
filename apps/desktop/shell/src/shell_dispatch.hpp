// The dispatcher the window hands its calls to: the command layer's.
#pragma once

#include "corvana_shell/host.hpp"
#include "ortavi_desktop/app.hpp"

namespace corvana_shell {

// Calls `app` for every command; `app` outlives the window.
Dispatcher make_dispatcher(ortavi_desktop::App& app);

}  // namespace corvana_shell
