// Helpers shared by the relay patches and patchers: errors from the
// vocabulary, the change rule, and small JSON lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_build/relay_origin.hpp"
#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/json.hpp"

namespace ortavi_adapters::patch_support {

namespace json = ortavi_platform::json;
using patches::FieldChange;
using patches::Path;

inline ortavi_platform::AppError fail(std::string_view code, std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::adapters, code, std::move(message));
}
inline ortavi_platform::AppError unsupported(std::string message) {
  return fail("CONFIG_WRITE_UNSUPPORTED", std::move(message));
}

inline std::string relay_origin() { return ORTAVI_RELAY_ORIGIN; }
inline std::string relay_v1() { return relay_origin() + "/v1"; }

// Leading U+FEFF characters skipped.
inline std::string_view skip_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

// The change rule: a target with a value makes a change unless the document
// already holds an equal value there; a removal only when something is there.
inline void target(std::vector<FieldChange>& out, const json::Value& document, Path path,
                   std::optional<json::Value> value) {
  const json::Value* current = patches::resolve(document, path);
  if (value) {
    if (current && json::equal(*current, *value)) return;
  } else if (!current) {
    return;
  }
  FieldChange change;
  change.path = std::move(path);
  if (current) change.before = *current;
  change.after = std::move(value);
  out.push_back(std::move(change));
}

// The member of an object, or null.
inline const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

inline bool is_true(const json::Value* value) { return value && value->is_boolean() && value->get<bool>(); }

}  // namespace ortavi_adapters::patch_support

// The target lists of the relay patches (one source file per agent).
namespace ortavi_adapters::patch_support {

std::vector<FieldChange> claude_code_changes(const json::Value& document, std::string_view key, std::string_view model);
std::vector<FieldChange> codex_changes(const json::Value& document, std::string_view key, std::string_view model,
                                       std::string_view provider);
ortavi_platform::Result<std::vector<FieldChange>> opencode_changes(const json::Value& document, std::string_view key,
                                                                   std::string_view model, std::uint64_t major);

}  // namespace ortavi_adapters::patch_support
