/*
 * Asks an update service for the download link of one platform and passes the link on only when it
 * has the expected shape. workbuddy_url builds the request and fetches the body;
 * parse_workbuddy_url judges the body without any network access, so it can be used alone. A
 * failure at any step gives the same DOWNLOAD_LINK_FAILED error, whatever the cause.
 */
#include "ortavi_infrastructure/downloads.hpp"

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/url.hpp"
#include "public_fetch.hpp"

namespace ortavi_infrastructure::downloads {

namespace url = ortavi_platform::url;
using ortavi_platform::AppError;
using ortavi_platform::Result;

namespace {

AppError link_failed() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "DOWNLOAD_LINK_FAILED",
                              "无法获取官方下载链接，请稍后重试或前往官网。");
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

PlatformRule rule(WorkbuddyPlatform platform) {
  switch (platform) {
    case WorkbuddyPlatform::mac_arm64:
      return {"workbuddy-darwin-arm64", "darwin-arm64"};
    case WorkbuddyPlatform::mac_x64:
      return {"workbuddy-darwin-x64", "darwin-x64"};
    case WorkbuddyPlatform::win_x64:
      return {"workbuddy-win32-x64-user", "win32-x64-user"};
  }
  return {"", ""};
}

Result<std::string> parse_workbuddy_url(std::string_view body, WorkbuddyPlatform platform,
                                        std::string_view download_host) {
  auto doc = ortavi_platform::json::parse_strict(body);
  if (!doc.ok() || !doc->is_object()) return link_failed();
  auto it = doc->find("url");
  if (it == doc->end() || !it->is_string()) return link_failed();
  auto parsed = url::Url::parse(it->get_ref<const std::string&>());
  if (!parsed.ok()) return link_failed();
  url::Url link = std::move(parsed).value();
  // The link must be plain https on the expected host; a port, credentials, query or fragment each
  // refuse it, so only the path is left to judge.
  if (link.scheme() != "https" || link.hostname() != download_host || link.port() || link.includes_credentials() ||
      link.query() || link.fragment() || link.has_opaque_path())
    return link_failed();
  std::string path = link.pathname();
  std::string prefix = "/workbuddy/saas/" + std::string(rule(platform).segment) + "/WorkBuddy-";
  // rfind with position 0 matches only at the start, so a prefix found deeper in the path does not
  // count.
  if (path.rfind(prefix, 0) != 0) return link_failed();
  if (platform == WorkbuddyPlatform::win_x64) {
    if (!ends_with(path, ".exe")) return link_failed();
  } else if (ends_with(path, ".zip")) {
    // The mac answer may name the zip archive; only the last four characters change, so "x.zip"
    // becomes "x.dmg" in the same folder. The fetched service never confirms this second name.
    path.replace(path.size() - 4, 4, ".dmg");
    link.set_pathname(path);
  } else if (!ends_with(path, ".dmg")) {
    return link_failed();
  }
  return link.href();
}

Result<std::string> workbuddy_url(WorkbuddyPlatform platform, const DownloadOptions& options) {
  auto service = url::Url::parse(options.service);
  if (!service.ok()) return link_failed();
  url::Url target = std::move(service).value();
  // Replaces the path, query and fragment of the configured service; its scheme, host and port
  // stay.
  target.set_pathname("/v2/update");
  target.set_query(url::serialize_form_urlencoded({{"platform", std::string(rule(platform).query)}}));
  target.set_fragment(std::nullopt);

  auto body = public_fetch::body({target.href(), {}, options.limit, options.extra_ca_pem, kBodyCap});
  if (!body) return link_failed();
  return parse_workbuddy_url(*body, platform, options.download_host);
}

}  // namespace ortavi_infrastructure::downloads
