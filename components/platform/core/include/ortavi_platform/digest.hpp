// SHA-256 digests and their lowercase hexadecimal text (64 characters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ortavi_platform::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lowercase hexadecimal of any bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Sha256Digest& d) { return to_hex(d.data(), d.size()); }

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256. After finish() the hasher starts over, empty.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256& update(const void* data, std::size_t size);
  Sha256Digest finish();
  std::string finish_hex() { return to_hex(finish()); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ortavi_platform::digest
