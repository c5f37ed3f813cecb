// Reads of files that other programs own (manifests, archives): opened
// without blocking, checked to be regular on the open descriptor, and read
// from that descriptor only, within a cap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ortavi_infrastructure::detail {

class ForeignFile {
 public:
  // None unless the path opens (links followed) as a regular file.
  static std::optional<ForeignFile> open(const std::filesystem::path& p);
  ForeignFile(ForeignFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  ForeignFile& operator=(ForeignFile&&) = delete;
  ForeignFile(const ForeignFile&) = delete;
  ~ForeignFile();

  // The size fstat gave when the file was opened.
  std::uint64_t size() const { return size_; }
  // Exactly `len` bytes at `offset`, or none (short file, read error).
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t len) const;
  // The whole content when it is at most `cap` bytes; none when longer.
  std::optional<std::string> read_all(std::size_t cap) const;

 private:
  ForeignFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace ortavi_infrastructure::detail
