/*
 * Encrypts and decrypts whole messages with AES-256-GCM through OpenSSL's EVP calls. The encrypted
 * form is the ciphertext with its 16-byte tag appended, which is also the layout decryption
 * expects. Both directions check sizes, start a context of their own, feed the additional data
 * before the text, and finish with the tag. The output is cleared on entry and filled only on
 * success, so a failed call leaves it empty.
 */
#include "ortavi_platform/aes.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace ortavi_platform::aes {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kTag = 16;

// EVP takes lengths as int, so a larger size would be cut by the casts below.
bool int_size(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

GcmResult gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                      std::string_view ciphertext_and_tag, secret::SecretBytes* out) {
  out->clear();
  if (key.size() != 32) return GcmResult::bad_key;
  // 12 bytes is the nonce length EVP assumes for GCM unless told otherwise, and no call here
  // changes it. Input shorter than a tag is refused so that the subtraction for `body` cannot
  // wrap.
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
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) {
    return GcmResult::failed;
  }
  std::size_t body = ciphertext_and_tag.size() - kTag;
  secret::SecretBytes plain(body + 16);
  plain.resize(body);
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len,
                                    reinterpret_cast<const unsigned char*>(ciphertext_and_tag.data()),
                                    static_cast<int>(body)) != 1) {
    return GcmResult::failed;
  }
  std::size_t total = static_cast<std::size_t>(len);
  unsigned char tag[kTag];
  std::memcpy(tag, ciphertext_and_tag.data() + body, kTag);
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) {
    return GcmResult::failed;
  }
  int fin = 0;
  // Until this succeeds the decrypted bytes are unauthenticated, so they stay in the local
  // `plain`. A changed key, nonce, additional data, ciphertext or tag ends here as auth_failed.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &fin) != 1) {
    return GcmResult::auth_failed;
  }
  plain.resize(total + static_cast<std::size_t>(fin));
  *out = std::move(plain);
  return GcmResult::ok;
}

// The caller must supply a fresh nonce for each message under one key, since repeating one breaks
// GCM. The input views must not point into the output string, which is cleared first.
GcmResult gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plaintext,
                      std::string* ciphertext_and_tag) {
  ciphertext_and_tag->clear();
  if (key.size() != 32) return GcmResult::bad_key;
  if (nonce.size() != 12 || !int_size(aad.size()) || !int_size(plaintext.size())) {
    return GcmResult::failed;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return GcmResult::failed;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return GcmResult::failed;
  }
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) {
    return GcmResult::failed;
  }
  // Sized for the text, 16 spare bytes and the tag, then trimmed: 5 bytes of text get a 37-byte
  // buffer, the tag lands at offset 5, and 21 bytes remain.
  std::string out(plaintext.size() + 16 + kTag, '\0');
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                                              static_cast<int>(plaintext.size())) != 1) {
    return GcmResult::failed;
  }
  // The additional-data call also sets `len`, so with no plaintext it would hold that length
  // instead of zero.
  std::size_t total = plaintext.empty() ? 0 : static_cast<std::size_t>(len);
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &fin) != 1) {
    return GcmResult::failed;
  }
  total += static_cast<std::size_t>(fin);
  // The tag exists only after the final call.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          reinterpret_cast<unsigned char*>(out.data()) + total) != 1) {
    return GcmResult::failed;
  }
  out.resize(total + kTag);
  *ciphertext_and_tag = std::move(out);
  return GcmResult::ok;
}

}  // namespace ortavi_platform::aes
