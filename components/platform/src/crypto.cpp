/*
 * Keeps secret bytes in a buffer that overwrites memory before giving it up, and wraps the system
 * random source and OpenSSL's SHA-256 and AES-256-GCM. Decryption fills a local SecretBuffer and
 * hands it over only after the tag check passes. Encryption emits the ciphertext followed by its
 * 16-byte tag, which is the layout decryption takes as input. Both clear the caller's output
 * first, so a call that returns an error leaves it empty.
 */
#include "ortavi_platform/crypto.hpp"

#include <errno.h>
#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace ortavi_platform::crypto {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. Null or zero length does nothing, so release works on an empty buffer.
void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    // The old bytes must be wiped before data_ is overwritten. The source is emptied afterwards so
    // that two buffers never own one block.
    release();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& o) {
  if (this != &o) {
    // Without the self check, releasing here would destroy the bytes that view is about to supply.
    // If append throws, this buffer is left empty.
    release();
    append(o.view());
  }
  return *this;
}

void SecretBuffer::reserve(std::size_t cap) {
  if (cap <= cap_) return;
  char* fresh = static_cast<char*>(std::malloc(cap));
  if (fresh == nullptr) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  // realloc could move the block and leave a stale copy behind, so the old block is copied, wiped
  // over its whole capacity and then freed by hand.
  wipe(data_, cap_);
  std::free(data_);
  data_ = fresh;
  cap_ = cap;
}

void SecretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > cap_) {
    // Doubling keeps repeated appends cheap. With capacity 64 and size 60, adding 10 bytes asks
    // for 128, while adding 200 asks for exactly 260.
    std::size_t want = cap_ == 0 ? 64 : cap_ * 2;
    if (want < size_ + bytes.size()) want = size_ + bytes.size();
    reserve(want);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::resize(std::size_t n) {
  if (n > cap_) reserve(n);
  // Shrinking keeps the block but wipes the dropped tail. Growing leaves the new bytes unset, so
  // the caller must fill them before reading.
  if (n < size_) wipe(data_ + n, size_ - n);
  size_ = n;
}

void SecretBuffer::release() {
  wipe(data_, cap_);
  std::free(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // The high half of each byte goes first, so 0xA7 becomes "a7" and the 32-byte digest becomes 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// getrandom may deliver fewer bytes than asked, so the loop advances until n reaches zero. On
// false the buffer may be partly filled and must not be used.
bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      // A signal interrupted the call before it delivered bytes; nothing was consumed, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string uuid_v4() {
  unsigned char b[16];
  // An empty string is the only failure signal, so callers must test for it.
  if (!random_bytes(b, sizeof b)) return {};
  // The top four bits carry the version, so 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits carry the variant, fixed at binary 10, so 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kTag = 16;

// OpenSSL takes lengths as int, so larger inputs are refused before the casts below could change
// their value.
bool int_size(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

// bad_key means a key of the wrong length, auth_failed means the final tag check was refused, and
// failed covers the rest.
GcmResult aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view ciphertext_and_tag, SecretBuffer* out) {
  out->release();
  if (key.size() != 32) return GcmResult::bad_key;
  if (nonce.size() != 12 || ciphertext_and_tag.size() < kTag || !int_size(aad.size()) ||
      !int_size(ciphertext_and_tag.size())) {
    return GcmResult::failed;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmResult::failed;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1) {
    return GcmResult::failed;
  }
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are authenticated only. They must go in
  // before the ciphertext.
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return GcmResult::failed;
  }
  std::size_t body = ciphertext_and_tag.size() - kTag;
  SecretBuffer plain;
  plain.reserve(body + 16);
  plain.resize(body);
  if (body > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ciphertext_and_tag.data()),
                        static_cast<int>(body)) != 1) {
    return GcmResult::failed;
  }
  std::size_t total = static_cast<std::size_t>(len);
  unsigned char tag[kTag];
  std::memcpy(tag, ciphertext_and_tag.data() + body, kTag);
  // The expected tag has to be set before the final call, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) {
    return GcmResult::failed;
  }
  int fin = 0;
  // Until this succeeds the bytes in plain are unauthenticated, so they stay local and out is
  // untouched.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &fin) != 1) {
    return GcmResult::auth_failed;
  }
  plain.resize(total + static_cast<std::size_t>(fin));
  *out = std::move(plain);
  return GcmResult::ok;
}

// The nonce comes from the caller and reuse is not detected here; GCM loses its protection if one
// key sees the same nonce twice.
GcmResult aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                             std::string_view plaintext, std::string* ciphertext_and_tag) {
  ciphertext_and_tag->clear();
  if (key.size() != 32) return GcmResult::bad_key;
  if (nonce.size() != 12 || !int_size(aad.size()) || !int_size(plaintext.size())) {
    return GcmResult::failed;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmResult::failed;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return GcmResult::failed;
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return GcmResult::failed;
  }
  std::string out(plaintext.size() + 16 + kTag, '\0');
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return GcmResult::failed;
  }
  // With no plaintext, len may still hold the count from the AAD call, so it cannot be used as the
  // ciphertext length.
  std::size_t total = plaintext.empty() ? 0 : static_cast<std::size_t>(len);
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &fin) !=
      1) {
    return GcmResult::failed;
  }
  total += static_cast<std::size_t>(fin);
  // The tag exists only after the final call. It is written straight after the ciphertext: 5
  // plaintext bytes put it at offset 5, and the result is 21 bytes long.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          reinterpret_cast<unsigned char*>(out.data()) + total) != 1) {
    return GcmResult::failed;
  }
  out.resize(total + kTag);
  *ciphertext_and_tag = std::move(out);
  return GcmResult::ok;
}

}  // namespace ortavi_platform::crypto
