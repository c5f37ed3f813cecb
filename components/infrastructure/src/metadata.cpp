/*
 * Keeps the application settings as one JSON document in a single SQLite row, next to a revision
 * number that guards against lost updates. Opening the repository first restricts the file modes,
 * then creates the tables and the default row, then runs the one-time locale migration. Reads
 * parse the stored JSON strictly; updates read it, check the patch, raise the revision and write
 * only if the stored revision is still the one the caller saw.
 */
#include "ortavi_infrastructure/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_domain/encode.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_infrastructure::metadata {

namespace json = ortavi_platform::json;
namespace sqlite = ortavi_platform::sqlite;
namespace unicode = ortavi_platform::unicode;

namespace {

AppError unavailable() {
  return AppError::make("METADATA_UNAVAILABLE", "无法读写应用设置，请检查应用数据目录权限。", true);
}

AppError conflict() { return AppError::make("REVISION_CONFLICT", "设置已变化，请重新读取后再试。", true); }

AppError invalid(const char* message) { return AppError::make("INPUT_INVALID", message, false); }

constexpr const char* kBadAddress = "请输入有效的 HTTPS 调用地址。";
constexpr const char* kForbiddenAddress = "调用地址必须为 HTTPS，且不能包含用户名、密码、查询参数或片段。";
constexpr const char* kBadModel = "模型名称须为 1–200 字符，不能包含空白或控制字符。";
constexpr const char* kBadLocale = "请选择英语或简体中文。";
constexpr const char* kBadRoute = "页面地址无效。";

constexpr const char* kRoutes[] = {"/home",
                                   "/settings",
                                   "/agents/codex",
                                   "/agents/claude-code",
                                   "/agents/opencode",
                                   "/agents/deepseek-harness",
                                   "/agents/workbuddy",
                                   "/agents/claude-desktop"};

// Returns the trimmed input itself, not the parser's normalised form; the parsed URL serves only
// for the checks. Trailing slashes go last, so a path of "/v1//" is stored as "/v1" and a path can
// be appended without doubling the slash.
Result<std::string> check_base_url(std::string_view input) {
  if (!unicode::is_valid_utf8(input)) return invalid(kBadAddress);
  std::string trimmed(unicode::trim(input));
  auto parsed = ortavi_platform::url::Url::parse(trimmed);
  if (!parsed.ok()) return invalid(kBadAddress);
  const auto& u = *parsed;
  if (trimmed.size() > 2048 || u.scheme() != "https" || !u.has_host() || !u.username().empty() ||
      !u.password().empty() || u.query().has_value() || u.fragment().has_value()) {
    return invalid(kForbiddenAddress);
  }
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

Result<std::string> check_model(std::string_view input) {
  if (!unicode::is_valid_utf8(input)) return invalid(kBadModel);
  std::string trimmed(unicode::trim(input));
  // The limit counts UTF-8 bytes after trimming, so surrounding spaces are forgiven while inner
  // white space is refused.
  if (trimmed.empty() || trimmed.size() > 200 || unicode::has_control_or_white_space(trimmed)) {
    return invalid(kBadModel);
  }
  return trimmed;
}

}  // namespace

// The values are positional and must follow the field order of Settings. They also fill in for
// keys that a stored document lacks, so changing one affects existing users too.
Settings default_settings() { return Settings{0, true, true, "/home", "en", ORTAVI_RELAY_ORIGIN, "gpt-6-astra"}; }

std::string settings_json(const Settings& s) { return ortavi_domain::encode::to_text(s); }

// Starts from the defaults and overwrites what the document names, so a missing key is no error.
// Only JSON types are checked here; the content rules for addresses, models, locales and routes
// are applied when a patch comes in.
Result<Settings> parse_settings(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return unavailable();
  Settings s = default_settings();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& k = it.key();
    const json::Value& v = it.value();
    auto text_of = [&](std::string* out) {
      if (!v.is_string()) return false;
      *out = v.get<std::string>();
      return true;
    };
    auto bool_of = [&](bool* out) {
      if (!v.is_boolean()) return false;
      *out = v.get<bool>();
      return true;
    };
    bool ok;
    if (k == "revision") {
      // A negative or fractional revision is not an unsigned number and fails the whole parse.
      ok = v.is_number_unsigned();
      if (ok) s.revision = v.get<std::uint64_t>();
    } else if (k == "scanOnStartup") {
      ok = bool_of(&s.scan_on_startup);
    } else if (k == "rememberPage") {
      ok = bool_of(&s.remember_page);
    } else if (k == "lastRoute") {
      ok = text_of(&s.last_route);
    } else if (k == "locale") {
      ok = text_of(&s.locale);
    } else if (k == "inferenceBaseUrl") {
      ok = text_of(&s.inference_base_url);
    } else if (k == "defaultModel") {
      ok = text_of(&s.default_model);
    } else {
      // An unknown key refuses the whole document, so a new setting needs its branch here before
      // anything writes it.
      ok = false;
    }
    if (!ok) return unavailable();
  }
  return s;
}

// Works on a copy and stops at the first field that fails, so a refused patch changes nothing. The
// revision is left as it was; update_settings raises it.
Result<Settings> apply_patch(const Settings& current, const SettingsPatch& patch) {
  Settings next = current;
  if (patch.scan_on_startup) next.scan_on_startup = *patch.scan_on_startup;
  if (patch.inference_base_url) {
    ORTAVI_ASSIGN(next.inference_base_url, check_base_url(*patch.inference_base_url));
  }
  if (patch.default_model) {
    ORTAVI_ASSIGN(next.default_model, check_model(*patch.default_model));
  }
  if (patch.remember_page) next.remember_page = *patch.remember_page;
  if (patch.locale) {
    if (*patch.locale != "zh-CN" && *patch.locale != "en") return invalid(kBadLocale);
    next.locale = *patch.locale;
  }
  if (patch.last_route) {
    bool known = false;
    for (const char* r : kRoutes) known = known || *patch.last_route == r;
    if (!known) return invalid(kBadRoute);
    next.last_route = *patch.last_route;
  }
  // Must come after the route is set: a patch with remember_page false and last_route "/settings"
  // ends with "/home". The route is still checked in that case.
  if (!next.remember_page) next.last_route = "/home";
  return next;
}

// The database and its -wal and -shm files are the user's alone: created
// 0600 (SQLite gives its side files the database's mode), and files made
// by earlier versions with wider modes are narrowed.
static ortavi_platform::Status owner_only_files(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL, and a different, shorter path would be created and have
  // its mode changed.
  if (path.native().find('\0') != std::string::npos) return unavailable();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unavailable();
  // The mode given to open applies only to a file it creates; this also narrows one that was
  // already there.
  int rc = ::fchmod(fd, 0600);
  ::close(fd);
  if (rc != 0) return unavailable();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = path.string() + suffix;
    struct stat st;
    // A side file that does not exist is normal and skipped; only a regular file with another mode
    // is changed.
    if (::stat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
      if (::chmod(side.c_str(), 0600) != 0) return unavailable();
    }
  }
  return {};
}

Result<MetadataRepository> MetadataRepository::open(const std::filesystem::path& path) {
  ORTAVI_TRY(owner_only_files(path));
  auto db =
      sqlite::Database::open(path.string(), sqlite::kReadWrite | sqlite::kCreate | sqlite::kUri | sqlite::kNoMutex);
  if (!db.ok()) return unavailable();
  if (!db->busy_timeout(5000).ok()) return unavailable();

  // Migration 1.
  if (!db->exec("PRAGMA journal_mode=WAL; "
                "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY); "
                "INSERT OR IGNORE INTO schema_migrations VALUES(1); "
                "CREATE TABLE IF NOT EXISTS app_settings(id INTEGER PRIMARY KEY CHECK(id=1), "
                "revision INTEGER NOT NULL, data TEXT NOT NULL);")
           .ok()) {
    return unavailable();
  }
  // The CHECK on id allows one row only, so this insert takes effect on a new database and leaves
  // saved settings alone afterwards.
  if (!db->run("INSERT OR IGNORE INTO app_settings(id,revision,data) VALUES(1,0,?1)",
               {settings_json(default_settings())})
           .ok()) {
    return unavailable();
  }

  // Migration 2: the locale goes back to English once.
  {
    // An immediate transaction takes SQLite's write lock before the version is looked up, so two
    // processes opening together cannot both find the migration undone.
    auto tx = db->begin_immediate();
    if (!tx.ok()) return unavailable();
    auto done = db->query_row("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version=2)");
    if (!done.ok() || !*done) return unavailable();
    if ((*done)->integer(0).value_or(0) == 0) {
      auto row = db->query_row("SELECT data FROM app_settings WHERE id=1");
      if (!row.ok() || !*row) return unavailable();
      auto text = (*row)->text(0);
      if (!text) return unavailable();
      auto settings = parse_settings(*text);
      if (!settings.ok()) return unavailable();
      if (settings->locale == "zh-CN") {
        if (settings->revision == std::numeric_limits<std::uint64_t>::max()) return unavailable();
        settings->locale = "en";
        // The stored content changes, so the revision must too: a caller still holding the old
        // number then gets a conflict instead of overwriting.
        settings->revision += 1;
        if (!db->run("UPDATE app_settings SET revision=?1,data=?2 WHERE id=1",
                     {static_cast<std::int64_t>(settings->revision), settings_json(*settings)})
                 .ok()) {
          return unavailable();
        }
      }
      // Recorded even when the locale needed no change; otherwise a later choice of zh-CN would be
      // undone at the next open.
      if (!db->run("INSERT INTO schema_migrations VALUES(2)").ok()) return unavailable();
    }
    if (!tx->commit().ok()) return unavailable();
  }
  return MetadataRepository(std::move(db).value());
}

Result<Settings> MetadataRepository::get_settings() {
  auto row = db_.query_row("SELECT data FROM app_settings WHERE id=1");
  if (!row.ok() || !*row) return unavailable();
  auto text = (*row)->text(0);
  if (!text) return unavailable();
  // The revision handed out comes from the JSON text, not from the revision column, so each write
  // must set both alike.
  return parse_settings(*text);
}

// A stale revision is reported before the patch is checked. With 7 stored and 7 expected, the row
// is written as 8 only where it still holds 7.
Result<Settings> MetadataRepository::update_settings(std::uint64_t expected_revision, const SettingsPatch& patch) {
  ORTAVI_ASSIGN(Settings current, get_settings());
  if (current.revision != expected_revision) return conflict();
  ORTAVI_ASSIGN(Settings next, apply_patch(current, patch));
  // Adding one to the maximum would wrap to 0 and make old revision numbers valid again.
  if (next.revision == std::numeric_limits<std::uint64_t>::max()) return unavailable();
  next.revision += 1;
  // SQLite integers are signed: revisions past 2^63-1 are stored as their
  // two's-complement bit pattern and compared the same way.
  auto as_column = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  if (!db_.run("UPDATE app_settings SET revision=?1,data=?2 WHERE id=1 AND revision=?3",
               {as_column(next.revision), settings_json(next), as_column(expected_revision)})
           .ok()) {
    return unavailable();
  }
  // Another writer may have changed the row since get_settings read it; the WHERE clause then
  // matches nothing, and zero changed rows means a conflict.
  if (db_.changes() != 1) return conflict();
  return next;
}

}  // namespace ortavi_infrastructure::metadata
