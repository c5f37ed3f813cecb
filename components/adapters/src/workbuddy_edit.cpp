// Placeholder until the WorkBuddy patcher lands: refuses every edit, so
// nothing can be written through a half-built path.
#include "adapter_errors.hpp"
#include "ortavi_adapters/workbuddy.hpp"

namespace ortavi_adapters::workbuddy {

ortavi_platform::Result<std::string> edit(std::string_view, const std::vector<patches::FieldChange>&,
                                          bool) {
  return detail::fail("CONFIG_WRITE_UNSUPPORTED", "暂不支持修改 WorkBuddy 模型配置。");
}

}  // namespace ortavi_adapters::workbuddy
