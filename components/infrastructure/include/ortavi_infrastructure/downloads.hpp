// The platforms of WorkBuddy's installer link.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ortavi_domain/fields.hpp"

namespace ortavi_infrastructure::downloads {

// "win-x64" stays a valid choice although the application runs on macOS only.
enum class WorkbuddyPlatform : std::uint8_t { mac_arm64, mac_x64, win_x64 };
inline constexpr std::array<std::string_view, 3> kWorkbuddyPlatformStrings = {
    "mac-arm64", "mac-x64", "win-x64"};
constexpr std::span<const std::string_view> enum_strings(WorkbuddyPlatform) {
  return kWorkbuddyPlatformStrings;
}

}  // namespace ortavi_infrastructure::downloads
