// Codex model catalogs, stored once under the SHA-256 of their bytes.
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/digest.hpp"

namespace ortavi_infrastructure::profile_store {

namespace files = ortavi_platform::files;

// The name depends only on the bytes, so equal catalogs share one path and any change in content
// leads to a different file.
std::filesystem::path ProfileStore::catalog_path(std::string_view bytes) const {
  return dir_ / "codex-models" / (ortavi_platform::digest::sha256_hex(bytes) + ".json");
}

// An existing file is never rewritten: it is returned as it is when its bytes match, and refused
// when they differ from what its digest name promises.
Result<std::filesystem::path> ProfileStore::write_catalog(std::string_view bytes) {
  std::filesystem::path p = catalog_path(bytes);
  files::FileStatus st;
  if (fs_->stat(p, &st) != 0) {
    if (fs_->create_directories(p.parent_path(), 0777) != 0) {
      return failure("PROFILE_STORE", "无法创建应用配置目录。");
    }
    ORTAVI_TRY(atomic_write(p, bytes, *fs_));
    return p;
  }
  auto changed = [] { return failure("CODEX_CATALOG_CHANGED", "Corvana 的模型定义文件已被修改，请先检查该文件。"); };
  files::FileStatus lst;
  // stat above follows links, so a link to matching bytes would pass the comparison; lstat looks
  // at the entry itself.
  if (fs_->lstat(p, &lst) == 0 && lst.type == files::FileType::symlink) return changed();
  ORTAVI_ASSIGN(SecretBytes existing, read_bounded(p, *fs_));
  if (existing.view() != bytes) return changed();
  return p;
}

}  // namespace ortavi_infrastructure::profile_store
