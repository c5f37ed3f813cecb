// The profile service's own error texts, built through the vocabulary.
#pragma once

#include <string>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_application::profiles {

using ortavi_domain::Code;

inline ortavi_platform::AppError service_error(std::string_view code, std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::services, code, std::move(message));
}

inline constexpr const char* kConflictText = "本地配置或卡片已变化，请刷新后重新操作。未覆盖新的改动。";
inline constexpr const char* kMigrationText = "请先迁移旧版备份，再保存或切换；当前配置可以直接查看。";

}  // namespace ortavi_application::profiles
