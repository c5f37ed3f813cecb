// Guarded reads of agents' configuration files.
//
// `authorize_agent_document` pins a path to one file on disk (its canonical
// path, device and inode); `read_authorized` then reads that file and
// refuses it when anything about it changed during the read, or when it is
// not a regular file of at most 2 MiB holding UTF-8. The file is opened
// without following a final link and without blocking, and checked with
// fstat before a byte is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ortavi_platform/files.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_infrastructure {

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

inline constexpr std::uint64_t kAgentFileLimit = 2097152;  // 2 MiB

struct AuthorizedDocument {
  std::filesystem::path path;  // canonical, absolute
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct DocumentRead {
  std::string text;          // without a leading byte-order mark
  std::string content_hash;  // SHA-256 of every byte read, lowercase hex
  std::string read_at;       // UTC, RFC 3339 with milliseconds and "Z"
  bool had_bom = false;
  bool has_crlf = false;
};

// SOURCE_NOT_FILE unless regular; FILE_TOO_LARGE past 2 MiB.
Status validate_metadata(const ortavi_platform::files::FileStatus& status);
// Device, inode, size and modification time all equal.
bool same_snapshot(const ortavi_platform::files::FileStatus& a, const ortavi_platform::files::FileStatus& b);
// FILE_NOT_FOUND, PERMISSION_DENIED or FILE_READ_ERROR for an errno.
AppError io_error(int err);

Result<AuthorizedDocument> authorize_agent_document(
    const std::filesystem::path& path, ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

Result<DocumentRead> read_authorized(const AuthorizedDocument& document,
                                     ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system(),
                                     const ortavi_platform::time::Clock& clock = ortavi_platform::time::system_clock());

// Both in one, for a read that follows its authorization at once: the same
// refusals, but the path is canonicalised and its identity taken once
// rather than twice in a row. `after` is the path's metadata as it was read
// after the bytes. The read's `read_at` is left empty: the caller stamps the
// file from `after`.
struct AgentDocument {
  AuthorizedDocument document;
  DocumentRead read;
  ortavi_platform::files::FileStatus after;
};
Result<AgentDocument> read_agent_document(const std::filesystem::path& path,
                                          ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

}  // namespace ortavi_infrastructure
