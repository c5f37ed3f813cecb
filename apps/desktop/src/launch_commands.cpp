// Agent launch, official pages, web links and the WorkBuddy installer link.
#include "ortavi_desktop/launch_commands.hpp"

#include "ortavi_desktop/profile_commands.hpp"
#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/downloads.hpp"
#include "ortavi_infrastructure/launch.hpp"
#include "ortavi_platform/url.hpp"
#include "task.hpp"

namespace ortavi_desktop {

namespace launch = ortavi_infrastructure::launch;
namespace downloads = ortavi_infrastructure::downloads;
using ortavi_domain::Code;

namespace {
AppError browser_failed() { return AppError::make("OPEN_BROWSER_FAILED", "无法打开浏览器，请稍后重试。", true); }
}  // namespace

void agent_launch(App::Task& t) {
  respond<launch_commands::LaunchRequest>(t, [&](launch_commands::LaunchRequest& p) -> Result<launch::LaunchReport> {
    // Off macOS and Linux, and on Linux without a terminal or gio/gtk-launch,
    // launch answers AGENT_LAUNCH_UNSUPPORTED before starting anything.
    auto snapshot = t.app.env().environment.snapshot();
    // The environment is read afresh for this launch, so it does not depend on the snapshot taken
    // at start.
    return launch::launch(snapshot, p.agent_id, t.app.env().launchers);
  });
}

// The caller sends only a destination name, and the address comes from the configured pages. An
// unknown name is refused before the opener runs.
void official_link_open(App::Task& t) {
  respond<profile_commands::ExternalLink>(t, [&](profile_commands::ExternalLink& p) -> Result<Nothing> {
    const auto& pages = t.app.env().official_pages;
    auto it = pages.find(p.destination);
    if (it == pages.end()) return AppError::make("INPUT_INVALID", "未知的官方链接。", false);
    if (!t.app.opener().open_url(it->second).ok()) return browser_failed();
    return Nothing{};
  });
}

void web_link_open(App::Task& t) {
  respond<launch_commands::WebLink>(t, [&](launch_commands::WebLink& p) -> Result<Nothing> {
    auto url = ortavi_platform::url::Url::parse(p.url);
    if (!url.ok() || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host() ||
        !url->username().empty() || !url->password().empty()) {
      return AppError::make("INPUT_INVALID", "只支持 HTTP 或 HTTPS 网页链接。", false);
    }
    // Opens the parsed URL written out again rather than the text received, so what was checked is
    // what the browser gets.
    if (!t.app.opener().open_url(url->href()).ok()) return browser_failed();
    return Nothing{};
  });
}

// The lookup runs on the worker pool and this task waits for it. Platform and options are copied
// into the job, so it does not depend on the request object.
void workbuddy_download_url(App::Task& t) {
  respond<launch_commands::DownloadRequest>(t, [&](launch_commands::DownloadRequest& p) -> Result<std::string> {
    downloads::DownloadOptions options;
    options.service = t.app.env().workbuddy_service;
    options.download_host = t.app.env().workbuddy_download_host;
    options.extra_ca_pem = t.app.env().extra_ca_pem;
    auto link = t.app.pool()
                    .submit([platform = p.platform, options] { return downloads::workbuddy_url(platform, options); })
                    .wait();
    // Only the general local_core_unavailable error is replaced with a message about the download
    // link. Other errors, and the link itself, pass through unchanged.
    if (!link.ok() && is(link.error(), Code::local_core_unavailable)) {
      return AppError::make("DOWNLOAD_LINK_FAILED", "无法获取官方下载链接，请稍后重试或前往官网。", true);
    }
    return link;
  });
}

}  // namespace ortavi_desktop
