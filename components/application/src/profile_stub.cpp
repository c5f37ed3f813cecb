// Bodies still to come; each answers a clear error until it is built.
#include "ortavi_application/profile_service.hpp"

namespace ortavi_application::profiles {
namespace {
// The same AppError converts to both Status and any Result<T>, so one helper serves every body
// below whose return type can carry an error.
AppError not_built() { return AppError::make("INTERNAL_ERROR", "此功能尚未完成。", false); }
}  // namespace




Result<AgentProfile> ProfileService::switch_to(AgentId, std::string_view, ProfileKind) { return not_built(); }
// Returns before touching the mutable record, so the caller's copy stays as it was loaded.
Status ProfileService::apply(AgentId, const Stored&, Stored&, const std::vector<RawFile>&) { return not_built(); }
Status ProfileService::transaction(AgentId, const Stored&, const Stored&, const std::vector<RawFile>&,
                                   std::vector<RawFile>, const std::optional<Journal>&) { return not_built(); }
// state() calls this only when the record has a pending journal, holding locks on today's
// canonical paths and the journal's recorded ones. The error leaves state() through ORTAVI_TRY
// before current() reads the files, so open() fails too and the pending record is left unchanged.
Status ProfileService::recover(AgentId, Stored&) { return not_built(); }
Result<std::string> ProfileService::prepare_codex_catalog(const Stored&) const { return not_built(); }
Result<AgentProfile> ProfileService::view(AgentId, const Stored&, const std::vector<RawFile>&) { return not_built(); }
Result<AgentProfile> ProfileService::get(AgentId) { return not_built(); }
// A plain vector has no room for an error, so callers get an empty list and cannot tell it from
// having no profiles.
std::vector<AgentProfile> ProfileService::list() { return {}; }
Result<std::vector<ProfileDocument>> ProfileService::documents(AgentId, std::string_view, ProfileKind) { return not_built(); }
Result<SiteDraft> ProfileService::draft(AgentId, std::string_view) { return not_built(); }
Result<AgentProfile> ProfileService::save_advanced(AgentId, std::string_view, const std::optional<std::string>&,
                                                   std::string_view, bool, const std::optional<json::Value>&) { return not_built(); }
Result<AgentProfile> ProfileService::note(AgentId, std::string_view, ProfileKind, std::string_view) { return not_built(); }
Result<AgentProfile> ProfileService::migrate_backup(AgentId, std::string_view) { return not_built(); }
Result<std::string> ProfileService::usage_key(AgentId, std::string_view) { return not_built(); }
Result<AgentProfile> ProfileService::record_usage(AgentId, std::string_view, const Result<KeyUsage>&,
                                                  const Result<RecentTokenUsage>&) { return not_built(); }

}  // namespace ortavi_application::profiles
