/*
 * Reads a whole regular file into a SecretBytes buffer while holding it to a size limit.
 * read_bounded checks type and size by path, opens the file, checks the type again on the
 * descriptor, and leaves the reading to read_capped. The size is checked before and after the
 * read, since the file may grow in between.
 */
#include "ortavi_platform/bounded_read.hpp"

#include <errno.h>

#include <algorithm>

namespace ortavi_platform::files {

// Returns 0 both at end of file and when the cap is reached, so the caller must tell them apart by
// the size. The starting capacity has one byte more than the hint, so that the read that meets end
// of file needs no growth.
int read_capped(FileSystem& fs, int fd, std::size_t cap, std::uint64_t hint, secret::SecretBytes* out) {
  secret::SecretBytes& buf = *out;
  buf = secret::SecretBytes();
  // Sized from the expected size; growth doubles up to the cap.
  buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint + 1, cap)));
  while (buf.size() < cap) {
    // The floor of 1 lets a zero capacity grow. Near the cap the doubling is cut short: 64 with a
    // cap of 101 becomes 101, not 128.
    if (buf.size() == buf.capacity()) buf.reserve(std::min(std::max<std::size_t>(buf.capacity() * 2, 1), cap));
    std::size_t at = buf.size();
    std::size_t room = std::min(buf.capacity(), cap) - at;
    std::size_t n = 0;
    buf.resize(at + room);
    int e = fs.read(fd, reinterpret_cast<char*>(buf.data()) + at, room, &n);
    buf.resize(at + n);
    if (e != 0) return e;
    if (n == 0) break;
  }
  return 0;
}

Outcome<secret::SecretBytes, ReadFailure> read_bounded(FileSystem& fs, const Path& path, std::uint64_t limit) {
  using F = Failure<ReadFailure>;
  FileStatus st;
  if (int e = fs.stat(path, &st)) {
    return F{e == ENOENT ? ReadFailure::missing : ReadFailure::unreadable, errno_detail("stat", e)};
  }
  if (st.type != FileType::regular) return F{ReadFailure::not_regular, "not a regular file"};
  if (st.size > limit) return F{ReadFailure::too_large, "file larger than the limit"};
  Fd fd;
  if (int e = fs.open_read(path, &fd)) {
    return F{e == ENOENT ? ReadFailure::missing : ReadFailure::unreadable, errno_detail("open", e)};
  }
  // What was opened must still be a regular file: a FIFO swapped in would
  // otherwise be read (it does not block, but it is not ours).
  FileStatus opened;
  if (int e = fs.fstat(fd.get(), &opened)) return F{ReadFailure::unreadable, errno_detail("fstat", e)};
  if (opened.type != FileType::regular) return F{ReadFailure::not_regular, "opened a file that is not regular"};
  secret::SecretBytes buf;
  // One byte past the limit is asked for on purpose: with a limit of 100, a buffer of 101 bytes
  // proves that the file grew.
  if (int e = read_capped(fs, fd.get(), static_cast<std::size_t>(limit) + 1, opened.size, &buf)) {
    return F{ReadFailure::unreadable, errno_detail("read", e)};
  }
  fd.reset();
  if (buf.size() > limit) return F{ReadFailure::grew, "file grew past the limit while read"};
  return buf;
}

}  // namespace ortavi_platform::files
