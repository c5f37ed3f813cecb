// The settings store: one SQLite connection to "metadata.sqlite3" (WAL),
// the tables `schema_migrations` and `app_settings`, the one settings row
// and its partial update under an optimistic revision check.
//
// The row's `data` holds the settings as compact JSON in the form they take
// on the command channel; the `revision` column always equals the revision
// inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_platform/result.hpp"
#include "ortavi_platform/sqlite.hpp"

namespace ortavi_infrastructure::metadata {

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

struct Settings {
  std::uint64_t revision = 0;
  bool scanOnStartup = true;
  bool rememberPage = true;
  std::string lastRoute = "/home";
  std::string locale = "en";
  std::string inferenceBaseUrl;  // the relay origin when default-constructed
  std::string defaultModel = "gpt-6-astra";

  Settings();
  bool operator==(const Settings&) const = default;
};

// An absent member leaves that setting unchanged.
struct SettingsPatch {
  std::optional<bool> scanOnStartup;
  std::optional<bool> rememberPage;
  std::optional<std::string> lastRoute;
  std::optional<std::string> locale;
  std::optional<std::string> inferenceBaseUrl;
  std::optional<std::string> defaultModel;
};

// The stored JSON text: the seven keys in declaration order, compact.
std::string settings_json(const Settings& s);
// Reads stored text: missing keys take defaults; an unknown or repeated
// key, a wrong type or text that is not JSON fails (METADATA_UNAVAILABLE).
Result<Settings> parse_settings(std::string_view text);

// The pure validation of a patch against settings whose revision matched
// (steps 3 to 9 of an update): the merged settings, or INPUT_INVALID.
Result<Settings> apply_patch(const Settings& current, const SettingsPatch& patch);

class MetadataRepository {
 public:
  static Result<MetadataRepository> open(const std::filesystem::path& path);

  Result<Settings> get_settings();
  Result<Settings> update_settings(std::uint64_t expected_revision, const SettingsPatch& patch);

  ortavi_platform::sqlite::Database& database() { return db_; }

 private:
  explicit MetadataRepository(ortavi_platform::sqlite::Database db) : db_(std::move(db)) {}
  ortavi_platform::sqlite::Database db_;
};

}  // namespace ortavi_infrastructure::metadata
