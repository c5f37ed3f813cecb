/*
 * Answers both updater calls with the same UPDATE_FAILED error, so nothing is checked or
 * downloaded, and the sink and callbacks given to download_and_install are never called.
 */
#include "ortavi_desktop/updater.hpp"

namespace ortavi_desktop {
namespace {
ortavi_platform::AppError not_configured() {
  return ortavi_platform::AppError::make("UPDATE_FAILED", "no updater is configured", true);
}
}  // namespace

Result<std::optional<UpdateHandle>> UnconfiguredUpdater::check(const UpdaterSettings&) { return not_configured(); }

Status UnconfiguredUpdater::download_and_install(const UpdateHandle&, const ChunkSink&, const std::function<void()>&,
                                                 const std::function<Status()>&) {
  return not_configured();
}

}  // namespace ortavi_desktop
