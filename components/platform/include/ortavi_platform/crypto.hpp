// Byte buffers that are wiped when released, SHA-256 and AES-256-GCM
// decryption (OpenSSL), and the system's randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ortavi_platform::crypto {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// Bytes that overwrite their whole capacity with zeros when released (also
// before a growth moves them, and on clear()). Holds keys, record texts and
// decrypted backups.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes) { append(bytes); }
  ~SecretBuffer() { release(); }
  SecretBuffer(SecretBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer& o) : SecretBuffer(o.view()) {}
  SecretBuffer& operator=(const SecretBuffer& o);

  void reserve(std::size_t cap);
  void append(std::string_view bytes);
  // Grows the size by `n` (uninitialised room must be reserved first) or shrinks it.
  void resize(std::size_t n);
  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  // Wipes and frees everything.
  void release();
  bool operator==(const SecretBuffer& o) const { return view() == o.view(); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Lowercase hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// Fills `n` bytes from the system's randomness; false when it failed.
bool random_bytes(void* out, std::size_t n);

// A fresh version-4 UUID in lowercase hyphenated form (36 characters), or ""
// when the system's randomness failed.
std::string uuid_v4();

enum class GcmResult { ok, bad_key, auth_failed, failed };

// AES-256-GCM decryption of `ciphertext_and_tag` (the 16-byte tag last) with
// a 32-byte key, a 12-byte nonce and associated data. On `ok` the plaintext
// is in `out`; on any other answer `out` is empty.
GcmResult aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view ciphertext_and_tag, SecretBuffer* out);
// The matching encryption (tests make legacy backups with it).
GcmResult aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view plaintext, std::string* ciphertext_and_tag);

}  // namespace ortavi_platform::crypto
