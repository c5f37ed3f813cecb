// The self-updater reaching up into the command layer: refused.
#include "ortavi_desktop/self_updater.hpp"
#include "ortavi_desktop/update_commands.hpp"
