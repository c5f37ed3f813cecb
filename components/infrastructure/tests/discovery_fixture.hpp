// A fixture machine for the lookups: a home directory, PATH directories and
// the system folders, all inside one temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_infrastructure::testing {

namespace fs = std::filesystem;

struct FixtureMachine {
  ortavi_platform_testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path system_apps = dir / "Applications";
  fs::path system_entries = dir / "usr/share/applications";
  std::vector<fs::path> system_bins = {dir / "opt/homebrew/bin", dir / "usr/local/bin", dir / "usr/bin"};

  FixtureMachine() {
    fs::create_directories(home);
    fs::create_directories(system_apps);
    for (auto& b : system_bins) fs::create_directories(b);
  }

  DiscoveryContext context(std::vector<fs::path> path_dirs = {}, DiscoveryContext::Variables vars = {},
                           bool with_home = true, std::string os = "macos", std::string arch = "aarch64") const {
    SystemLayout layout;
    layout.bin_dirs = system_bins;
    layout.applications = system_apps;
    layout.desktop_entries = {system_entries};
    return DiscoveryContext(with_home ? std::optional<fs::path>(home) : std::nullopt, std::move(vars),
                            std::move(path_dirs), std::move(os), std::move(arch), layout);
  }
};

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An Electron archive: the 16-byte prefix, the index, padding up to H + 8,
// then `data`. `header` and `index_len` override the computed fields.
inline std::string make_asar(const std::string& index, const std::string& data,
                             std::optional<std::uint32_t> header = std::nullopt,
                             std::optional<std::uint32_t> index_len = std::nullopt) {
  std::uint32_t len = index_len.value_or(static_cast<std::uint32_t>(index.size()));
  std::uint32_t h = header.value_or(static_cast<std::uint32_t>((index.size() + 8 + 3) / 4 * 4));
  std::string out;
  put_u32(out, 4);
  put_u32(out, h);
  put_u32(out, h - 4);
  put_u32(out, len);
  out += index;
  if (out.size() < static_cast<std::size_t>(h) + 8) out.resize(static_cast<std::size_t>(h) + 8, '\0');
  out += data;
  return out;
}

// An archive whose only file is a "package.json" of `name` and `version`.
inline std::string package_asar(const std::string& name, const std::string& version) {
  std::string manifest = "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"}";
  std::string index =
      "{\"files\":{\"package.json\":{\"size\":" + std::to_string(manifest.size()) + ",\"offset\":\"0\"}}}";
  return make_asar(index, manifest);
}

}  // namespace ortavi_infrastructure::testing
