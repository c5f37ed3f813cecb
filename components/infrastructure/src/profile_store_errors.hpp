// The profile store's errors that more than one of its files raise.
#pragma once

#include "ortavi_infrastructure/profile_store.hpp"

namespace ortavi_infrastructure::profile_store {

inline AppError vault_unavailable() {
  return failure("VAULT_UNAVAILABLE", "系统凭据库不可用或访问被拒绝；未使用明文存储。");
}

inline AppError invalid_record() {
  return failure("BACKUP_INVALID", "本地配置 JSON 格式无效，请检查文件；未覆盖备份。");
}

}  // namespace ortavi_infrastructure::profile_store
