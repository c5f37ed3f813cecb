/*
 * Reads a configuration file of limited size and refuses it when its path, identity or metadata
 * changes along the way. The work can be split, with authorize_agent_document recording the
 * canonical path, device and inode and read_authorized later demanding the same ones, or done at
 * once by read_agent_document. Both routes end in read_pinned, which compares the metadata from
 * before and after the read. No state is kept here: what was authorized travels in the
 * AuthorizedDocument.
 */
#include "ortavi_infrastructure/guarded_read.hpp"

#include <errno.h>

#include <algorithm>
#include <chrono>

#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure {

namespace files = ortavi_platform::files;

namespace {

AppError changed() {
  return AppError::make("FILE_CHANGED_DURING_READ", "配置文件或文件身份发生变化，请重新检测。", true);
}

}  // namespace

Status validate_metadata(const files::FileStatus& status) {
  if (status.type != files::FileType::regular) {
    return AppError::make("SOURCE_NOT_FILE", "仅支持普通配置文件。", false);
  }
  // A file of exactly kAgentFileLimit bytes still passes.
  if (status.size > kAgentFileLimit) {
    return AppError::make("FILE_TOO_LARGE", "配置文件超过 2 MiB 安全上限。", false);
  }
  return {};
}

bool same_snapshot(const files::FileStatus& a, const files::FileStatus& b) {
  if (a.device != b.device || a.inode != b.inode || a.size != b.size) return false;
  // A modification time on one side only counts as a change; when neither side has one, device,
  // inode and size decide alone.
  if (a.has_mtime != b.has_mtime) return false;
  return !a.has_mtime || (a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec);
}

AppError io_error(int err) {
  switch (err) {
    case ENOENT:
      return AppError::make("FILE_NOT_FOUND", "未找到配置文件。", true);
    case EACCES:
    case EPERM:
      return AppError::make("PERMISSION_DENIED", "没有读取该配置文件的权限。", false);
    default:
      return AppError::make("FILE_READ_ERROR", "无法安全读取配置文件。", true);
  }
}

namespace {

// The canonical path and its metadata, as an authorization takes them.
Status pin(const std::filesystem::path& path, files::FileSystem& fs, std::filesystem::path* canonical,
           files::FileStatus* st) {
  if (int e = fs.canonical(path, canonical)) return io_error(e);
  // Takes the metadata of the resolved path, not of the one passed in, so that both outputs
  // describe the same name.
  if (int e = fs.stat(*canonical, st)) return io_error(e);
  return validate_metadata(*st);
}

// The file at `first`, whose metadata was just `path_status`: opened, read
// and refused when anything about it changed meanwhile. Timed by `clock`
// when there is one.
Result<DocumentRead> read_pinned(const AuthorizedDocument& document, const std::filesystem::path& first,
                                 const files::FileStatus& path_status, files::FileSystem& fs,
                                 const ortavi_platform::time::Clock* clock, files::FileStatus* path_after) {
  files::Fd fd;
  if (int e = fs.open_read_nofollow(first, &fd)) return io_error(e);

  files::FileStatus opened;
  if (int e = fs.fstat(fd.get(), &opened)) return io_error(e);
  ORTAVI_TRY(validate_metadata(opened));
  // Catches a file swapped in between the stat of the path and the open: the descriptor would then
  // lead to another inode.
  if (opened.device != path_status.device || opened.inode != path_status.inode) return changed();

  // One byte past the limit tells growth.
  ortavi_platform::secret::SecretBytes buf;
  if (int e = files::read_capped(fs, fd.get(), kAgentFileLimit + 1, opened.size, &buf)) return io_error(e);
  if (buf.size() > kAgentFileLimit) {
    return AppError::make("FILE_TOO_LARGE", "配置文件超过 2 MiB 安全上限。", false);
  }

  files::FileStatus handle_after;
  if (int e = fs.fstat(fd.get(), &handle_after)) return io_error(e);
  // Both looks are needed after the read: the descriptor shows whether the opened file was written
  // to, the path whether the name now leads to another file.
  if (int e = fs.stat(first, path_after)) return io_error(e);
  fd.reset();
  // The byte count must agree as well: 90 bytes read from a file opened at 100 is a change, even
  // if the metadata matches again.
  if (!same_snapshot(opened, handle_after) || !same_snapshot(opened, *path_after) || buf.size() != opened.size) {
    return changed();
  }

  std::filesystem::path third;
  // Resolves the original path once more, since a link on the way may have been redirected while
  // the old target stayed untouched.
  if (int e = fs.canonical(document.path, &third)) return io_error(e);
  if (third != first) return changed();

  std::string_view bytes = buf.view();
  DocumentRead out;
  // The hash covers the bytes as they are on disk, byte order mark included, while the text below
  // leaves the mark out. Hashing out.text again would therefore give another value for a file with
  // a mark.
  out.content_hash = ortavi_platform::digest::sha256_hex(bytes);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    out.had_bom = true;
  }
  if (!ortavi_platform::unicode::is_valid_utf8(bytes)) {
    return AppError::make("ENCODING_UNSUPPORTED", "仅支持 UTF-8 配置；未转换或修改源文件。", false);
  }
  out.text.assign(bytes);
  // One CRLF anywhere is enough; a file with mixed line endings also sets this.
  out.has_crlf = out.text.find("\r\n") != std::string::npos;
  if (clock != nullptr) out.read_at = ortavi_platform::time::format_millis(clock->now());
  return out;
}

}  // namespace

Result<AuthorizedDocument> authorize_agent_document(const std::filesystem::path& path, files::FileSystem& fs) {
  std::filesystem::path canonical;
  files::FileStatus st;
  ORTAVI_TRY(pin(path, fs, &canonical, &st));
  return AuthorizedDocument{canonical, st.device, st.inode};
}

Result<DocumentRead> read_authorized(const AuthorizedDocument& document, files::FileSystem& fs,
                                     const ortavi_platform::time::Clock& clock) {
  std::filesystem::path first;
  if (int e = fs.canonical(document.path, &first)) return io_error(e);
  // The authorized path was canonical when recorded, so it must still resolve to itself; a link
  // put in its place shows up here.
  if (first != document.path) return changed();

  files::FileStatus path_status;
  if (int e = fs.stat(first, &path_status)) return io_error(e);
  ORTAVI_TRY(validate_metadata(path_status));
  // The same name with another inode is another file, for example after an editor saved by
  // renaming a new file over the old one. It needs a new authorization.
  if (path_status.device != document.device || path_status.inode != document.inode) {
    return changed();
  }
  files::FileStatus path_after;
  return read_pinned(document, first, path_status, fs, &clock, &path_after);
}

// Pins and reads in one call, for callers without an earlier authorization. It passes no clock, so
// read_at is not filled in, and hands back the path's metadata from after the read in `after`.
Result<AgentDocument> read_agent_document(const std::filesystem::path& path, files::FileSystem& fs) {
  AgentDocument out;
  files::FileStatus st;
  ORTAVI_TRY(pin(path, fs, &out.document.path, &st));
  out.document.device = st.device;
  out.document.inode = st.inode;
  ORTAVI_ASSIGN(out.read, read_pinned(out.document, out.document.path, st, fs, nullptr, &out.after));
  return out;
}

}  // namespace ortavi_infrastructure
