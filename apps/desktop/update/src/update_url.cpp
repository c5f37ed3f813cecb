#include "ortavi_desktop/update_url.hpp"

#include "ortavi_platform/url.hpp"

namespace ortavi_desktop::self_updater {

bool allowed_update_url(const ortavi_platform::url::Url& u, std::string_view update_host) {
  if (!u.has_host() || !u.username().empty() || !u.password().empty() || u.query() || u.fragment()) return false;
  if (u.scheme() == "https") return true;
  if (u.scheme() != "http") return false;
  if (u.hostname() != update_host) return false;
  if (u.port_or_default().value_or(0) != kPlainHttpPort) return false;
  return u.pathname().starts_with(kPlainHttpPrefix);
}

}  // namespace ortavi_desktop::self_updater
