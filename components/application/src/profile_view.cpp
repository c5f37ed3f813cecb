// The profile view and the read operations built on it: get, list and the
// dry-run documents.
#include "ortavi_adapters/advanced.hpp"
#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/deepseek_patch.hpp"
#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_domain/site.hpp"
#include "ortavi_platform/unicode.hpp"
#include "profile_errors.hpp"
#include "profile_locked.hpp"

namespace ortavi_application::profiles {

namespace {

// Answers one shared null for a missing key or a value that is not an object, so lookups can be
// nested without checks: on an empty document, member(member(doc, "model_providers"), "c") is null
// and is_text on it is false. The result refers into `v`, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(std::string(key));
  return it == v.end() ? null_value : *it;
}

// Unlike member, this tells a key that holds null from one that is absent; the checks for keys
// that must not be there rely on it.
bool has(const json::Value& v, std::string_view key) { return v.is_object() && v.contains(std::string(key)); }
bool is_text(const json::Value& v, std::string_view text) { return v.is_string() && v.get<std::string>() == text; }
bool is_false(const json::Value& v) { return v.is_boolean() && !v.get<bool>(); }

constexpr const char* kFeatureKeys[] = {"standalone_web_search", "enable_request_compression", "responses_websockets",
                                        "responses_websockets_v2"};

std::vector<std::string> file_texts(const std::vector<RawFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(ortavi_infrastructure::path_text(f.path));
  return out;
}

// The first file of the set that does not read in its format, with that
// reading error naming it; none when every file reads.
std::optional<AppError> unreadable(AgentId agent, const std::vector<RawFile>& files) {
  for (const auto& f : files) {
    // A file that does not exist has no text and counts as readable.
    if (!f.text) continue;
    auto data = ortavi_adapters::patches::shared_data(
        *f.text, ortavi_adapters::documents::edit_format(agent, format_for(f.path)));
    if (!data.ok())
      return ortavi_adapters::documents::naming_file(data.error(), ortavi_infrastructure::path_text(f.path));
  }
  return std::nullopt;
}

}  // namespace

// Whether files that point at the relay differ from what a switch to the
// saved settings would write now.
Result<bool> ProfileService::pending_changes(AgentId agent, const Stored& record, const std::vector<RawFile>& files,
                                             const std::optional<SiteSettings>& found) {
  // Without relay settings in the files there is nothing to compare with the saved ones, so
  // nothing is pending.
  if (!found) return false;
  if (found->key != record.key || found->model != record.model) return true;
  auto first = parsed_shared(agent, files, 0);
  const json::Value empty = json::Value::object();
  // A first file that does not parse, or whose root is not an object, is compared as an empty
  // document: required entries then read as missing and the answer is a pending change, not an
  // error.
  const json::Value& doc = first.ok() && (*first)->is_object() ? **first : empty;

  if (agent == AgentId::deepseek_harness) {
    for (std::size_t i = 2; i < files.size(); ++i) {
      // The saved key and model are patched in as a trial, with a missing file taken as an empty
      // list. No resulting changes means the file is up to date; a file that cannot be patched
      // counts as pending.
      auto p = ortavi_adapters::deepseek::patch(files[i].text.value_or("[]"), false, record.key, record.model);
      if (!p.ok() || !p->changes.empty()) return true;
    }
  }
  if (agent == AgentId::codex && !codex_config_current(record, doc)) return true;

  const json::Value settings = ortavi_adapters::advanced::read(agent, doc);
  if (record.advanced.is_object()) {
    // The saved settings drive the comparison: a setting found in the file but not in the record
    // is not reported.
    for (const auto& [k, v] : record.advanced.items()) {
      if (k == "use_official_account") continue;
      if (k == "custom_model_whitelist") {
        auto catalog = prepare_codex_catalog(record);
        // The whitelist is judged by the catalog it produces. If one can be prepared, it must
        // equal the saved text, and having none saved counts as different. If none can be
        // prepared, a saved catalog is enough to report a change.
        if (catalog.ok() ? record.codex_catalog != *catalog : record.codex_catalog.has_value()) return true;
        continue;
      }
      if (!has(settings, k) || !json::equal(member(settings, k), v)) return true;
    }
  }
  return false;
}

// True when the document passes every check below; the first mismatch answers false, which
// pending_changes reports as a pending change. Missing required entries fail too.
bool ProfileService::codex_config_current(const Stored& record, const json::Value& doc) {
  if (!is_text(member(doc, "web_search"), "live")) return false;
  const json::Value& features = member(doc, "features");
  for (const char* k : kFeatureKeys) {
    // Each flag must be written out as false; leaving it out is not enough here, though it is in
    // the profile layer below.
    if (!is_false(member(features, k))) return false;
  }
  json::Value pv = ortavi_adapters::codex_setting(doc, "model_provider");
  // A provider that is not text becomes the empty string, which the next check turns down.
  const std::string p = pv.is_string() ? pv.get<std::string>() : std::string();
  if (p != "c" && p != "corva") return false;
  if (has(doc, "openai_base_url")) return false;
  if (!is_text(member(doc, "cli_auth_credentials_store"), "file") ||
      !is_text(member(doc, "forced_login_method"), "api")) {
    return false;
  }
  if (has(doc, "forced_chatgpt_workspace_id") || has(member(doc, "model_providers"), "openai")) return false;
  // The entry is looked up under the id in use, so a correct entry under the other accepted id
  // does not help.
  const json::Value& entry = member(member(doc, "model_providers"), p);
  if (!is_text(member(entry, "name"), "Corvana") ||
      !is_text(member(entry, "base_url"), options_.relay_origin + "/v1") ||
      !is_text(member(entry, "wire_api"), "responses") || !is_false(member(entry, "supports_websockets")) ||
      !is_false(member(entry, "supports_standalone_web_search")) ||
      !is_text(member(entry, "experimental_bearer_token"), record.key)) {
    return false;
  }
  if (!record.codex_catalog) return false;
  // The path is derived from the catalog text, so both must agree with the record: the document
  // has to name this path, and the file there has to hold exactly this text.
  const std::filesystem::path catalog_path = store_->catalog_path(*record.codex_catalog);
  const std::string catalog_text = catalog_path.string();
  const json::Value& written = member(doc, "model_catalog_json");
  // A path that is not valid UTF-8 cannot be matched against text in the document. In that case a
  // string here means out of date, and an absent or non-string value passes.
  if (ortavi_platform::unicode::is_valid_utf8(catalog_text)) {
    if (!is_text(written, catalog_text)) return false;
  } else if (written.is_string()) {
    return false;
  }
  auto file = read_file(catalog_path, fs());
  // A deleted catalog file reads as no text, which also differs from the saved catalog.
  if (!file.ok() || file->text != *record.codex_catalog) return false;

  const json::Value& profile = member(doc, "profile");
  // The selected profile's values take precedence over the top-level ones, so one differing value
  // there would undo settings that passed above.
  if (profile.is_string()) {
    const json::Value& layer = member(member(doc, "profiles"), profile.get<std::string>());
    // A key the layer leaves out passes, since the top-level value then applies; a key that is
    // present must hold the accepted value.
    auto absent_or = [&](std::string_view k, auto ok) { return !has(layer, k) || ok(member(layer, k)); };
    auto text_is = [](const std::string& want) {
      return [want](const json::Value& v) { return v.is_string() && v.get<std::string>() == want; };
    };
    if (!absent_or("model_provider", text_is(p)) || !absent_or("cli_auth_credentials_store", text_is("file")) ||
        !absent_or("forced_login_method", text_is("api")) || has(layer, "forced_chatgpt_workspace_id") ||
        !absent_or("model", text_is(record.model)) || !absent_or("web_search", text_is("live")) ||
        !absent_or("model_catalog_json", [&](const json::Value& v) { return json::equal(v, written); })) {
      return false;
    }
    const json::Value& lf = member(layer, "features");
    for (const char* k : kFeatureKeys) {
      if (has(lf, k) && !is_false(member(lf, k))) return false;
    }
  }
  return true;
}

// Builds the view from the record and files handed in, without reading the agent's files again, so
// committed_view can fall back on the planned texts. An error in a step wrapped by the macro fails
// the whole view.
Result<AgentProfile> ProfileService::view(AgentId agent, const Stored& record, const std::vector<RawFile>& files) {
  ORTAVI_ASSIGN(auto found, import_existing_site(agent, files, options_.relay_origin));
  bool any = false;
  for (const auto& f : files) any = any || f.text.has_value();

  AgentProfile out;
  out.agent_id = agent;
  // The first match wins. Relay settings in the files give "site" even without a record of a
  // switch; a record with applied entries whose files no longer show them gives "external", even
  // if the files are gone.
  out.active = found ? "site" : record.applied ? "external" : any ? "original" : "none";
  if (record.original) {
    ORTAVI_ASSIGN(auto o, describe(agent, *record.original, true));
    out.original = std::move(o);
  } else if (out.active != "site" && any) {
    ORTAVI_ASSIGN(auto o, describe(agent, files, false));
    out.original = std::move(o);
  }
  const auto installed = installation(agent);
  ORTAVI_ASSIGN(bool migration, store_->needs_migration(id_name(agent)));
  const std::uint64_t major = opencode_major();
  // One reason is given, the first that holds, with a waiting migration ahead of the rest. The
  // same text is what apply answers when it refuses the switch.
  if (migration) {
    out.apply_unavailable = "请先迁移旧版备份，再保存或切换；当前配置可直接查看。";
  } else if (installed.status == ortavi_domain::ExecutableStatus::not_found) {
    out.apply_unavailable = "请先安装此 Agent，再启用配置。";
  } else if (agent == AgentId::opencode && major != 1 && major != 2) {
    out.apply_unavailable = "当前 OpenCode 版本尚不支持写入，请检测版本后重试。";
  }
  // Usage figures are kept with a digest of the key they were fetched for; once the key changes
  // they no longer match and are left out.
  if (auto it = usage_.find(agent); it != usage_.end() && it->second.digest == digest(record.key)) {
    out.usage = it->second.usage;
    out.usage_error = it->second.usage_error;
    out.token_usage = it->second.token_usage;
    out.token_usage_error = it->second.token_usage_error;
  }
  // Covers both record and files, so a change to either makes a revision the caller still holds
  // outdated.
  out.revision = revision(record, files);
  out.model = record.model;
  out.has_key = !record.key.empty();
  if (out.has_key) out.masked_key = ortavi_domain::site::mask_api_key(record.key);
  out.site_note = record.site_note;
  out.original_note = record.original_note;
  out.files = file_texts(files);
  out.can_apply = !out.apply_unavailable;
  // Matches switch_to, which refuses to switch back without applied entries. After a switch back
  // they have moved to `reverted`, so this becomes false.
  out.can_restore = record.applied.has_value();
  out.requires_migration = migration;
  ORTAVI_ASSIGN(out.pending_changes, pending_changes(agent, record, files, found));
  return out;
}

// Gathers what can still be shown when a configuration file does not parse. It takes the store
// lock and reads everything afresh; on any other kind of error, or when a step fails, it gives
// nothing and the caller keeps its first error.
std::optional<ProfileService::Unreadable> ProfileService::unreadable_state(AgentId agent, const AppError& failure) {
  if (!is(failure, Code::config_parse_error) && !is(failure, Code::workbuddy_config_invalid) &&
      !is(failure, Code::harness_config_unsupported)) {
    return std::nullopt;
  }
  auto lock = store_->lock();
  if (!lock.ok()) return std::nullopt;
  auto stored = store_->read(id_name(agent));
  auto files = current(agent);
  if (!stored.ok() || !files.ok()) return std::nullopt;
  auto named = unreadable(agent, *files);
  // All files read now, so the failure no longer describes them.
  if (!named) return std::nullopt;
  Stored record = *stored ? std::move(**stored) : fresh_record(agent);
  // A record with a switch still to be undone is not shown: its files may be half-way between two
  // states.
  if (record.pending) return std::nullopt;
  return Unreadable{std::move(record), std::move(*files), std::move(*named)};
}

Result<AgentProfile> ProfileService::get(AgentId agent) {
  auto locked = open(agent, std::nullopt);
  if (!locked.ok()) {
    if (auto u = unreadable_state(agent, locked.error())) return u->error;
    return locked.error();
  }
  auto shown = view(agent, locked->loaded.record, locked->loaded.files);
  if (!shown.ok()) {
    // Here the files were opened but the view failed; the check runs on the texts already loaded,
    // so the error names the file that caused it.
    if (auto named = unreadable(agent, locked->loaded.files)) return *named;
  }
  return shown;
}

// The model is a fixed value, not the record's, and revision and files stay at their defaults;
// list fills those two in when it can.
AgentProfile placeholder(AgentId agent, const AppError& error) {
  AgentProfile p;
  p.agent_id = agent;
  p.model = "gpt-6-astra";
  p.active = "unknown";
  p.apply_unavailable = error.message;
  p.error = error;
  return p;
}

// One entry for each known agent, in their fixed order: an agent that fails gets a placeholder and
// does not stop the others.
std::vector<AgentProfile> ProfileService::list() {
  std::vector<AgentProfile> out;
  for (AgentId agent : ortavi_domain::kAgentIds) {
    auto one = get(agent);
    if (one.ok()) {
      out.push_back(std::move(*one));
      continue;
    }
    // A file that does not read: the entry names it and keeps the revision
    // and the file list, so that its files can still be looked at.
    if (auto u = unreadable_state(agent, one.error())) {
      AgentProfile p = placeholder(agent, u->error);
      p.revision = revision(u->record, u->files);
      p.files = file_texts(u->files);
      out.push_back(std::move(p));
    } else {
      out.push_back(placeholder(agent, one.error()));
    }
  }
  return out;
}

// For the site profile this goes no further than plan_site, so neither apply nor the transaction
// is reached.
Result<std::vector<ProfileDocument>> ProfileService::documents(AgentId agent, std::string_view revision,
                                                               ProfileKind kind) {
  auto opened = open(agent, revision);
  std::vector<RawFile> set;
  if (!opened.ok()) {
    // Files that do not all read can still be looked at as they stand.
    auto u = unreadable_state(agent, opened.error());
    if (!u) return opened.error();
    // The site documents are built from parsed files, so with an unreadable one the named error is
    // the answer.
    if (kind != ProfileKind::original) return u->error;
    // The failed open gave no usable state, so the revision is compared here against the fresh
    // reading, before the next line moves the files out of it.
    if (ProfileService::revision(u->record, u->files) != revision) return conflict();
    set = u->record.original ? std::move(*u->record.original) : std::move(u->files);
  } else if (kind == ProfileKind::original) {
    const Stored& record = opened->loaded.record;
    const std::vector<RawFile>& files = opened->loaded.files;
    set = record.original ? *record.original : files;
  } else {
    const Stored& record = opened->loaded.record;
    const std::vector<RawFile>& files = opened->loaded.files;
    ORTAVI_TRY(validate_draft(record));
    ORTAVI_ASSIGN(AgentProfile shown, view(agent, record, files));
    std::optional<std::string> catalog = record.codex_catalog;
    // With the relay active and nothing pending, the files as they stand are shown; otherwise the
    // texts a switch would write are planned.
    if (shown.active == "site" && !shown.pending_changes) {
      set = files;
    } else {
      // The record serves as both the loaded and the next state: its applied entries are first
      // taken out of the files, then its saved settings are built in.
      ORTAVI_ASSIGN(SitePlan plan, plan_site(agent, record, record, files));
      if (agent == AgentId::codex) catalog = plan.catalog;
      for (auto& e : plan.entries) set.push_back(std::move(e.after));
    }
    if (agent == AgentId::codex && catalog) {
      // The catalog is not among the agent's own files, so it is added as a document of its own,
      // under the path a switch would store it at.
      set.push_back(RawFile{store_->catalog_path(*catalog), *catalog, {}});
    }
  }
  std::vector<ProfileDocument> out;
  for (const auto& f : set) {
    // Files that do not exist are left out, so there can be fewer documents than files in the
    // view.
    if (!f.text) continue;
    const std::string format = format_for(f.path);
    auto data = ortavi_adapters::patches::shared_data(*f.text, ortavi_adapters::documents::edit_format(agent, format));
    ProfileDocument d;
    d.path = ortavi_infrastructure::path_text(f.path);
    d.format = format;
    d.text = *f.text;
    if (data.ok()) {
      d.sensitive_paths = ortavi_adapters::documents::sensitive_paths(**data);
      d.data = **data;
    } else {
      // Unreadable: no secret can be located in it, so the whole document
      // (the root path) counts as one and the view hides all of it.
      d.data = json::Value::object();
      d.sensitive_paths = {{}};
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace ortavi_application::profiles
