/*
 * Checks hashing, random identifiers, authenticated encryption and the secret buffer through their
 * public functions. Hashes are compared with published digests, identifiers by form and
 * uniqueness. The encryption test seals one message, opens it again, then derives damaged inputs
 * from that same sealed text, so its later cases depend on the first step succeeding.
 */
#include "ortavi_platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crypto = ortavi_platform::crypto;

namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, UuidV4Form) {
  std::set<std::string> seen;
  auto well_formed = [](const std::string& u) {
    // The length test comes first so the fixed indices stay in range. Index 14 holds the version
    // digit; index 19 holds the variant, whose top bits 10 allow only 8, 9, a or b.
    if (u.size() != 36 || u[14] != '4' || std::string("89ab").find(u[19]) == std::string::npos) {
      return false;
    }
    for (std::size_t i = 0; i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash and for a dash in the wrong place.
      if (dash != (u[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(u[i]) == std::string::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 50; ++i) {
    std::string u = crypto::uuid_v4();
    EXPECT_TRUE(well_formed(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, GcmRoundTripAndEveryTamperFails) {
  std::string key(32, 'k');
  std::string nonce(12, 'n');
  std::string sealed;
  ASSERT_EQ(crypto::aes256_gcm_encrypt(key, nonce, "label", "secret text", &sealed),
            crypto::GcmResult::ok);
  // The 11 bytes of text are followed by a 16-byte tag; the nonce isn't part of the output.
  EXPECT_EQ(sealed.size(), 11u + 16u);
  crypto::SecretBuffer plain;
  ASSERT_EQ(crypto::aes256_gcm_decrypt(key, nonce, "label", sealed, &plain),
            crypto::GcmResult::ok);
  EXPECT_EQ(plain.view(), "secret text");

  struct Case {
    const char* what;
    std::string key, nonce, aad, data;
    crypto::GcmResult want;
  };
  std::string flipped = sealed;
  // Byte 3 lies in the ciphertext, bytes 0 to 10, while the last byte changed below belongs to the
  // tag.
  flipped[3] ^= 1;
  std::string bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  std::string other_key(32, 'K');
  const Case cases[] = {
      {"flipped ciphertext byte", key, nonce, "label", flipped, crypto::GcmResult::auth_failed},
      {"flipped tag byte", key, nonce, "label", bad_tag, crypto::GcmResult::auth_failed},
      {"other associated data", key, nonce, "label2", sealed, crypto::GcmResult::auth_failed},
      {"other key", other_key, nonce, "label", sealed, crypto::GcmResult::auth_failed},
      {"31-byte key", std::string(31, 'k'), nonce, "label", sealed, crypto::GcmResult::bad_key},
      {"shorter than a tag", key, nonce, "label", sealed.substr(0, 15), crypto::GcmResult::failed},
  };
  for (const Case& c : cases) {
    // The buffer starts non-empty, so the check below passes only if a failed decrypt clears old
    // content.
    crypto::SecretBuffer out(std::string_view("stale"));
    EXPECT_EQ(crypto::aes256_gcm_decrypt(c.key, c.nonce, c.aad, c.data, &out), c.want) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(Crypto, SecretBufferGrowsAndReleases) {
  crypto::SecretBuffer b;
  for (int i = 0; i < 100; ++i) b.append("0123456789");
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_GE(b.capacity(), 1000u);
  crypto::SecretBuffer c = b;
  EXPECT_EQ(c, b);
  crypto::SecretBuffer d = std::move(c);
  // A moved-from SecretBuffer must be empty, which is stricter than the usual valid but
  // unspecified state.
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(d.view().substr(0, 10), "0123456789");
  d.resize(5);
  EXPECT_EQ(d.view(), "01234");
  d.release();
  // Size zero wouldn't be enough here: release must give up the storage as well.
  EXPECT_EQ(d.capacity(), 0u);
}

}  // namespace
