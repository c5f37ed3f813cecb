// Reading a whole file, or an open descriptor, up to a byte limit into a
// buffer that is wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_platform::files {

// Reads `fd` to its end, or until `cap` bytes are in `out` (`cap` is one past
// a caller's limit, so growth past the limit shows as `cap` bytes). `hint`
// is the expected size. Answers 0 or the read's errno; `out` then holds
// what was read.
int read_capped(FileSystem& fs, int fd, std::size_t cap, std::uint64_t hint, secret::SecretBytes* out);

enum class ReadFailure {
  missing,      // nothing at the path (or a dangling link)
  unreadable,   // stat, open or read failed otherwise
  not_regular,  // not a regular file, before or after opening
  too_large,    // its size said more than the limit
  grew,         // more than the limit bytes were read
};

// A regular file of at most `limit` bytes, opened without blocking and
// following links (the application's own files), checked again on the open
// descriptor before a byte is read.
Outcome<secret::SecretBytes, ReadFailure> read_bounded(FileSystem& fs, const Path& path, std::uint64_t limit);

}  // namespace ortavi_platform::files
