// Switching an agent between its two profiles: planning, then the
// transaction.
#include <algorithm>

#include "ortavi_adapters/codex_catalog.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_infrastructure/codex_catalog.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "profile_errors.hpp"
#include "profile_locked.hpp"

namespace ortavi_application::profiles {

namespace {

// How many earlier activations' entries a record keeps.
constexpr std::size_t kEarlierSets = 4;

std::optional<std::vector<ortavi_domain::profiles::KeptEntry>> kept_entries(const std::vector<KeptEntry>& kept) {
  if (kept.empty()) return std::nullopt;
  std::vector<ortavi_domain::profiles::KeptEntry> out;
  for (const auto& k : kept) {
    out.push_back({ortavi_infrastructure::path_text(k.file), k.entry});
  }
  return out;
}

// Whether two sets of entries wrote the same: the same files, texts and
// changes. That is all an earlier set is read for; its stamps and the texts
// before differ from one activation to the next.
bool same_writes(const std::vector<AppliedFile>& a, const std::vector<AppliedFile>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AppliedFile& x, const AppliedFile& y) {
    return x.after.path == y.after.path && x.after.text == y.after.text && x.format == y.format &&
           x.changes == y.changes;
  });
}

std::vector<RawFile> after_files(const std::vector<AppliedFile>& entries) {
  std::vector<RawFile> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.after);
  return out;
}

}  // namespace

Result<AgentProfile> ProfileService::switch_to(AgentId agent, std::string_view revision, ProfileKind kind) {
  ORTAVI_ASSIGN(Locked locked, open(agent, revision));
  const Stored& loaded = locked.loaded.record;
  const std::vector<RawFile>& files = locked.loaded.files;
  Stored next = loaded;
  next.generation += 1;
  std::vector<RawFile> planned;
  std::vector<KeptEntry> kept;
  if (kind == ProfileKind::site) {
    ORTAVI_TRY(validate_draft(next));
    ORTAVI_TRY(apply(agent, std::move(locked.loaded.record), next, files));
    planned = after_files(*next.applied);
  } else {
    if (!loaded.applied) return service_error("BACKUP_MISSING", "没有可恢复的接入前备份。");
    ORTAVI_ASSIGN(planned, restore_files(agent, files, *loaded.applied, options_.relay_origin, &kept, loaded.earlier,
                                         loaded.reverted.has_value()));
    next.reverted = std::move(next.applied);
    next.applied.reset();
    ORTAVI_ASSIGN(auto journal, prepare_codex_sessions(agent, files));
    ORTAVI_TRY(transaction(agent, std::move(locked.loaded.record), next, files, planned, journal));
  }
  ORTAVI_ASSIGN(AgentProfile shown, committed_view(agent, next, planned));
  shown.kept_entries = kept_entries(kept);
  return shown;
}

Result<AgentProfile> ProfileService::committed_view(AgentId agent, const Stored& next,
                                                    const std::vector<RawFile>& planned) {
  // The switch is committed: a failed re-read, or a file another program is
  // half-way through saving, must not report it as failed.
  auto again = current(agent);
  if (again.ok()) {
    auto shown = view(agent, next, *again);
    if (shown.ok()) return shown;
  }
  return view(agent, next, planned);
}

Status ProfileService::apply(AgentId agent, Stored loaded, Stored& next, const std::vector<RawFile>& current) {
  ORTAVI_ASSIGN(AgentProfile shown, view(agent, loaded, current));
  if (!shown.can_apply) {
    return service_error("AGENT_UNAVAILABLE", shown.apply_unavailable.value_or("暂时不能启用。"));
  }
  ORTAVI_ASSIGN(SitePlan plan, plan_site(agent, loaded, next, current));
  if (agent == AgentId::codex) {
    ORTAVI_TRY(store_->write_catalog(plan.catalog));
    next.codex_catalog = plan.catalog;
  }
  if (!next.original) next.original = plan.baseline;
  // The entries the last activation wrote stay known for a few more, so a
  // stale save of its text (another key in it) is still reverted. A set that
  // wrote what another does is kept once: switching back and forth with one
  // key would otherwise push out the sets of earlier keys.
  if (const auto& last = loaded.applied ? loaded.applied : loaded.reverted) {
    auto& earlier = next.earlier;
    earlier.erase(std::remove_if(earlier.begin(), earlier.end(),
                                 [&](const std::vector<AppliedFile>& set) {
                                   return same_writes(set, *last) || same_writes(set, plan.entries);
                                 }),
                  earlier.end());
    if (!same_writes(*last, plan.entries)) earlier.insert(earlier.begin(), *last);
    if (earlier.size() > kEarlierSets) earlier.resize(kEarlierSets);
  }
  next.applied = std::move(plan.entries);
  next.reverted.reset();
  next.has_saved_draft = false;
  return transaction(agent, std::move(loaded), next, current, after_files(*next.applied), plan.journal);
}

Result<SitePlan> ProfileService::plan_site(AgentId agent, const Stored& loaded, const Stored& next,
                                           const std::vector<RawFile>& current) {
  SitePlan plan;
  ORTAVI_ASSIGN(plan.journal, prepare_codex_sessions(agent, current));
  ORTAVI_ASSIGN(std::string provider, session_provider(current, plan.journal));
  plan.baseline = current;
  if (loaded.applied) {
    ORTAVI_ASSIGN(plan.baseline, restore_files(agent, current, *loaded.applied, options_.relay_origin, nullptr,
                                               loaded.earlier, loaded.reverted.has_value()));
  }
  std::optional<CodexTarget> codex;
  if (agent == AgentId::codex) {
    ORTAVI_ASSIGN(plan.catalog, prepare_codex_catalog(next));
    codex = CodexTarget{ortavi_infrastructure::path_text(store_->catalog_path(plan.catalog)), provider};
  }
  ORTAVI_ASSIGN(plan.entries,
                build_site(agent, plan.baseline, next.key, next.model, opencode_major(), codex, next.advanced));
  return plan;
}

Result<std::string> ProfileService::prepare_codex_catalog(const Stored& next) const {
  std::optional<json::Value> saved;
  if (next.codex_catalog) {
    auto parsed_catalog = json::parse_strict(*next.codex_catalog);
    if (parsed_catalog.ok()) saved = std::move(*parsed_catalog);
  }
  const json::Value* list = codex_models_ ? &*codex_models_ : saved ? &*saved : nullptr;
  if (list == nullptr) return ortavi_infrastructure::codex_catalog::failure();
  std::string whitelist;
  if (next.advanced.is_object() && next.advanced.contains("custom_model_whitelist") &&
      next.advanced["custom_model_whitelist"].is_string()) {
    whitelist = next.advanced["custom_model_whitelist"].get<std::string>();
  }
  return ortavi_adapters::codex_catalog::prepare_with_whitelist(*list, next.model, whitelist);
}

}  // namespace ortavi_application::profiles
