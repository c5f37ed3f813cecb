/*
 * Builds the model catalog for Codex from a given model list plus a user's whitelist of further
 * names. whitelist() parses the names, is_gpt() and unprefixed_model() classify them, and
 * prepare_with_whitelist() checks that the wanted model is known before it appends an entry for
 * listed names the catalog lacks. Appended entries carry a marker, so a later run can drop them
 * and start from the supplied models again.
 */
#include "ortavi_adapters/codex_catalog.hpp"

#include <algorithm>

#include "ortavi_platform/unicode.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::codex_catalog {

namespace unicode = ortavi_platform::unicode;
using patch_support::fail;

namespace {

// Counted in UTF-8 bytes, so names outside ASCII reach the limit with fewer characters.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxNames = 100;

constexpr std::string_view kBaseInstructions =
    "You are Codex, a coding assistant. Help the user complete their task in the shared "
    "workspace. Use the available tools when needed, follow their schemas, and report results "
    "accurately.";

ortavi_platform::AppError catalog_invalid() {
  return fail("CODEX_CATALOG_INVALID", "Codex 模型定义无效，原配置未修改。");
}

bool prefix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

json::Value custom_entry(const std::string& name, std::size_t index) {
  json::Value entry = json::Value::object();
  entry["slug"] = name;
  entry["display_name"] = name;
  entry["description"] = name;
  entry["default_reasoning_level"] = "none";
  entry["supported_reasoning_levels"] =
      json::Value::array({json::Value{{"effort", "none"}, {"description", "Provider default; no extended reasoning"}}});
  entry["default_reasoning_summary"] = "none";
  entry["service_tiers"] = json::Value::array();
  entry["additional_speed_tiers"] = json::Value::array();
  entry["shell_type"] = "unified_exec";
  entry["visibility"] = "list";
  entry["supported_in_api"] = true;
  // Follows the position in the list: after five kept models the first added one gets 1005 and the
  // next 1006.
  entry["priority"] = static_cast<std::int64_t>(1000 + index);
  entry["base_instructions"] = std::string(kBaseInstructions);
  entry["apply_patch_tool_type"] = nullptr;
  entry["input_modalities"] = json::Value::array({"text"});
  entry["supports_search_tool"] = false;
  entry["support_verbosity"] = false;
  entry["use_responses_lite"] = false;
  entry["experimental_supported_tools"] = json::Value::array();
  entry["truncation_policy"] = json::Value{{"mode", "tokens"}, {"limit", 10000}};
  // prepare_with_whitelist() recognises its own entries by this member; without it they would pass
  // for supplied models on the next run.
  entry[std::string(kMarker)] = true;
  return entry;
}

}  // namespace

ortavi_platform::Result<std::vector<std::string>> whitelist(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // `<=` lets the last line through without a final line feed. For "a\nb" `at` goes 0, 2, 4 and
  // stops beyond the size of 3; empty text gives one blank line, hence no names.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A line that is not UTF-8 cannot be trimmed by character; it is refused
    // below as holding a control or white-space character.
    std::string_view name = unicode::is_valid_utf8(line) ? unicode::trim(line) : line;
    if (name.empty()) continue;
    if (name.size() > kMaxNameBytes || unicode::has_control_or_white_space(name)) {
      return fail("INPUT_INVALID", "白名单每行填写一个完整模型名称，不能包含空白，最多 200 字节。");
    }
    // Repeats are dropped and the first position kept, so the limit of 100 below counts distinct
    // names.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  if (names.size() > kMaxNames) return fail("INPUT_INVALID", "模型白名单最多 100 项。");
  return names;
}

// Drops one leading vendor part: "openai/gpt-5" gives "gpt-5". Names with a second slash, a
// leading slash or a prefix with other characters, such as "a.b/c", come back whole.
std::string unprefixed_model(std::string_view name) {
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(name);
  if (name.find('/', slash + 1) != std::string_view::npos) return std::string(name);
  std::string_view prefix = name.substr(0, slash);
  if (!std::all_of(prefix.begin(), prefix.end(), prefix_char)) return std::string(name);
  return std::string(name.substr(slash + 1));
}

// Case-sensitive, and something must follow the hyphen: "gpt-" alone is not enough. "gpt-a/b/c"
// keeps its slashes above and is refused here.
bool is_gpt(std::string_view name) {
  std::string bare = unprefixed_model(name);
  return bare.size() > 4 && bare.compare(0, 4, "gpt-") == 0 && bare.find('/', 4) == std::string::npos;
}

ortavi_platform::Result<std::string> prepare_with_whitelist(const json::Value& model_list, std::string_view model,
                                                            std::string_view whitelist_text) {
  ORTAVI_ASSIGN(auto names, whitelist(whitelist_text));
  if (!model_list.is_object()) return catalog_invalid();
  // The edits go to a copy; the caller's list stays as it was.
  json::Value document = model_list;
  auto models_it = document.find("models");
  if (models_it == document.end() || !models_it->is_array()) return catalog_invalid();
  json::Value& models = *models_it;

  json::Value kept = json::Value::array();
  // Entries from an earlier run go first, so names since removed from the whitelist do not linger
  // or make a model count as known.
  for (auto& element : models) {
    if (!patch_support::is_true(patch_support::member(element, kMarker))) {
      kept.push_back(std::move(element));
    }
  }
  models = std::move(kept);

  if (models.empty()) return catalog_invalid();
  // The lookups below call get_ref on `slug` without a test, so this loop has to prove that it is
  // a string. Non-empty matters too: an empty slug would be a prefix of any model.
  for (const auto& element : models) {
    const json::Value* slug = patch_support::member(element, "slug");
    if (!slug || !slug->is_string() || slug->get_ref<const std::string&>().empty()) {
      return catalog_invalid();
    }
  }

  const std::string bare = unprefixed_model(model);
  bool known = is_gpt(model) || std::find(names.begin(), names.end(), model) != names.end();
  for (std::size_t i = 0; !known && i < models.size(); ++i) {
    const auto& slug = models[i]["slug"].get_ref<const std::string&>();
    // A slug matches as a prefix, with or without the vendor part: "abc-1" makes both "abc-1-mini"
    // and "x/abc-1-mini" known, but "abc" is not.
    known = model.substr(0, slug.size()) == slug || bare.compare(0, slug.size(), slug) == 0;
  }
  if (!known) {
    return fail("CODEX_MODEL_UNKNOWN", "此非 GPT 模型未登记，请将完整模型名称加入非 GPT 模型白名单。");
  }

  for (auto& element : models) {
    if (patch_support::is_true(patch_support::member(element, "use_responses_lite"))) {
      element["use_responses_lite"] = false;
    }
  }

  for (const auto& name : names) {
    // GPT names need no entry of their own: is_gpt() already makes them known.
    if (is_gpt(name)) continue;
    bool listed = std::any_of(models.begin(), models.end(), [&](const json::Value& element) {
      return element["slug"].get_ref<const std::string&>() == name;
    });
    if (listed) continue;
    models.push_back(custom_entry(name, models.size()));
  }

  // A failure while writing is turned into the catalog error instead of leaving as an exception.
  try {
    return json::write(document, true);
  } catch (...) {
    return catalog_invalid();
  }
}

}  // namespace ortavi_adapters::codex_catalog
