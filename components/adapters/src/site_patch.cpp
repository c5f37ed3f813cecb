/*
 * Works out the field changes that put a key and a model into one agent's configuration, then
 * applies them to its text. The parsed document serves only to build the changes; edit gets the
 * text itself, and the new text and the changes go back together. WorkBuddy is handed to its own
 * patcher, and two agents are refused.
 */
#include "ortavi_adapters/site_patch.hpp"

#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/workbuddy_patch.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::patches {

using ortavi_domain::AgentId;

ortavi_platform::Result<Patched> site_patch_with_provider(AgentId agent, std::string_view text, std::string_view format,
                                                          std::string_view key, std::string_view model,
                                                          std::uint64_t opencode_major,
                                                          std::string_view codex_provider) {
  format = documents::edit_format(agent, format);
  // Runs before the switch, so a text that cannot be read fails here even for an agent refused
  // below. `document` refers to what `shared` holds, so `shared` must stay in scope.
  ORTAVI_ASSIGN(const auto shared, shared_data(text, format));
  const json::Value& document = *shared;
  std::vector<FieldChange> changes;
  switch (agent) {
    case AgentId::codex:
      changes = patch_support::codex_changes(document, key, model, codex_provider);
      break;
    case AgentId::claude_code:
      changes = patch_support::claude_code_changes(document, key, model);
      break;
    case AgentId::opencode: {
      ORTAVI_ASSIGN(changes, patch_support::opencode_changes(document, key, model, opencode_major));
      break;
    }
    case AgentId::workbuddy:
      return workbuddy::patch(text, key, model);
    case AgentId::deepseek_harness:
      return patch_support::unsupported("Harness 使用 YAML 配置适配器。");
    case AgentId::claude_desktop:
      return patch_support::unsupported("Claude Desktop 使用独立的多文件配置适配器。");
  }
  // `changes` is moved into the result only after edit has used it.
  ORTAVI_ASSIGN(auto edited, edit(text, format, changes, false));
  return Patched{std::move(edited), std::move(changes)};
}

}  // namespace ortavi_adapters::patches
