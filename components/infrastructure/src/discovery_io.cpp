/*
 * Opens a path once and serves its reads from the resulting descriptor, so renaming or replacing
 * the path later cannot change which file is read. Reads go through pread with explicit offsets
 * and move no shared file position, so they may come in any order.
 */
#include "discovery_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ortavi_infrastructure::detail {

std::optional<ForeignFile> ForeignFile::open(const std::filesystem::path& p) {
  // O_NONBLOCK keeps a FIFO without a writer from stalling the open; the fstat check then turns it
  // away.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ForeignFile(fd, static_cast<std::uint64_t>(st.st_size));
}

ForeignFile::~ForeignFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ForeignFile::read_at(std::uint64_t offset, std::size_t len) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - len) return std::nullopt;
  std::string out(len, '\0');
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> ForeignFile::read_all(std::size_t cap) const {
  std::string out;
  char buf[16384];
  for (;;) {
    // Asks for at most one byte past the cap: with a cap of 10, a tenth byte is kept and an
    // eleventh gives none.
    std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) return std::nullopt;
  }
}

}  // namespace ortavi_infrastructure::detail
