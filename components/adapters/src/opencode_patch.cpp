// OpenCode "opencode.json(c)": the layout follows OpenCode's major version;
// the provider entry is written whole.
#include <algorithm>

#include "ortavi_adapters/site_patch.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::patch_support {

// Builds the list of changes and leaves the document as it is. Versions other than 1 and 2 are
// refused, as is a version 1 document that has "providers", the member name used for version 2, so
// the two layouts are not mixed.
ortavi_platform::Result<std::vector<FieldChange>> opencode_changes(const json::Value& document, std::string_view key,
                                                                   std::string_view model, std::uint64_t major) {
  bool v2 = false;
  if (major == 1) {
    if (member(document, "providers")) {
      return unsupported("检测到 OpenCode V2 配置，请先升级 OpenCode。");
    }
  } else if (major == 2) {
    v2 = true;
  } else {
    return unsupported("当前 OpenCode 版本尚不支持写入，请检测版本后重试。");
  }

  const std::string provider(patches::kOpenCodeProvider);
  const std::string model_id(model);
  // The connection is the same for both versions; only the member that receives it differs,
  // "settings" for version 2 and "options" for version 1.
  json::Value connection = {{"baseURL", relay_v1()}, {"apiKey", std::string(key)}};
  json::Value entry = json::Value::object();
  entry["name"] = std::string(patches::kProductName);
  if (v2) {
    entry["package"] = "@opencode/ai/providers/openai/responses";
    entry["settings"] = std::move(connection);
  } else {
    entry["npm"] = "@ai-sdk/openai";
    entry["options"] = std::move(connection);
  }
  entry["models"] = json::Value::object();
  entry["models"][model_id] = {{"name", model_id}};

  std::vector<FieldChange> out;
  // The model is written as provider/model, so its first part must match the name under which the
  // entry below is stored.
  target(out, document, {"model"}, provider + "/" + model_id);
  target(out, document, {v2 ? "providers" : "provider", provider}, std::move(entry));

  // Drops each string equal to our provider, duplicates included, and keeps the other items in
  // order, even those that are not strings.
  auto without_ours = [&](const json::Value& list) {
    json::Value copy = json::Value::array();
    for (const auto& item : list) {
      if (!(item.is_string() && item.get_ref<const std::string&>() == provider)) copy.push_back(item);
    }
    return copy;
  };
  // An existing list is adjusted, but none is created. Removing before appending leaves exactly
  // one entry, at the end: with P as our provider, [P, "a", P] becomes ["a", P].
  if (const json::Value* enabled = member(document, "enabled_providers"); enabled && enabled->is_array()) {
    json::Value next = without_ours(*enabled);
    next.push_back(provider);
    target(out, document, {"enabled_providers"}, std::move(next));
  }
  // Here the provider is only taken out, so [P, "b"] becomes ["b"].
  if (const json::Value* disabled = member(document, "disabled_providers"); disabled && disabled->is_array()) {
    target(out, document, {"disabled_providers"}, without_ours(*disabled));
  }
  return out;
}

}  // namespace ortavi_adapters::patch_support
