// Placeholder until the Harness patcher lands: refuses every edit, so
// nothing can be written through a half-built path.
#include "ortavi_adapters/deepseek.hpp"

namespace ortavi_adapters::deepseek {

ortavi_platform::Result<std::string> edit(std::string_view, const std::vector<patches::FieldChange>&,
                                          bool) {
  return ortavi_platform::AppError::make("HARNESS_CONFIG_UNSUPPORTED",
                                         "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。",
                                         false);
}

}  // namespace ortavi_adapters::deepseek
