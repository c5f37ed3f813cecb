/*
 * Reads, checks and writes a fixed table of optional agent settings in an agent's configuration
 * text. The tables pair a dotted key with a rule, and that key doubles as the path into the
 * document. read() reports current values under those keys, and validate() tests new ones against
 * the rules. apply() validates first, turns the differences into field changes, edits the text,
 * then parses the result again to compare two fields that may come from different sources. No
 * state is kept between calls.
 */
#include "ortavi_adapters/advanced.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "ortavi_adapters/codex_catalog.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::advanced {

using ortavi_domain::AgentId;
using patch_support::fail;
using patches::FieldChange;

namespace {

enum class Rule { count, flag, whitelist, empty_string, false_only, one_of };

// `choices` is consulted for Rule::one_of alone; the other rules leave it empty.
struct Setting {
  std::string_view key;
  Rule rule;
  std::span<const std::string_view> choices{};
};

constexpr std::array<std::string_view, 2> kZeroOne = {"0", "1"};
constexpr std::array<std::string_view, 3> kToolSearch = {"true", "auto", "false"};
constexpr std::array<std::string_view, 6> kEffort = {"low", "medium", "high", "xhigh", "max", "auto"};

// The first two keys are fields of the file. The last two are accepted by validate() but skipped
// by apply(), so they do not reach the text.
constexpr std::array<Setting, 4> kCodex = {{
    {"model_context_window", Rule::count},
    {"model_auto_compact_token_limit", Rule::count},
    {"use_official_account", Rule::flag},
    {"custom_model_whitelist", Rule::whitelist},
}};
constexpr std::array<Setting, 8> kClaudeCode = {{
    {"attribution.commit", Rule::empty_string},
    {"attribution.pr", Rule::empty_string},
    {"attribution.sessionUrl", Rule::false_only},
    {"env.CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", Rule::one_of, kZeroOne},
    {"env.ENABLE_TOOL_SEARCH", Rule::one_of, kToolSearch},
    {"env.CLAUDE_CODE_EFFORT_LEVEL", Rule::one_of, kEffort},
    {"env.DISABLE_AUTOUPDATER", Rule::one_of, kZeroOne},
    {"env.CLAUDE_CODE_DISABLE_ARTIFACT", Rule::one_of, kZeroOne},
}};

constexpr std::uint64_t kMaxCount = 10'000'000;
// Room for a full list: 100 names of 200 bytes with 99 line feeds between them take 20,099 bytes.
constexpr std::size_t kMaxWhitelistBytes = 21'000;

// Other agents get an empty table, so any key is refused for them while an empty settings object
// still passes.
std::span<const Setting> settings_of(AgentId agent) {
  switch (agent) {
    case AgentId::codex:
      return kCodex;
    case AgentId::claude_code:
      return kClaudeCode;
    default:
      return {};
  }
}

const Setting* find(AgentId agent, std::string_view key) {
  for (const auto& s : settings_of(agent)) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// "env.ENABLE_TOOL_SEARCH" becomes {"env", "ENABLE_TOOL_SEARCH"}, and a key without a dot becomes
// one step. A member whose own name holds a dot therefore cannot be addressed from the tables.
patches::Path split(std::string_view key) {
  patches::Path path;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = key.find('.', at);
    path.emplace_back(key.substr(at, dot == std::string_view::npos ? key.size() - at : dot - at));
    if (dot == std::string_view::npos) return path;
    at = dot + 1;
  }
}

// Along object members only: the advanced paths never step into arrays.
const json::Value* walk(const json::Value& document, const patches::Path& path) {
  const json::Value* at = &document;
  for (const auto& step : path) {
    at = patch_support::member(*at, step);
    if (!at) return nullptr;
  }
  return at;
}

// Integers as the TOML and JSON readers give them, signed or unsigned.
std::optional<long double> integer(const json::Value* value) {
  // Both kinds end in one signed type, so a negative number compares correctly with the bounds and
  // with an unsigned one.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<long double>(value->get<std::uint64_t>());
  return static_cast<long double>(value->get<std::int64_t>());
}

bool accepted(const Setting& s, const json::Value& value) {
  // Null passes under any rule because it asks for removal: apply() leaves `after` unset for it.
  if (value.is_null()) return true;
  switch (s.rule) {
    // Both ends are inclusive: 1 and 10,000,000 pass, 0 and 10,000,001 do not.
    case Rule::count:
      // Non-negative integers only; fractions, exponents and negatives read
      // as other kinds.
      if (auto n = integer(&value)) return *n >= 1 && *n <= kMaxCount;
      return false;
    case Rule::flag:
      return value.is_boolean();
    case Rule::whitelist:
      // The type test must come first, as get_ref needs a string; the size test then bounds what
      // the list parser is given.
      return value.is_string() && value.get_ref<const std::string&>().size() <= kMaxWhitelistBytes &&
             codex_catalog::whitelist(value.get_ref<const std::string&>()).ok();
    case Rule::empty_string:
      return value.is_string() && value.get_ref<const std::string&>().empty();
    case Rule::false_only:
      return value.is_boolean() && !value.get<bool>();
    case Rule::one_of:
      return value.is_string() &&
             std::find(s.choices.begin(), s.choices.end(), value.get_ref<const std::string&>()) != s.choices.end();
  }
  return false;
}

}  // namespace

// Values are returned as found, without the rules applied, so a result may fail validate(). An
// absent field reads as null.
json::Value read(AgentId agent, const json::Value& document) {
  json::Value out = json::Value::object();
  for (const auto& s : settings_of(agent)) {
    std::string key(s.key);
    // These two have no field in the document, so fixed values stand in for them.
    if (s.key == "use_official_account") {
      out[key] = false;
    } else if (s.key == "custom_model_whitelist") {
      out[key] = "";
    } else {
      const json::Value* found = walk(document, split(s.key));
      out[key] = found ? *found : json::Value(nullptr);
    }
  }
  return out;
}

ortavi_platform::Status validate(AgentId agent, const json::Value& settings) {
  auto invalid = [] { return fail("INPUT_INVALID", "高级设置的字段或值无效。"); };
  if (!settings.is_object()) return invalid();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    // An unknown key and a bad value end in the same error, and one of either refuses the whole
    // set.
    const Setting* s = find(agent, it.key());
    if (!s || !accepted(*s, it.value())) return invalid();
  }
  return {};
}

ortavi_platform::Result<patches::Patched> apply(AgentId agent, std::string_view text, std::string_view format,
                                                const json::Value& settings) {
  ORTAVI_TRY(validate(agent, settings));
  // Returns before parsing, so with no settings even a malformed text comes back unchanged.
  if (settings.empty()) return patches::Patched{std::string(text), {}};
  ORTAVI_ASSIGN(const auto shared, patches::shared_data(text, format));
  const json::Value& document = *shared;

  std::vector<FieldChange> changes;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it.key() == "custom_model_whitelist" || it.key() == "use_official_account") continue;
    FieldChange change;
    change.path = split(it.key());
    if (const json::Value* found = walk(document, change.path)) change.before = *found;
    if (!it.value().is_null()) change.after = it.value();
    // Unchanged means equal values on both sides, or removal of a field that is already absent.
    bool same = change.before ? (change.after && json::equal(*change.before, *change.after)) : !change.after;
    if (!same) changes.push_back(std::move(change));
  }

  ORTAVI_ASSIGN(auto edited, patches::edit(text, format, changes, false));
  ORTAVI_ASSIGN(const auto edited_doc, patches::shared_data(edited, format));
  const json::Value& result = *edited_doc;
  // Checked on the edited document because one number may come from the file: with a window of
  // 200,000 there, a new limit of 200,000 is refused and 199,999 passes. If either is missing
  // there is nothing to compare.
  if (agent == AgentId::codex) {
    auto window = integer(patch_support::member(result, "model_context_window"));
    auto limit = integer(patch_support::member(result, "model_auto_compact_token_limit"));
    if (window && limit && *limit >= *window) {
      return fail("INPUT_INVALID", "压缩阈值必须小于上下文窗口。");
    }
  }
  return patches::Patched{std::move(edited), std::move(changes)};
}

}  // namespace ortavi_adapters::advanced
