// The update URL rule, of the update check and of the self-updater alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ortavi_platform::url {
class Url;
}

namespace ortavi_desktop::self_updater {

// Port and path prefix that plain http must use, to `update_host` only.
// Builds use this port; only tests pass another (their loopback server's).
inline constexpr std::uint16_t kPlainHttpPort = 18009;
inline constexpr std::string_view kPlainHttpPrefix = "/ortavi/";

// A host, no user name, password, query or fragment; https, or plain http
// to `update_host` on `update_port` (18009) under "/ortavi/".
bool allowed_update_url(const ortavi_platform::url::Url& url, std::string_view update_host,
                        std::uint16_t update_port = kPlainHttpPort);

// "http://<host>:<port>/ortavi/latest.json": the manifest on the update server.
std::string plain_http_manifest(std::string_view update_host, std::uint16_t update_port = kPlainHttpPort);

}  // namespace ortavi_desktop::self_updater
