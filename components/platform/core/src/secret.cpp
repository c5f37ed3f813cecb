#include "ortavi_platform/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace ortavi_platform::secret {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
  // Bytes past size() but inside the capacity may hold an earlier, longer
  // value; resizing to the capacity makes all of them reachable.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void SecretBytes::release() {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, capacity - size_);
  const std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) reserve(size > capacity_ * 2 ? size : capacity_ * 2);
  if (size < size_) wipe(data_ + size, size_ - size);
  // Bytes between the old and the new size are already zero: everything past
  // size_ is kept wiped.
  size_ = size;
}

void SecretBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    // Copy into the new block before the old one goes: `bytes` may lie in it.
    SecretBytes grown(need > capacity_ * 2 ? need : capacity_ * 2);
    if (size_ > 0) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, bytes.data(), bytes.size());
    grown.size_ = need;
    *this = std::move(grown);
    return;
  }
  std::memmove(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

void SecretBytes::clear() {
  wipe(data_, size_);
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  if (size_ != other.size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_, other.data_, size_) == 0;
}

SecretString::SecretString(std::string&& text) : bytes_(std::string_view(text)) { wipe(text); }

}  // namespace ortavi_platform::secret
