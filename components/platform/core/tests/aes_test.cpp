/*
 * Checks AES-GCM sealing and opening: one text makes the round trip, then variations on its key,
 * associated data or sealed bytes must each be refused with the expected result.
 */
#include "ortavi_platform/aes.hpp"

#include <gtest/gtest.h>

namespace aes = ortavi_platform::aes;

namespace {

TEST(AesGcm, RoundTripAndEveryTamperFails) {
  std::string key(32, 'k');
  std::string nonce(12, 'n');
  std::string sealed;
  ASSERT_EQ(aes::gcm_encrypt(key, nonce, "label", "secret text", &sealed), aes::GcmResult::ok);
  // 11 bytes of ciphertext, as long as the text, and a 16-byte tag.
  EXPECT_EQ(sealed.size(), 11u + 16u);
  ortavi_platform::secret::SecretBytes plain;
  ASSERT_EQ(aes::gcm_decrypt(key, nonce, "label", sealed, &plain), aes::GcmResult::ok);
  EXPECT_EQ(plain.view(), "secret text");

  struct Case {
    const char* what;
    std::string key, nonce, aad, data;
    aes::GcmResult want;
  };
  std::string flipped = sealed;
  // Byte 3 lies in the ciphertext; the last byte, changed below, lies in the tag.
  flipped[3] ^= 1;
  std::string bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  std::string other_key(32, 'K');
  const Case cases[] = {
      {"flipped ciphertext byte", key, nonce, "label", flipped, aes::GcmResult::auth_failed},
      {"flipped tag byte", key, nonce, "label", bad_tag, aes::GcmResult::auth_failed},
      {"other associated data", key, nonce, "label2", sealed, aes::GcmResult::auth_failed},
      {"other key", other_key, nonce, "label", sealed, aes::GcmResult::auth_failed},
      {"31-byte key", std::string(31, 'k'), nonce, "label", sealed, aes::GcmResult::bad_key},
      {"shorter than a tag", key, nonce, "label", sealed.substr(0, 15), aes::GcmResult::failed},
  };
  for (const Case& c : cases) {
    // Starts with content, so the check for empty shows that a failed decryption clears what the
    // caller passed in.
    ortavi_platform::secret::SecretBytes out(std::string_view("stale"));
    EXPECT_EQ(aes::gcm_decrypt(c.key, c.nonce, c.aad, c.data, &out), c.want) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
