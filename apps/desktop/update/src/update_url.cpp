/*
 * Decides which URLs the updater may use and builds the plain-http manifest address, which shares
 * its path prefix with that check.
 */
#include "ortavi_desktop/update_url.hpp"

#include "ortavi_platform/url.hpp"

namespace ortavi_desktop::self_updater {

bool allowed_update_url(const ortavi_platform::url::Url& u, std::string_view update_host, std::uint16_t update_port) {
  if (!u.has_host() || !u.username().empty() || !u.password().empty() || u.query() || u.fragment()) return false;
  if (u.scheme() == "https") return true;
  if (u.scheme() != "http") return false;
  if (u.hostname() != update_host) return false;
  // Host and port matter only for plain http; a URL without a port compares as 80, http's default.
  if (u.port_or_default().value_or(0) != update_port) return false;
  return u.pathname().starts_with(kPlainHttpPrefix);
}

std::string plain_http_manifest(std::string_view update_host, std::uint16_t update_port) {
  return "http://" + std::string(update_host) + ":" + std::to_string(update_port) + std::string(kPlainHttpPrefix) +
         "latest.json";
}

}  // namespace ortavi_desktop::self_updater
