// The application's settings: the record as it crosses the command channel,
// and the settings store, one SQLite connection to "metadata.sqlite3" (WAL)
// with the tables `schema_migrations` and `app_settings`, the one settings
// row and its partial update under an optimistic revision check.
//
// The row's `data` holds the settings as compact JSON in their command
// channel form; the `revision` column always equals the revision inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/sqlite.hpp"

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

// --- the settings store ------------------------------------------------------

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

// The settings a fresh store holds: revision 0, scanning on start-up and
// remembering the page on, "/home", "en", the relay origin, "gpt-6-astra".
Settings default_settings();

// The stored JSON text (the command channel's compact form).
std::string settings_json(const Settings& s);
// Reads stored text: missing keys take their defaults; an unknown or
// repeated key, a wrong type or text that is not JSON fails
// (METADATA_UNAVAILABLE).
Result<Settings> parse_settings(std::string_view text);

// Checks and merges a patch into settings whose revision matched: the merged
// settings (revision unchanged), or INPUT_INVALID with the value's message.
Result<Settings> apply_patch(const Settings& current, const SettingsPatch& patch);

class MetadataRepository {
 public:
  // Opens (creating it when missing) and migrates; METADATA_UNAVAILABLE.
  static Result<MetadataRepository> open(const std::filesystem::path& path);

  Result<Settings> get_settings();
  // REVISION_CONFLICT, INPUT_INVALID or METADATA_UNAVAILABLE; the stored
  // settings with their new revision on success.
  Result<Settings> update_settings(std::uint64_t expected_revision, const SettingsPatch& patch);

  ortavi_platform::sqlite::Database& database() { return db_; }

 private:
  explicit MetadataRepository(ortavi_platform::sqlite::Database db) : db_(std::move(db)) {}
  ortavi_platform::sqlite::Database db_;
};

}  // namespace ortavi_infrastructure::metadata
