// The dispatcher the window hands its calls to: the command layer's.
#pragma once

#include <functional>

#include "corvana_shell/host.hpp"
#include "ortavi_desktop/app.hpp"

namespace corvana_shell {

// Calls the command layer that `app` gives for every command; `app` is
// asked on the main thread at each call (the first may wait for the core's
// start) and what it gives outlives the window.
Dispatcher make_dispatcher(std::function<ortavi_desktop::App&()> app);

#if defined(CORVANA_SHELL_TESTING)
// Test builds: sends the answers held by ORTAVI_SHELL_TEST_SLOW="command=hold";
// returns how many went.
int release_held_answers();
#endif

}  // namespace corvana_shell
