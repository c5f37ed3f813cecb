// The steps every replacement of a file by rename shares.
#pragma once

#include <string_view>

#include "ortavi_platform/atomic_write.hpp"

namespace ortavi_platform::files {

// Writes `bytes` into a fresh, flushed 0600 temporary file in `dir` (created
// when missing) and returns its path. On failure nothing is left behind.
Outcome<Path, WriteFailure> staged(FileSystem& fs, const Path& dir, std::string_view bytes);

// Flushes the directory entry of `dir`; 0 or the errno.
int sync_directory(FileSystem& fs, const Path& dir);

}  // namespace ortavi_platform::files
