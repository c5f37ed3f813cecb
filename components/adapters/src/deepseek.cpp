#include "ortavi_adapters/deepseek.hpp"

#include "adapter_errors.hpp"
#include "ortavi_platform/yaml.hpp"

namespace ortavi_adapters::deepseek {

ortavi_platform::Result<json::Value> data(std::string_view text) {
  // The platform reader already refuses merge keys, non-string keys and
  // nesting past its limit; its messages are replaced by the one the user
  // sees for every unusable Harness file.
  static_assert(ortavi_platform::yaml::kMaxDepth == 100);
  auto value = ortavi_platform::yaml::read(text);
  if (value.ok()) return std::move(value).value();
  return detail::fail("HARNESS_CONFIG_UNSUPPORTED", "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。");
}

}  // namespace ortavi_adapters::deepseek
