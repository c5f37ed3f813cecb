/*
 * Checks how an API key is shortened for display and what a site status holds before any
 * credential is known. Masking picks one of three forms by the key's length in characters, so the
 * cases sit on both sides of the limits 8 and 12.
 */
#include "ortavi_domain/site.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_domain::site {
namespace {

TEST(MaskApiKey, ByLength) {
  struct Case {
    std::string key;
    std::string masked;
  };
  // Below 8 characters nothing of the key shows. From 8 to 11 the first two and last two stay, and
  // from 12 the first six and last four: "sk-123456789" keeps "sk-123" and "6789".
  const Case cases[] = {
      {"", "••••"},
      {"a", "••••"},
      {"sk-1234", "••••"},                   // 7
      {"sk-12345", "sk••••••45"},            // 8
      {"sk-12345678", "sk••••••78"},         // 11
      {"sk-123456789", "sk-123••••••6789"},  // 12
      {"sk-live-abcdefghijklmnopqrstuvwxyz", "sk-liv••••••wxyz"},
      // Characters, not bytes: each of these is 8 characters.
      {"密钥abcd12", "密钥••••••12"},
      {"ab密钥密钥é😀", "ab••••••é😀"},
      // 7 characters but 21 bytes.
      {"密钥密钥密钥密", "••••"},
      // 12 characters, several of them 4 bytes long.
      {"😀😁😂🤣😃😄abcd😅😆", "😀😁😂🤣😃😄••••••cd😅😆"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
  }
}

TEST(MaskApiKey, LengthOfTheResult) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::string key(n, 'k');
    // 16 is 6 + 6 bullets + 4, and 10 is 2 + 6 + 2, so the result's length reveals only the range,
    // not the key's length.
    std::size_t want = n >= 12 ? 16 : n >= 8 ? 10 : 4;
    // Counted in characters because a bullet takes three bytes in UTF-8.
    EXPECT_EQ(ortavi_platform::unicode::count_chars(mask_api_key(key)), want) << n;
  }
}

TEST(MaskApiKey, NeverSplitsACharacter) {
  // 8 characters: first and last two are multi-byte.
  std::string key = "é密xxxx😀ü";
  std::string masked = mask_api_key(key);
  EXPECT_EQ(masked, "é密••••••😀ü");
}

TEST(MaskApiKey, BadBytesCountOneEach) {
  // "\xE5\xAF" is an unfinished 3-byte character: two characters here.
  std::string key = std::string("\xE5\xAF") + "123456";
  // Two stray bytes and six digits make 8, just enough for the two-and-two form; the stray bytes
  // come through unchanged.
  EXPECT_EQ(mask_api_key(key), std::string("\xE5\xAF") + "••••••56");
  EXPECT_EQ(mask_api_key("\xFF\xFE\xFD"), "••••");
}

TEST(SiteStatusRecord, FixedMembers) {
  SiteStatus s = base_status();
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.site_id, "corvana");
  EXPECT_EQ(s.api_origin, ORTAVI_RELAY_ORIGIN);
  EXPECT_EQ(s.usage_endpoint, std::string(ORTAVI_RELAY_ORIGIN) + "/api/usage/token/");
  EXPECT_EQ(s.credential_state, CredentialState::missing);
  EXPECT_FALSE(s.masked_key || s.usage || s.error);
}

}  // namespace
}  // namespace ortavi_domain::site
