// Buffers for keys and for the bytes of records that hold them.
//
// The memory of a SecretBytes or SecretString is overwritten with zeros, its
// whole capacity, whenever it is released: on destruction, on clear(), when
// it is reassigned or moved from, and when it grows into a bigger block. They
// cannot be copied implicitly (use clone()) and have no stream output, so a
// secret is not printed by accident; test frameworks show "[secret]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace ortavi_platform::secret {

// Overwrites memory so that the compiler cannot drop the stores.
void wipe(void* data, std::size_t size);
// Overwrites a string's whole capacity, then empties it.
void wipe(std::string& s);

class SecretBytes {
 public:
  SecretBytes() = default;
  // An empty buffer with room for `capacity` bytes.
  explicit SecretBytes(std::size_t capacity) { reserve(capacity); }
  explicit SecretBytes(std::string_view bytes) { append(bytes); }
  ~SecretBytes() { release(); }

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Growth moves the bytes into a new block and wipes the old one.
  void reserve(std::size_t capacity);
  // New bytes are zero.
  void resize(std::size_t size);
  void append(std::string_view bytes);
  void append(const void* data, std::size_t size) { append(std::string_view(static_cast<const char*>(data), size)); }
  void push_back(std::uint8_t b) { append(&b, 1); }
  // Wipes the contents; keeps the capacity.
  void clear();

  // Equal bytes, compared in time independent of where they differ.
  bool operator==(const SecretBytes& other) const;

  friend void PrintTo(const SecretBytes&, std::ostream* os) { *os << "[secret]"; }

 private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Text held in a SecretBytes (expected, not required, to be UTF-8).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(text) {}
  explicit SecretString(const char* text) : bytes_(std::string_view(text)) {}
  // Takes the text and wipes the string it came from.
  explicit SecretString(std::string&& text);
  explicit SecretString(SecretBytes&& bytes) noexcept : bytes_(std::move(bytes)) {}

  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return bytes_.view(); }
  const char* data() const { return reinterpret_cast<const char*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); }
  const SecretBytes& bytes() const { return bytes_; }

  bool operator==(const SecretString& other) const { return bytes_ == other.bytes_; }

  friend void PrintTo(const SecretString&, std::ostream* os) { *os << "[secret]"; }

 private:
  SecretBytes bytes_;
};

}  // namespace ortavi_platform::secret
