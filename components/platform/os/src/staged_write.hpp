// The steps every replacement of a file by rename shares.
#pragma once

#include <string_view>

#include "ortavi_platform/atomic_write.hpp"

namespace ortavi_platform::files {

// A flushed temporary file and its open handle.
struct Staged {
  Path path;
  Fd fd;
};

// The failure of step `kind`, with the errno behind it.
Failure<WriteFailure> fail(WriteFailure kind, const char* what, int e);

// Writes `bytes` into a fresh, flushed 0600 temporary file in `dir` (created
// when missing). On failure nothing is left behind.
Outcome<Staged, WriteFailure> staged(FileSystem& fs, const Path& dir, std::string_view bytes);

// Flushes the directory entry of `dir`; 0 or the errno.
int sync_directory(FileSystem& fs, const Path& dir);

}  // namespace ortavi_platform::files
