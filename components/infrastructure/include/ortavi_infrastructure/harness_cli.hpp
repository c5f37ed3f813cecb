// DeepSeek Harness installations: its command-line program inside npm's npx
// cache, its desktop application, and the package version stored in an
// Electron archive ("app.asar"), which WorkBuddy's lookup reads too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_infrastructure/discovery.hpp"

namespace ortavi_infrastructure::harness {

// Bounds of the archive and npx-cache reads.
inline constexpr std::uint64_t kAsarMaxIndex = 16u << 20;    // index length L
inline constexpr std::uint64_t kAsarMaxManifest = 1u << 20;  // "package.json" size
inline constexpr std::size_t kNpxMaxEntries = 512;
inline constexpr std::size_t kNpxMaxManifest = 65536;

inline constexpr std::string_view kCliPackage = "@deepseek-ai/dsh";
inline constexpr std::string_view kDesktopPackage = "@deepseek-ai/dsh-desktop";

// The launcher node_modules/.bin/dsh of the newest npx cache entry whose
// manifest names the package with a semantic version; `version` none.
std::optional<Executable> cached_cli(const DiscoveryContext& snapshot);

// "DeepSeek Harness.app" in the user's, then the system's Applications
// folder, with its archive's package version (always set when found).
std::optional<Executable> desktop(const DiscoveryContext& snapshot);

// The "version" of the archive's top-level "package.json" when its "name" is
// `package` and the version is a strict semantic version; none on any
// failure. Reads the 16-byte prefix, the index and the manifest at its
// offset only, each within its bound.
std::optional<std::string> asar_package_version(const std::filesystem::path& archive, std::string_view package);

}  // namespace ortavi_infrastructure::harness
