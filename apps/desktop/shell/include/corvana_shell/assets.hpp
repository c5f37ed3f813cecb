// The web UI's files, compiled in at build time (Brotli-compressed).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvana_shell {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // from the extension
  const unsigned char* data;      // Brotli stream
  std::size_t size;               // compressed bytes
  std::size_t original_size;
};

// The generated table, sorted by path.
std::span<const Asset> assets();

}  // namespace corvana_shell
