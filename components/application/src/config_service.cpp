/*
 * Registering ties the pieces together: a path gets a format from its name, is authorized, read
 * and parsed, and ends up as an entry in `sources_` plus the summary handed to the caller. A scan
 * does this for the files picked by hand and then for the agent's candidates, and afterwards
 * adjusts the collected summaries against one another. `source_path`, `preview` and `document`
 * start from an id instead, so they work only once a scan or a choice has registered the file.
 * Each of them goes back to the disk and compares what it finds with the entry or with the
 * caller's hash, since no file text is kept between calls.
 */
#include "ortavi_application/config_service.hpp"

#include <algorithm>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/documents.hpp"
#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/launch.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_application {
namespace {

namespace fs = std::filesystem;
using ortavi_domain::Code;
using ortavi_domain::ConfigStatus;
using ortavi_platform::AppError;
using ortavi_platform::json::Value;

// Compared with the parsed summary in `scan_agent`, not shown from here. It has to equal the
// reader's text byte for byte, or the lookup of a neighbouring auth.json is skipped.
constexpr std::string_view kNativeAuth = "Codex 原生认证";
constexpr std::string_view kNoAuthBeside = "未发现同目录 auth.json；可能使用系统凭据库或尚未登录";
constexpr std::string_view kBomWarning = "源文件包含 UTF-8 BOM；已按原始字节计算哈希，未改写源文件。";
constexpr std::string_view kCrlfWarning = "源文件使用 CRLF；已保留原始换行。";
constexpr std::string_view kSeveralWarning = "发现同类文件的多个来源；显示顺序不代表 CLI 合并优先级。";

AppError source_not_found() {
  return AppError::make("SOURCE_NOT_FOUND", "未授权或已失效的配置来源，请重新检测。", false);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The format a file of `agent` is read in, from its name.
Result<std::string> format_for(AgentId agent, const fs::path& path) {
  std::string ext = path.extension().string();
  // `extension()` keeps the dot: "Config.TOML" gives ".TOML", then "toml". A name without an
  // extension stays empty and matches no agent.
  if (!ext.empty()) ext = ascii_lower(ext.substr(1));
  bool ok = false;
  switch (agent) {
    case AgentId::codex:
      // The file name is compared with its case, unlike the extension: "auth.JSON" passes the
      // first half and fails the second. Any other JSON file is refused for Codex.
      ok = ext == "toml" || (ext == "json" && path.filename() == "auth.json");
      break;
    case AgentId::opencode:
      ok = ext == "json" || ext == "jsonc";
      break;
    case AgentId::deepseek_harness:
      ok = ext == "yaml" || ext == "yml";
      break;
    case AgentId::claude_code:
    case AgentId::workbuddy:
    case AgentId::claude_desktop:
      ok = ext == "json";
      break;
  }
  if (!ok) return format_unsupported(agent);
  return ext;
}

// Names the login method without copying any credential. A recognised `auth_mode` wins over
// everything else, so a file with mode "chatgpt" and a key string is reported as a ChatGPT login.
// An unknown or missing mode falls through to the key, then to the tokens. A null key is not a
// string and falls through as well.
std::string auth_credential_source(const Value& doc) {
  auto member = [&](const char* name) -> const Value* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  const Value* mode = member("auth_mode");
  if (mode && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "apikey" || m == "api_key") return "API Key 登录（auth.json）";
    if (m == "chatgpt") return "ChatGPT 登录（auth.json）";
  }
  const Value* key = member("OPENAI_API_KEY");
  if (key && key->is_string()) return "API Key（auth.json）";
  const Value* tokens = member("tokens");
  if (tokens && tokens->is_object()) return "登录令牌（auth.json，未声明 auth_mode）";
  return "认证文件中未识别登录模式";
}

// A file read in its own format: Codex's auth.json as JSON with a summary of
// its own, every other file through the agent's reader.
Result<ortavi_adapters::ParsedConfig> read_source(AgentId agent, std::string_view text, const std::string& format) {
  // For Codex, `format_for` lets "json" through for auth.json alone, so the format is enough to
  // tell it from the TOML configuration.
  if (agent != AgentId::codex || format != "json") return ortavi_adapters::parse(agent, text, format);
  ORTAVI_ASSIGN(auto doc, ortavi_adapters::documents::parse_data(text, format));
  ortavi_adapters::ParsedConfig out;
  out.schema_family = "codex_auth";
  out.summary.provider = "openai";
  out.summary.credential_source = auth_credential_source(doc);
  // The preview is made from the family and the summary, not from `doc`, so the key and token
  // values do not reach it.
  ORTAVI_ASSIGN(out.preview, ortavi_adapters::summary_preview(out.schema_family, out.summary));
  return out;
}

}  // namespace

AppError format_unsupported(AgentId agent) {
  if (agent == AgentId::deepseek_harness) {
    return AppError::make("FORMAT_UNSUPPORTED", "请选择与该 Agent 匹配的 TOML、JSON、JSONC 或 YAML 配置文件。", false);
  }
  return AppError::make("FORMAT_UNSUPPORTED", "请选择与该 Agent 匹配的 TOML、JSON 或 JSONC 配置文件。", false);
}

// `clock` is kept as a plain pointer and not owned; it must outlive the service.
ConfigService::ConfigService(DiscoveryContext context, const ortavi_platform::time::Clock* clock)
    : context_(std::move(context)), clock_(clock ? clock : &ortavi_platform::time::system_clock()) {}

// Entries are not erased, so the pointer stays valid, but registering the same file again
// overwrites what it points at.
const RegisteredSource* ConfigService::find(std::string_view source_id) const {
  auto it = sources_.find(source_id);
  return it == sources_.end() ? nullptr : &it->second;
}

// Empty when the file is not registered for this agent. The agent is part of the match, so one
// file used by two agents has two ids.
std::string ConfigService::id_for(AgentId agent, const fs::path& canonical) const {
  for (const auto& [id, source] : sources_) {
    if (source.agent == agent && source.document.path == canonical) return id;
  }
  return {};
}

Result<ConfigSource> ConfigService::register_source(AgentId agent, const fs::path& path, std::string_view scope,
                                                    bool manual) {
  // A path already registered keeps its format instead of being judged by name again. If the user
  // picks a link "settings.json" that leads to a file "settings-main", the entry holds the
  // canonical path; the next scan passes that path, whose name alone would be refused.
  std::string format;
  for (const auto& [id, source] : sources_) {
    if (source.agent == agent && source.document.path == path) format = source.format;
  }
  if (format.empty()) {
    ORTAVI_ASSIGN(format, format_for(agent, path));
  }
  ORTAVI_ASSIGN(auto document, ortavi_infrastructure::authorize_agent_document(path));
  // A remembered manual path was canonical when it was stored. If it now resolves elsewhere, for
  // instance because a link took its place, the user's choice does not carry over to the new
  // target.
  if (manual && document.path != path) {
    return AppError::make("FILE_CHANGED_DURING_READ", "已授权路径的目标发生变化，请重新选择配置文件。", true);
  }
  // Reading and parsing come before the registry is touched, so a failure in either leaves an
  // earlier entry as it was.
  ORTAVI_ASSIGN(auto read, ortavi_infrastructure::read_authorized(document, ortavi_platform::files::system(), *clock_));

  ConfigSource out;
  {
    auto parsed = read_source(agent, read.text, format);
    if (!parsed.ok()) {
      return ortavi_adapters::documents::naming_file(parsed.error(), ortavi_infrastructure::path_text(document.path));
    }
    out.schema_family = std::move(parsed->schema_family);
    out.summary = std::move(parsed->summary);
    out.warnings = std::move(parsed->warnings);
  }
  if (read.had_bom) out.warnings.emplace_back(kBomWarning);
  if (read.has_crlf) out.warnings.emplace_back(kCrlfWarning);

  std::string id = id_for(agent, document.path);
  if (id.empty()) id = ortavi_platform::uuid::v4_string();
  std::string kept_scope(scope);
  // "manual" sticks: when a picked file is also a candidate, the later pass with "user" does not
  // downgrade it.
  if (const RegisteredSource* before = find(id); before && before->scope == "manual") kept_scope = "manual";

  out.source_id = id;
  out.path = ortavi_infrastructure::path_text(document.path);
  out.scope = kept_scope;
  out.content_hash = std::move(read.content_hash);
  out.read_at = std::move(read.read_at);
  out.format = format;
  // Replaces the whole entry, including the device and inode that `source_path` compares. This
  // comes last because `document` and `format` are moved from here, after `out` has taken its
  // copies.
  sources_[id] =
      RegisteredSource{std::move(document), agent, std::move(format), std::move(kept_scope), out.schema_family};
  return out;
}

AgentSnapshot ConfigService::scan_agent(AgentId agent) {
  // Manual paths go first, so a file that is in both lists is shown at its manual position and the
  // candidate is dropped as a duplicate.
  std::vector<std::pair<fs::path, bool>> paths;  // path, manual
  for (const auto& [a, p] : manual_) {
    if (a == agent) paths.emplace_back(p, true);
  }
  for (auto& p : context_.candidates(agent)) paths.emplace_back(std::move(p), false);

  AgentSnapshot snap;
  snap.agent_id = agent;
  snap.name = std::string(ortavi_domain::display_name(agent));
  for (const auto& [path, manual] : paths) {
    auto source = register_source(agent, path, manual ? "manual" : "user", manual);
    if (!source.ok()) {
      // A missing file is normal for a candidate and is passed over. Of the other failures the
      // first is kept, and the remaining paths are still tried.
      if (!is(source.error(), Code::file_not_found) && !snap.error) snap.error = source.error();
      continue;
    }
    // Ids follow canonical paths, so two candidates leading to the same file share an id and give
    // one source.
    bool seen = std::any_of(snap.sources.begin(), snap.sources.end(),
                            [&](const ConfigSource& s) { return s.source_id == source->source_id; });
    if (!seen) snap.sources.push_back(std::move(source).value());
  }

  // Runs after the loop because auth.json may be listed after the TOML file that needs it. The
  // TOML summary takes over the login method of an auth.json in the same directory, or says that
  // none was found there.
  if (agent == AgentId::codex) {
    for (ConfigSource& s : snap.sources) {
      if (s.schema_family != "codex_toml" || s.summary.credential_source != kNativeAuth) continue;
      std::string dir = fs::path(s.path).parent_path().string();
      s.summary.credential_source = std::string(kNoAuthBeside);
      for (const ConfigSource& a : snap.sources) {
        if (a.schema_family == "codex_auth" &&
            ortavi_domain::same_path_components(fs::path(a.path).parent_path().string(), dir)) {
          s.summary.credential_source = a.summary.credential_source;
          break;
        }
      }
    }
  }
  for (ConfigSource& s : snap.sources) {
    auto n = std::count_if(snap.sources.begin(), snap.sources.end(),
                           [&](const ConfigSource& o) { return o.schema_family == s.schema_family; });
    // The count includes the source itself, so 1 means it is alone; with two of a family, both get
    // the warning.
    if (n >= 2) s.warnings.emplace_back(kSeveralWarning);
  }

  snap.executable = context_.executable(agent);
  // An error outranks found sources: with one file read and another failing, the status is `error`
  // while the readable one is still listed.
  if (snap.error) {
    snap.config_status = ConfigStatus::error;
  } else {
    snap.config_status = snap.sources.empty() ? ConfigStatus::not_found : ConfigStatus::found;
  }
  snap.environment = context_.environment();
  snap.launch_unavailable = ortavi_infrastructure::launch::unavailable(context_, agent);
  return snap;
}

std::vector<AgentSnapshot> ConfigService::scan() {
  std::vector<AgentSnapshot> out;
  for (AgentId agent : ortavi_domain::kAgentIds) out.push_back(scan_agent(agent));
  return out;
}

Result<AgentSnapshot> ConfigService::choose_source(AgentId agent, const fs::path& path) {
  // `manual` is false here because the picked path may be a link. The canonical path is what gets
  // remembered, and the scan below then registers it under the strict check.
  ORTAVI_ASSIGN(auto source, register_source(agent, path, "manual", false));
  const RegisteredSource* registered = find(source.source_id);
  if (!registered) return source_not_found();
  fs::path canonical = registered->document.path;
  bool known = std::any_of(manual_.begin(), manual_.end(),
                           [&](const auto& m) { return m.first == agent && m.second == canonical; });
  if (!known) manual_.emplace_back(agent, canonical);
  return scan_agent(agent);
}

Result<fs::path> ConfigService::source_path(std::string_view source_id) {
  const RegisteredSource* source = find(source_id);
  if (!source) return source_not_found();
  ORTAVI_ASSIGN(auto now, ortavi_infrastructure::authorize_agent_document(source->document.path));
  // The path alone would miss a file swapped in under the same name. A program that saves by
  // renaming a new file over the old one changes the inode, so this fails until a new scan records
  // it.
  if (now.path != source->document.path || now.device != source->document.device ||
      now.inode != source->document.inode) {
    return AppError::make("FILE_CHANGED_DURING_READ", "配置文件身份已变化，请重新检测。", true);
  }
  return now.path;
}

Result<Preview> ConfigService::preview(std::string_view source_id, std::string_view expected_content_hash) {
  const RegisteredSource* source = find(source_id);
  if (!source) return source_not_found();
  ORTAVI_ASSIGN(auto read,
                ortavi_infrastructure::read_authorized(source->document, ortavi_platform::files::system(), *clock_));
  // Checked before parsing, so a caller with an outdated hash gets the mismatch rather than a
  // parse error about text it has not seen.
  if (read.content_hash != expected_content_hash) {
    return AppError::make("CONTENT_HASH_MISMATCH", "配置已变化，请重新检测后再打开预览。", true);
  }
  ORTAVI_ASSIGN(auto parsed, read_source(source->agent, read.text, source->format));
  return Preview{std::string(source_id), std::move(read.content_hash), std::move(parsed.preview), "json",
                 std::move(parsed.warnings)};
}

Result<ConfigDocument> ConfigService::document(std::string_view source_id, std::string_view expected_content_hash) {
  const RegisteredSource* source = find(source_id);
  if (!source) return source_not_found();
  ORTAVI_ASSIGN(auto read,
                ortavi_infrastructure::read_authorized(source->document, ortavi_platform::files::system(), *clock_));
  if (read.content_hash != expected_content_hash) {
    return AppError::make("CONTENT_HASH_MISMATCH", "文件已变化，请重新检测后读取。", true);
  }
  // Parsed directly rather than through `read_source`, as the caller wants the full data and not a
  // summary.
  ORTAVI_ASSIGN(auto data, ortavi_adapters::documents::parse_data(read.text, source->format));
  ConfigDocument doc;
  doc.source_id = std::string(source_id);
  doc.content_hash = std::move(read.content_hash);
  doc.path = ortavi_infrastructure::path_text(source->document.path);
  doc.format = source->format;
  doc.schema_family = source->schema_family;
  doc.text = std::move(read.text);
  // Has to run before `data` is moved into the answer on the next line.
  doc.sensitive_paths = ortavi_adapters::documents::sensitive_paths(data);
  doc.data = std::move(data);
  doc.read_at = std::move(read.read_at);
  return doc;
}

}  // namespace ortavi_application
