// The application's settings as they cross the command channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_domain/lib.hpp"

namespace ortavi_infrastructure::metadata {

using ortavi_domain::SelfOf;

struct Settings {
  std::uint64_t revision = 0;
  bool scan_on_startup = false;
  bool remember_page = false;
  std::string last_route;
  std::string locale;  // "en" or "zh-CN"
  std::string inference_base_url;
  std::string default_model;
};
template <SelfOf<Settings> S, class F>
void fields(S& s, F&& f) {
  f("revision", s.revision);
  f("scanOnStartup", s.scan_on_startup);
  f("rememberPage", s.remember_page);
  f("lastRoute", s.last_route);
  f("locale", s.locale);
  f("inferenceBaseUrl", s.inference_base_url);
  f("defaultModel", s.default_model);
}

// The `patch` of `settings_update`: a key with no value keeps the stored
// setting. An empty patch reads and changes nothing.
struct SettingsPatch {
  static constexpr std::string_view kName = "SettingsPatch";
  std::optional<bool> scan_on_startup;
  std::optional<bool> remember_page;
  std::optional<std::string> last_route;
  std::optional<std::string> locale;
  std::optional<std::string> inference_base_url;
  std::optional<std::string> default_model;
};
template <SelfOf<SettingsPatch> S, class F>
void fields(S& s, F&& f) {
  f("scanOnStartup", s.scan_on_startup);
  f("rememberPage", s.remember_page);
  f("lastRoute", s.last_route);
  f("locale", s.locale);
  f("inferenceBaseUrl", s.inference_base_url);
  f("defaultModel", s.default_model);
}

}  // namespace ortavi_infrastructure::metadata
