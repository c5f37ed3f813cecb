/*
 * Patches the JSON files of a Claude Desktop configuration library, choosing the fields to set by
 * the file's name. patch() collects target values in a map, pairs them with the current ones as
 * field changes and hands these to the shared editor. model() is the reading side and takes the
 * first listed model, which is why patch() puts the chosen one first.
 */
#include "ortavi_adapters/claude_desktop.hpp"

#include <map>

#include "ortavi_platform/unicode.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::claude_desktop {

using patch_support::member;
using patches::FieldChange;

namespace {

constexpr std::string_view kFallbackModel = "claude-sonnet-5";

ortavi_platform::AppError invalid() {
  return patch_support::unsupported("Claude Desktop 配置库格式无效，请先检查配置原文。");
}

json::Value profile_id() { return std::string(kProfileId); }

}  // namespace

// `path` serves for its file name alone; the content comes from `text`. A name that matches none
// of the three branches, letter case included, is refused.
ortavi_platform::Result<patches::Patched> patch(std::string_view text, const std::filesystem::path& path,
                                                std::string_view key, std::string_view model_name) {
  ORTAVI_ASSIGN(const auto shared, patches::shared_data(text, "json"));
  const json::Value& document = *shared;
  if (!document.is_object()) return invalid();
  const std::string name = path.filename().string();
  if (name.empty() || !ortavi_platform::unicode::is_valid_utf8(name)) return invalid();

  // Sorted by member name: the order the changes are made in.
  std::map<std::string, json::Value> targets;
  if (name == "claude_desktop_config.json") {
    targets["deploymentMode"] = "3p";
  } else if (name == "_meta.json") {
    json::Value entries = json::Value::array();
    if (const json::Value* found = member(document, "entries")) {
      if (!found->is_array()) return invalid();
      // Works on a copy, so `document` still holds the old list when `before` is filled in below.
      entries = *found;
    }
    std::size_t ours = 0;
    for (auto& entry : entries) {
      const json::Value* id = member(entry, "id");
      // One entry without a string id refuses the whole file, even if it is unrelated to this
      // profile.
      if (!id || !id->is_string()) return invalid();
      if (id->get_ref<const std::string&>() == kProfileId) {
        // An existing entry is renamed in place and keeps its other members and position. A second
        // one with the same id is refused, since it would be unclear which one `appliedId`
        // selects.
        if (++ours > 1) return invalid();
        entry["name"] = std::string(kProfileName);
      }
    }
    if (ours == 0) {
      entries.push_back(json::Value{{"id", profile_id()}, {"name", std::string(kProfileName)}});
    }
    targets["entries"] = std::move(entries);
    targets["appliedId"] = profile_id();
  } else if (name == std::string(kProfileId) + ".json") {
    json::Value models = json::Value::array({json::Value{{"name", std::string(model_name)}}});
    // The fallback follows the chosen model, and is left out when it is the chosen one so that the
    // list holds no duplicate.
    if (model_name != kFallbackModel) {
      models.push_back(json::Value{{"name", std::string(kFallbackModel)}});
    }
    targets["inferenceProvider"] = "gateway";
    targets["inferenceCredentialKind"] = "static";
    targets["inferenceGatewayBaseUrl"] = patch_support::relay_origin();
    targets["inferenceGatewayApiKey"] = std::string(key);
    targets["inferenceGatewayAuthScheme"] = "bearer";
    targets["inferenceModels"] = std::move(models);
    targets["modelDiscoveryEnabled"] = false;
    targets["isClaudeCodeForDesktopEnabled"] = true;
    targets["desktopHome"] = "standard";
  } else {
    return invalid();
  }

  std::vector<FieldChange> changes;
  for (auto& [member_name, value] : targets) {
    FieldChange change;
    change.path = {member_name};
    // `before` stays unset for a member the file lacks. A change is recorded even when the value
    // is already right, unlike in advanced::apply.
    if (const json::Value* current = member(document, member_name)) change.before = *current;
    change.after = std::move(value);
    changes.push_back(std::move(change));
  }
  ORTAVI_ASSIGN(auto edited, patches::edit(text, "json", changes, false));
  return patches::Patched{std::move(edited), std::move(changes)};
}

std::optional<std::string> model(const json::Value& document) {
  const json::Value* models = member(document, "inferenceModels");
  // The empty test guards front(), which needs at least one element.
  if (!models || !models->is_array() || models->empty()) return std::nullopt;
  const json::Value& first = models->front();
  // Plain strings are read as well as the objects patch() writes. A first entry of another shape
  // gives none; later entries are not tried.
  if (first.is_string()) return first.get<std::string>();
  const json::Value* name = member(first, "name");
  if (name && name->is_string()) return name->get<std::string>();
  return std::nullopt;
}

}  // namespace ortavi_adapters::claude_desktop
