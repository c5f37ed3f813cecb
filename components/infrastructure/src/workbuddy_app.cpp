/*
 * Finds the WorkBuddy bundle and reads its version from the packed archive inside. The first
 * bundle that exists wins, even when its archive gives no version; later directories are then not
 * searched.
 */
#include "ortavi_infrastructure/workbuddy_app.hpp"

#include "ortavi_infrastructure/harness_cli.hpp"

namespace ortavi_infrastructure::workbuddy {

std::optional<Executable> desktop(const DiscoveryContext& snapshot) {
  for (const auto& dir : snapshot.application_dirs()) {
    auto bundle = dir / "WorkBuddy.app";
    if (!exists_at(bundle)) continue;
    return Executable{ortavi_domain::ExecutableStatus::found, path_text(bundle),
                      harness::asar_package_version(bundle / "Contents/Resources/app.asar", kDesktopPackage)};
  }
  return std::nullopt;
}

}  // namespace ortavi_infrastructure::workbuddy
