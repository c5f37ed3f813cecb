// Claude Code "settings.json": the model everywhere Claude Code reads one,
// the relay address and key in "env", and every other way to authenticate
// or route taken out.
#include <array>

#include "ortavi_adapters/config_reading.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::patch_support {

namespace {

// ANTHROPIC_CUSTOM_HEADERS holds "Name: value" lines; a line whose name
// reads as a credential (another gateway's key, say) would go to the relay
// with every request. The other lines stay as written; none when no header
// line is left.
std::optional<json::Value> without_secret_headers(const std::string& text) {
  std::vector<std::string_view> kept;
  bool any_header = false;
  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !secret_key(line.substr(0, colon))) {
      kept.push_back(line);
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) any_header = true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!any_header) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return json::Value(std::move(out));
}

}  // namespace

std::vector<FieldChange> claude_code_changes(const json::Value& document, std::string_view key,
                                             std::string_view model) {
  static constexpr std::array<std::string_view, 7> kModelVariables = {
      "ANTHROPIC_MODEL",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL",
      "ANTHROPIC_DEFAULT_SONNET_MODEL",
      "ANTHROPIC_DEFAULT_OPUS_MODEL",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
      "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
      "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
  };
  static constexpr std::array<std::string_view, 4> kRemovedVariables = {
      "ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};

  const json::Value model_value = std::string(model);
  std::vector<FieldChange> out;
  target(out, document, {"model"}, model_value);
  target(out, document, {"apiKeyHelper"}, std::nullopt);
  for (auto name : kModelVariables) target(out, document, {"env", std::string(name)}, model_value);
  target(out, document, {"env", "ANTHROPIC_BASE_URL"}, relay_origin());
  target(out, document, {"env", "ANTHROPIC_AUTH_TOKEN"}, std::string(key));
  for (auto name : kRemovedVariables) target(out, document, {"env", std::string(name)}, std::nullopt);
  const Path headers = {"env", "ANTHROPIC_CUSTOM_HEADERS"};
  if (const json::Value* current = patches::resolve(document, headers); current && current->is_string()) {
    target(out, document, headers, without_secret_headers(current->get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace ortavi_adapters::patch_support
