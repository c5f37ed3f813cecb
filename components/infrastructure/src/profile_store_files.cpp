// The store's file operations: the platform's steps given the store's codes
// and messages.
#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/bounded_read.hpp"

namespace ortavi_infrastructure::profile_store {

namespace files = ortavi_platform::files;

AppError failure(std::string code, std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::stores, code, std::move(message));
}

AppError write_failure(const ortavi_platform::Failure<files::WriteFailure>& f) {
  const char* code = "WRITE_FAILED";
  const char* message = "配置文件写入失败，原件保留。";
  switch (f.kind) {
    case files::WriteFailure::bad_path:
      code = "WRITE_PATH";
      message = "配置路径无效。";
      break;
    case files::WriteFailure::create_directory:
      message = "无法创建配置目录。";
      break;
    case files::WriteFailure::create_temp:
      message = "无法创建配置临时文件。";
      break;
    case files::WriteFailure::set_mode:
      message = "无法设置配置文件权限。";
      break;
    case files::WriteFailure::write:
      break;
    case files::WriteFailure::rename:
      message = "无法替换配置文件。请关闭占用文件的程序后重试。";
      break;
    case files::WriteFailure::sync_directory:
      code = "WRITE_SYNC_FAILED";
      message = "配置替换后同步失败，请重新检测。";
      break;
    case files::WriteFailure::changed:
      // Another program's save was kept in place of ours.
      code = "PROFILE_CONFLICT";
      message = "本地配置或卡片已变化，请刷新后重新操作。未覆盖新的改动。";
      break;
  }
  return failure(code, message).with_detail(f.detail);
}

namespace {

AppError read_error(const ortavi_platform::Failure<files::ReadFailure>& f) {
  switch (f.kind) {
    case files::ReadFailure::not_regular:
    case files::ReadFailure::too_large:
      return failure("BACKUP_INVALID", "配置文件类型或大小无效。").with_detail(f.detail);
    case files::ReadFailure::grew:
      return failure("BACKUP_INVALID", "配置文件过大。").with_detail(f.detail);
    case files::ReadFailure::missing:
    case files::ReadFailure::unreadable:
      break;
  }
  return failure("PROFILE_STORE", "无法读取配置文件。").with_detail(f.detail);
}

}  // namespace

Status atomic_write(const std::filesystem::path& target, std::string_view bytes, files::FileSystem& fs) {
  auto written = files::atomic_write(fs, target, bytes);
  if (!written.ok()) return write_failure(written.failure());
  return {};
}

Result<SecretBytes> read_bounded(const std::filesystem::path& path, files::FileSystem& fs) {
  auto got = files::read_bounded(fs, path, kOwnFileLimit);
  if (!got.ok()) return read_error(got.failure());
  return std::move(got).value();
}

}  // namespace ortavi_infrastructure::profile_store
