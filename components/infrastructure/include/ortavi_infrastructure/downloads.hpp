// The platforms of WorkBuddy's installer link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ortavi_domain/fields.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::downloads {

// "win-x64" stays a valid choice although the application runs on macOS only.
enum class WorkbuddyPlatform : std::uint8_t { mac_arm64, mac_x64, win_x64 };
inline constexpr std::array<std::string_view, 3> kWorkbuddyPlatformStrings = {"mac-arm64", "mac-x64", "win-x64"};
constexpr std::span<const std::string_view> enum_strings(WorkbuddyPlatform) { return kWorkbuddyPlatformStrings; }

// What a platform asks and requires of the update service's answer.
struct PlatformRule {
  std::string_view query;    // value of the "platform" query pair
  std::string_view segment;  // path segment after "/workbuddy/saas/"
};
PlatformRule rule(WorkbuddyPlatform platform);

// Built-in addresses; hosts are ours to choose.
inline constexpr std::string_view kUpdateService = "https://www.codebuddy.cn";
inline constexpr std::string_view kDownloadHost = "download.codebuddy.cn";
inline constexpr std::size_t kBodyCap = 65536;  // a longer answer fails

struct DownloadOptions {
  std::string service{kUpdateService};       // scheme and host of the update service
  std::string download_host{kDownloadHost};  // the host an installer link must name
  std::chrono::milliseconds limit{15000};
  std::string extra_ca_pem{};  // tests: the loopback server's CA
};

// One GET of service + "/v2/update?platform=..." and the checks of
// parse_workbuddy_url. Every failure: "DOWNLOAD_LINK_FAILED".
ortavi_platform::Result<std::string> workbuddy_url(WorkbuddyPlatform platform, const DownloadOptions& options = {});

// The answer's "url" when it is https on `download_host` without port, user,
// password, query or fragment, under "/workbuddy/saas/<segment>/WorkBuddy-",
// ending in ".dmg" (a ".zip" becomes ".dmg") on macOS or ".exe" on Windows.
ortavi_platform::Result<std::string> parse_workbuddy_url(std::string_view body, WorkbuddyPlatform platform,
                                                         std::string_view download_host = kDownloadHost);

}  // namespace ortavi_infrastructure::downloads
