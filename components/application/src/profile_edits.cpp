// Edits of the saved site profile, notes, the legacy migration and the
// usage cache.
#include "ortavi_adapters/advanced.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_platform/unicode.hpp"
#include "profile_errors.hpp"
#include "profile_locked.hpp"

namespace ortavi_application::profiles {

namespace unicode = ortavi_platform::unicode;

namespace {

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The text an absent first file is tried as.
std::string empty_first(AgentId agent) {
  switch (agent) {
    case AgentId::deepseek_harness:
      return "[]\n";
    case AgentId::workbuddy:
      return "[]";
    case AgentId::codex:
      return "";
    default:
      return "{}";
  }
}

}  // namespace

// Two layers are merged by name and the saved one wins: a file holding a=1, b=2 under a record
// holding b=3 gives a=1, b=3.
Result<SiteDraft> ProfileService::draft(AgentId agent, std::string_view revision) {
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  const Stored& record = locked.loaded.record;
  ORTAVI_ASSIGN(const auto doc, parsed_shared(agent, locked.loaded.files, 0));
  json::Value advanced = ortavi_adapters::advanced::read(agent, *doc);
  // The keyed writes below and the object_t conversion at the end both need an object.
  if (!advanced.is_object()) advanced = json::Value::object();
  if (record.advanced.is_object()) {
    for (const auto& [k, v] : record.advanced.items()) advanced[k] = v;
  }
  SiteDraft out;
  out.key = record.key;
  out.model = record.model;
  out.advanced = advanced.get<json::Value::object_t>();
  return out;
}

// The edits are made to a copy of the record, and the checks run before anything is written, so a
// refused input leaves the record and the files as they were.
Result<AgentProfile> ProfileService::save_advanced(AgentId agent, std::string_view revision,
                                                   const std::optional<std::string>& key, std::string_view model,
                                                   bool activate, const std::optional<json::Value>& advanced) {
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  const Stored& loaded = locked.loaded.record;
  const std::vector<RawFile>& files = locked.loaded.files;
  Stored next = loaded;
  // No key argument keeps the stored key; a blank one is trimmed to nothing, which validate_draft
  // refuses.
  if (key) next.key = trimmed(*key);
  next.model = trimmed(model);
  if (!next.advanced.is_object()) next.advanced = json::Value::object();
  if (advanced) {
    if (!advanced->is_object()) return service_error("INPUT_INVALID", "高级设置无效。");
    ORTAVI_TRY(ortavi_adapters::advanced::validate(agent, *advanced));
    // Merged by name, so a setting the caller leaves out keeps its stored value.
    for (const auto& [k, v] : advanced->items()) next.advanced[k] = v;
  }
  // Set after the merge, so that a true sent by the caller or stored earlier does not survive the
  // save.
  if (agent == AgentId::codex) next.advanced["use_official_account"] = false;
  {
    // A trial edit whose result is dropped: it shows that the settings fit the first file as it
    // stands, even when only the draft is saved. With no files at all, the empty text is tried as
    // JSON.
    const RawFile* first = files.empty() ? nullptr : &files[0];
    const std::string text = first && first->text ? *first->text : empty_first(agent);
    const std::string format = first ? format_for(first->path) : "json";
    auto trial = ortavi_adapters::advanced::apply(agent, text, format, next.advanced);
    if (!trial.ok()) return std::move(trial).error();
  }
  ORTAVI_TRY(validate_draft(next));
  // The comparison needs the files as read before apply. The draft flag is cleared only if both
  // key and model match the site found there: the same key with another model still counts as a
  // draft.
  ORTAVI_ASSIGN(auto found, import_existing_site(agent, files, options_.relay_origin));
  next.has_saved_draft = !(found && found->key == next.key && found->model == next.model);
  next.generation += 1;
  if (activate) {
    // The loaded record is moved from here, so the reference to it must not be read afterwards.
    ORTAVI_TRY(apply(agent, std::move(locked.loaded.record), next, files));
  } else {
    ORTAVI_TRY(store_->write(id_name(agent), next));
  }
  // Reached only after a successful write; a failed one returns earlier and keeps the cached
  // usage.
  usage_.erase(agent);
  if (activate) {
    std::vector<RawFile> planned;
    for (const auto& e : *next.applied) planned.push_back(e.after);
    return committed_view(agent, next, planned);
  }
  // The draft is already stored, so a failed fresh read is not reported as a failed save: the view
  // falls back to the files read on opening.
  auto again = current(agent);
  return view(agent, next, again.ok() ? *again : files);
}

Result<AgentProfile> ProfileService::note(AgentId agent, std::string_view revision, ProfileKind kind,
                                          std::string_view note) {
  // Counted before trimming, so outer spaces use up the limit: 79 characters with a space at each
  // end make 81 and are refused. Text that cannot be counted is refused too.
  auto chars = unicode::count_chars(note);
  if (!chars || *chars > 80) return service_error("INPUT_INVALID", "备注最多 80 个字符。");
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  Stored next = locked.loaded.record;
  (kind == ProfileKind::site ? next.site_note : next.original_note) = trimmed(note);
  next.generation += 1;
  ORTAVI_TRY(store_record(agent, next));
  return view(agent, next, locked.loaded.files);
}

Result<AgentProfile> ProfileService::migrate_backup(AgentId agent, std::string_view revision) {
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  // A key given in the options comes first. Otherwise one is made on the first migration and kept
  // in the service for later ones.
  if (!options_.master_key && !own_master_key_) {
    own_master_key_ = options_.keychain
                          ? std::make_unique<ortavi_infrastructure::profile_store::SystemMasterKey>(*options_.keychain)
                          : std::make_unique<ortavi_infrastructure::profile_store::SystemMasterKey>();
  }
  ORTAVI_TRY(store_->migrate(id_name(agent), options_.master_key ? *options_.master_key : *own_master_key_));
  // The state loaded on opening predates the migration, so it is read again for the view.
  ORTAVI_ASSIGN(Loaded loaded, state(agent));
  return view(agent, loaded.record, loaded.files);
}

Result<std::string> ProfileService::usage_key(AgentId agent, std::string_view revision) {
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  // Parsed only as a check: a first file that does not parse ends the call before the key is
  // handed out.
  ORTAVI_ASSIGN(const auto doc, parsed_shared(agent, locked.loaded.files, 0));
  (void)doc;
  if (locked.loaded.record.key.empty()) return service_error("KEY_MISSING", "请先填写此 Agent 的 API Key。");
  return locked.loaded.record.key;
}

Result<AgentProfile> ProfileService::record_usage(AgentId agent, std::string_view key, const Result<KeyUsage>& usage,
                                                  const Result<RecentTokenUsage>& token_usage) {
  ORTAVI_ASSIGN(Locked locked, open(agent, std::nullopt));
  const Stored& record = locked.loaded.record;
  // No revision is passed in, so the key itself ties the result to the record: figures for a key
  // that has since been replaced are refused.
  if (record.key != key) return conflict();
  const std::string d = digest(key);
  UsageCache entry;
  entry.digest = d;
  // Earlier figures carry over only for the same key, and earlier errors do not. If usage succeeds
  // and token usage fails, the entry holds the new usage, the old token usage and the new token
  // error.
  if (auto it = usage_.find(agent); it != usage_.end() && it->second.digest == d) {
    entry.usage = it->second.usage;
    entry.token_usage = it->second.token_usage;
  }
  if (usage.ok()) {
    entry.usage = *usage;
  } else {
    entry.usage_error = usage.error();
  }
  if (token_usage.ok()) {
    entry.token_usage = *token_usage;
  } else {
    entry.token_usage_error = token_usage.error();
  }
  usage_[agent] = std::move(entry);
  return view(agent, record, locked.loaded.files);
}

}  // namespace ortavi_application::profiles
