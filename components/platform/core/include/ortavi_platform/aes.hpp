// AES-256-GCM through OpenSSL, for the legacy encrypted profile backups.
#pragma once

#include <string>
#include <string_view>

#include "ortavi_platform/secret.hpp"

namespace ortavi_platform::aes {

enum class GcmResult { ok, bad_key, auth_failed, failed };

// Decrypts `ciphertext_and_tag` (the 16-byte tag last) with a 32-byte key, a
// 12-byte nonce and the associated data. On `ok` the plaintext is in `out`
// (a wiped buffer); on any other answer `out` is empty. `bad_key`: the key
// is not 32 bytes; `auth_failed`: the tag does not match (tampered bytes,
// another key, another nonce or other associated data).
GcmResult gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                      std::string_view ciphertext_and_tag, secret::SecretBytes* out);

// The matching encryption; ciphertext with its tag appended.
GcmResult gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plaintext,
                      std::string* ciphertext_and_tag);

}  // namespace ortavi_platform::aes
