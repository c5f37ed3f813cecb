// The store's file operations: the platform's steps given the store's codes
// and messages.
#include <errno.h>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/bounded_read.hpp"

namespace ortavi_infrastructure::profile_store {

namespace files = ortavi_platform::files;

// The store's errors are built here, so they share one subsystem and differ by code and text.
AppError failure(std::string code, std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::stores, code, std::move(message));
}

// Names the causes a user can act on, such as a full disk or a read-only place. No value means the
// error number says nothing more useful than the failed step does, and the caller picks its own
// text.
std::optional<AppError> write_cause(int error) {
  const char* message = nullptr;
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      message = "磁盘空间不足，配置未写入，原件保留。请释放磁盘空间后重试。";
      break;
    case EROFS:
    case EPERM:
      message = "配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。";
      break;
    case EACCES:
      message = "没有写入配置目录的权限，配置未写入，原件保留。";
      break;
    default:
      return std::nullopt;
  }
  return failure("WRITE_FAILED", message).with_detail(ortavi_platform::errno_detail("write", error));
}

// Works in two passes: first the cause by error number, then the step that failed. A rename
// failing with ENOSPC gives the disk space message; the same rename with EACCES, or with a number
// write_cause doesn't know, gives the message about closing the program that holds the file.
AppError write_failure(const ortavi_platform::Failure<files::WriteFailure>& f) {
  switch (f.kind) {
    case files::WriteFailure::create_directory:
    case files::WriteFailure::create_temp:
    case files::WriteFailure::set_mode:
    case files::WriteFailure::write:
    case files::WriteFailure::rename:
      // A denied permission keeps the step's own text, which names it well.
      if (f.error == EACCES) break;
      if (auto named = write_cause(f.error)) return std::move(*named).with_detail(f.detail);
      break;
    // The other kinds skip the cause pass. A failed directory sync comes after the replacement, so
    // a text saying the original was kept would be untrue there, and a changed file needs its own
    // code.
    default:
      break;
  }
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
    // Keeps the general text set above, which already describes a failed write.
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
    case files::WriteFailure::busy:
      message = "配置文件正被其他程序打开，未替换，原件保留。请保存并关闭该程序后重试。";
      break;
  }
  return failure(code, message).with_detail(f.detail);
}

namespace {

// Splits failures by what the user can do: a wrong type or size puts the blame on the file's
// content, while the rest are failures to read at all. A missing file counts as an error here, so
// a caller that accepts absence has to test for it first.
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

// The limit is the store's own, and the bytes are moved out as SecretBytes, so no plain copy is
// made here.
Result<SecretBytes> read_bounded(const std::filesystem::path& path, files::FileSystem& fs) {
  auto got = files::read_bounded(fs, path, kOwnFileLimit);
  if (!got.ok()) return read_error(got.failure());
  return std::move(got).value();
}

}  // namespace ortavi_infrastructure::profile_store
