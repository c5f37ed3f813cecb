// WorkBuddy's desktop application.
#pragma once

#include <optional>
#include <string_view>

#include "ortavi_infrastructure/discovery.hpp"

namespace ortavi_infrastructure::workbuddy {

inline constexpr std::string_view kDesktopPackage = "@genie/workbuddy-desktop";

// "WorkBuddy.app" in the user's, then the system's Applications folder; found
// even when its package version cannot be read (`version` none then).
std::optional<Executable> desktop(const DiscoveryContext& snapshot);

}  // namespace ortavi_infrastructure::workbuddy
