// Claude Code "settings.json": the model everywhere Claude Code reads one,
// the relay address and key in "env", and every other way to authenticate
// or route taken out.
#include <array>

#include "site_patch_support.hpp"

namespace ortavi_adapters::patch_support {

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
      "ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_USE_FOUNDRY"};

  const json::Value model_value = std::string(model);
  std::vector<FieldChange> out;
  target(out, document, {"model"}, model_value);
  target(out, document, {"apiKeyHelper"}, std::nullopt);
  for (auto name : kModelVariables) target(out, document, {"env", std::string(name)}, model_value);
  target(out, document, {"env", "ANTHROPIC_BASE_URL"}, relay_origin());
  target(out, document, {"env", "ANTHROPIC_AUTH_TOKEN"}, std::string(key));
  for (auto name : kRemovedVariables) target(out, document, {"env", std::string(name)}, std::nullopt);
  return out;
}

}  // namespace ortavi_adapters::patch_support
