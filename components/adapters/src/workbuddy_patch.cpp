/*
 * Edits WorkBuddy's model list through field changes. patch() compares the parsed entries with the
 * wanted one and lists the differences; edit() parses the same text again, applies a list in order
 * and writes the document out, or puts the old values back when reverting. A path step names an
 * object member, or an array element by its "id", so paths do not depend on positions.
 */
#include "ortavi_adapters/workbuddy_patch.hpp"

#include <algorithm>

#include "ortavi_adapters/documents.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::workbuddy {

using patch_support::member;
using patches::FieldChange;
using patches::Path;

namespace {

ortavi_platform::AppError invalid() {
  return patch_support::fail("WORKBUDDY_CONFIG_INVALID", "WorkBuddy 模型配置无效或模型 ID 重复，请检查 models.json。");
}

ortavi_platform::Result<json::Value> read(std::string_view text) {
  ORTAVI_ASSIGN(auto document, documents::parse_data(patch_support::skip_boms(text), "json"));
  // Run only for its checks; the copied entries are dropped.
  ORTAVI_TRY(models(document));
  return document;
}

// The element of an array whose "id" is `id`.
json::Value* element(json::Value& array, const std::string& id) {
  for (auto& item : array) {
    const json::Value* item_id = member(item, "id");
    if (item_id && item_id->is_string() && item_id->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

// Walks to the parent of the last step, then writes there, or removes when there is no value.
// Steps on the way must exist: {"models", "a"} is refused when "models" is absent. Removing what
// is already gone succeeds.
ortavi_platform::Status set(json::Value& document, const Path& path, const std::optional<json::Value>& value) {
  if (path.empty()) return invalid();
  json::Value* at = &document;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value* next = nullptr;
    if (at->is_object()) {
      auto it = at->find(path[i]);
      if (it != at->end()) next = &*it;
    } else if (at->is_array()) {
      next = element(*at, path[i]);
    }
    if (!next) return invalid();
    at = next;
  }
  const std::string& last = path.back();
  if (at->is_object()) {
    if (value) {
      (*at)[last] = *value;
    } else {
      at->erase(last);
    }
    return {};
  }
  if (at->is_array()) {
    json::Value* found = element(*at, last);
    if (found && value) {
      *found = *value;
    } else if (found) {
      // erase needs an index, so the first element's address is subtracted from the found one: the
      // third element gives 2.
      at->erase(static_cast<std::size_t>(found - &(*at)[0]));
    } else if (value) {
      // Additions go to the end, also when a revert puts a removed element back: [a, b] without a
      // is [b], then [b, a].
      at->push_back(*value);
    }
    return {};
  }
  return invalid();
}

}  // namespace

ortavi_platform::Result<std::string> edit(std::string_view text, const std::vector<FieldChange>& changes, bool revert) {
  ORTAVI_ASSIGN(auto document, read(text));
  // Every path must still hold what the change left there, and a removed one must still be absent.
  // All are checked before the first write, because writing would alter what later checks see.
  if (revert) {
    for (const auto& change : changes) {
      const json::Value* found = patches::resolve(document, change.path);
      bool holds = change.after ? (found && json::equal(*found, *change.after)) : !found;
      if (!holds) {
        return patch_support::fail("PROFILE_CONFLICT", "WorkBuddy 模型已被其他程序修改，原备份已保留。");
      }
    }
  }
  for (const auto& change : changes) {
    ORTAVI_TRY(set(document, change.path, revert ? change.before : change.after));
  }
  // A change can carry any value, so the result must pass the same checks as the input, such as
  // unique ids.
  ORTAVI_TRY(models(document));
  try {
    return json::write(document, true) + "\n";
  } catch (...) {
    return invalid();
  }
}

ortavi_platform::Result<patches::Patched> patch(std::string_view text, std::string_view key, std::string_view model) {
  ORTAVI_ASSIGN(auto document, read(text));
  ORTAVI_ASSIGN(auto entries, models(document));
  const bool object = document.is_object();
  // For the id "m1" this is {"models", "m1"} in an object and {"m1"} in a bare array.
  auto entry_path = [&](const std::string& id) { return object ? Path{"models", id} : Path{id}; };
  const std::string model_id(model);

  std::vector<FieldChange> changes;
  const json::Value* existing = nullptr;
  for (const auto& entry : entries) {
    const std::string& id = entry["id"].get_ref<const std::string&>();
    if (id == model_id) {
      if (!existing) existing = &entry;
    } else if (patch_support::is_true(member(entry, "ortavi"))) {
      changes.push_back({entry_path(id), entry, std::nullopt});
    }
  }

  // Starting from a copy keeps any other fields the entry already has; only the ones set below are
  // replaced.
  json::Value fresh = existing ? *existing : json::Value::object();
  fresh["id"] = model_id;
  fresh["name"] = std::string(kNamePrefix) + model_id;
  fresh["url"] = site_url();
  fresh["apiKey"] = std::string(key);
  fresh["supportsToolCall"] = true;
  fresh["disabled"] = false;
  fresh["ortavi"] = true;
  if (!existing || !json::equal(*existing, fresh)) {
    // set() cannot step through a missing "models", so the whole array is added as one change with
    // the entry inside.
    if (object && !member(document, "models")) {
      changes.push_back({{"models"}, std::nullopt, json::Value::array({fresh})});
    } else {
      std::optional<json::Value> before;
      if (existing) before = *existing;
      changes.push_back({entry_path(model_id), std::move(before), std::move(fresh)});
    }
  }

  // member() gives null for a bare array, so this step applies only to objects that already have
  // the list. Its elements are plain strings without an "id" to address, so the list is replaced
  // as a whole.
  if (const json::Value* available = member(document, "availableModels")) {
    if (!available->is_array() ||
        !std::all_of(available->begin(), available->end(), [](const json::Value& v) { return v.is_string(); })) {
      return invalid();
    }
    bool listed = std::any_of(available->begin(), available->end(),
                              [&](const json::Value& v) { return v.get_ref<const std::string&>() == model_id; });
    if (!listed) {
      json::Value next = *available;
      next.push_back(model_id);
      changes.push_back({{"availableModels"}, *available, std::move(next)});
    }
  }

  ORTAVI_ASSIGN(auto edited, edit(text, changes, false));
  return patches::Patched{std::move(edited), std::move(changes)};
}

}  // namespace ortavi_adapters::workbuddy
