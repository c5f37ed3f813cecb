// Placeholder until the Harness patcher lands: refuses every edit, so
// nothing can be written through a half-built path.
#include "adapter_errors.hpp"
#include "ortavi_adapters/deepseek.hpp"

namespace ortavi_adapters::deepseek {

ortavi_platform::Result<std::string> edit(std::string_view, const std::vector<patches::FieldChange>&,
                                          bool) {
  return detail::fail("HARNESS_CONFIG_UNSUPPORTED", "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。");
}

}  // namespace ortavi_adapters::deepseek
