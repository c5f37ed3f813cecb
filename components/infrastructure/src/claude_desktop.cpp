/*
 * Locates the files and the application bundle of the Claude desktop program. The four
 * configuration paths are built from the snapshot's home directory without looking at the disk,
 * while the bundle search does read it and reports the first match with whatever version its
 * property list gives.
 */
#include "ortavi_infrastructure/claude_desktop.hpp"

#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/plist.hpp"

namespace ortavi_infrastructure::claude_desktop {

namespace fs = std::filesystem;

// Without a home directory the list is empty, so a caller must not index into it unchecked.
std::vector<fs::path> paths(const DiscoveryContext& snapshot) {
  if (!snapshot.home()) return {};
  fs::path base = *snapshot.home() / "Library/Application Support";
  return {
      base / "Claude-3p" / "configLibrary" / (std::string(kProfileId) + ".json"),
      base / "Claude" / "claude_desktop_config.json",
      base / "Claude-3p" / "claude_desktop_config.json",
      base / "Claude-3p" / "configLibrary" / "_meta.json",
  };
}

std::vector<std::vector<fs::path>> legacy_path_sets(const DiscoveryContext&) { return {}; }

Executable found(const fs::path& bundle, std::optional<std::string> version) {
  return Executable{ortavi_domain::ExecutableStatus::found, path_text(bundle), std::move(version)};
}

std::optional<Executable> desktop(const DiscoveryContext& snapshot) {
  for (const auto& dir : snapshot.application_dirs()) {
    fs::path bundle = dir / "Claude.app";
    // A bundle folder without its main executable does not count, and the search goes on to the
    // next directory.
    if (!regular_file_at(bundle / "Contents/MacOS/Claude")) continue;
    std::optional<std::string> version;
    // A property list that is unreadable, malformed or lacks the version string only leaves the
    // version empty. So does text that is not 3 or 4 numeric parts: "1.2.3" is kept, "1.2" is not.
    auto bytes = ortavi_platform::files::read_bounded(ortavi_platform::files::system(), bundle / "Contents/Info.plist",
                                                      kInfoPlistCap);
    if (bytes.ok()) {
      auto doc = ortavi_platform::plist::parse(bytes->view());
      if (doc.ok()) {
        if (const std::string* v = doc->root.string_at("CFBundleShortVersionString"))
          version = versions::numeric_desktop_version(*v);
      }
    }
    return found(bundle, std::move(version));
  }
  return std::nullopt;
}

}  // namespace ortavi_infrastructure::claude_desktop
