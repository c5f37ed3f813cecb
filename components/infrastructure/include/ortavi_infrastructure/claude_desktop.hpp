// Claude Desktop: its application bundle with its version, and the four
// files of its configuration layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ortavi_infrastructure/discovery.hpp"

namespace ortavi_infrastructure::claude_desktop {

// The application's own inference profile in Claude Desktop's library.
inline constexpr std::string_view kProfileId = "b36ba668-4a90-4cc3-a830-2a814d7e6972";
// Info.plist files larger than this are not read.
inline constexpr std::size_t kInfoPlistCap = 4u << 20;

// In this order: configLibrary/<profile id>.json, Claude's own
// claude_desktop_config.json, the gateway mode's claude_desktop_config.json,
// configLibrary/_meta.json. Empty without a home directory.
std::vector<std::filesystem::path> paths(const DiscoveryContext& snapshot);

// Older layouts the profile service may rebase a record from: none here.
std::vector<std::vector<std::filesystem::path>> legacy_path_sets(const DiscoveryContext& snapshot);

// The first "Claude.app" holding "Contents/MacOS/Claude"; its version is the
// numeric "CFBundleShortVersionString" of its Info.plist, or none.
std::optional<Executable> desktop(const DiscoveryContext& snapshot);

// Executable {found, bundle path as text, version}.
Executable found(const std::filesystem::path& bundle, std::optional<std::string> version);

}  // namespace ortavi_infrastructure::claude_desktop
