// Placeholder until the WorkBuddy patcher lands: refuses every edit, so
// nothing can be written through a half-built path.
#include "ortavi_adapters/workbuddy.hpp"

namespace ortavi_adapters::workbuddy {

ortavi_platform::Result<std::string> edit(std::string_view, const std::vector<patches::FieldChange>&,
                                          bool) {
  return ortavi_platform::AppError::make("CONFIG_WRITE_UNSUPPORTED", "暂不支持修改 WorkBuddy 模型配置。",
                                         false);
}

}  // namespace ortavi_adapters::workbuddy
