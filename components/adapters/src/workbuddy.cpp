/*
 * Extracts WorkBuddy's model entries from a parsed document and checks them on the way. models()
 * takes a bare array or an object with a "models" array and returns copies; site() searches those
 * copies for the first enabled entry with both the marker and the relay URL.
 */
#include "ortavi_adapters/workbuddy.hpp"

#include <set>

#include "adapter_errors.hpp"
#include "ortavi_build/relay_origin.hpp"

namespace ortavi_adapters::workbuddy {

namespace {

ortavi_platform::AppError invalid() {
  return detail::fail("WORKBUDDY_CONFIG_INVALID", "WorkBuddy 模型配置无效或模型 ID 重复，请检查 models.json。");
}

bool is_true(const json::Value& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string site_url() { return std::string(ORTAVI_RELAY_ORIGIN) + "/v1/chat/completions"; }

ortavi_platform::Result<std::vector<json::Value>> models(const json::Value& document) {
  const json::Value* list = nullptr;
  if (document.is_array()) {
    list = &document;
  } else if (document.is_object()) {
    auto it = document.find("models");
    // An object without the key counts as an empty list, while {"models": null} is refused by the
    // next check.
    if (it == document.end()) return std::vector<json::Value>{};
    if (!it->is_array()) return invalid();
    list = &*it;
  } else {
    return invalid();
  }
  std::vector<json::Value> entries;
  std::set<std::string> ids;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return invalid();
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return invalid();
    }
    // insert reports false for an id already seen, so two entries with the id "a" refuse the whole
    // document. Lookups by id depend on this.
    if (!ids.insert(id->get<std::string>()).second) return invalid();
    entries.push_back(entry);
  }
  return entries;
}

std::optional<json::Value> site(const json::Value& document) {
  auto entries = models(document);
  // An invalid document gives the same answer as one without a matching entry.
  if (!entries.ok()) return std::nullopt;
  const std::string url = site_url();
  for (const auto& entry : *entries) {
    auto u = entry.find("url");
    if (is_true(entry, "ortavi") && u != entry.end() && u->is_string() && u->get_ref<const std::string&>() == url &&
        !is_true(entry, "disabled")) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace ortavi_adapters::workbuddy
