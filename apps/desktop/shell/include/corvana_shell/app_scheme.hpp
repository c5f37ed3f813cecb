// The app scheme "corvana://app/": what the window's one page may load.
//
// Only GET, only the exact paths of the asset table, decoded from Brotli;
// every answer (404 and 405 included) carries the page's security headers.
// GTK-free so the policy is tested without a window.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvana_shell/assets.hpp"
// kContentSecurityPolicy, the page's policy. The bridge is a script message
// handler, no network connection: the page may fetch nothing at all.
#include "corvana_shell/content_security_policy.hpp"

namespace corvana_shell {

inline constexpr std::string_view kScheme = "corvana";
inline constexpr std::string_view kOrigin = "corvana://app";
inline constexpr std::string_view kStartUrl = "corvana://app/index.html";

struct SchemeAnswer {
  int status = 404;
  std::string reason;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// True for "corvana://app/..." (the page's own origin).
bool is_app_uri(std::string_view uri);

// The answer to one request of the page.
SchemeAnswer answer(std::string_view method, std::string_view uri, std::span<const Asset> table = assets());

}  // namespace corvana_shell
