#include <gtest/gtest.h>

#include <string>

#include "ortavi_adapters/config_reading.hpp"

namespace ortavi_adapters {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

struct ShownCase {
  const char* name;
  std::string text;
  bool shown;
};

TEST(SafeText, BoundariesOfEveryRule) {
  const std::string a39(39, 'a');
  const std::string a20(20, 'a');
  const std::vector<ShownCase> cases = {
      // Length: 240 bytes are shown, 241 are not.
      {"240 bytes", repeat("abcd-", 48), true},
      {"241 bytes", repeat("abcd-", 48) + "x", false},
      {"240 bytes of CJK", repeat("模", 80), true},
      {"243 bytes of CJK", repeat("模", 81), false},
      // Runs of ASCII letters and digits.
      {"39 letters", a39, true},
      {"40 letters", a39 + "b", false},
      {"40 digits", repeat("0123456789", 4), false},
      {"39 mixed", "A1" + std::string(37, 'z'), true},
      {"40 broken by hyphen", a20 + "-" + a20, true},
      {"40 broken by underscore", a20 + "_" + a20, true},
      {"40 broken by a blank", a20 + " " + a20, true},
      {"40 broken by a CJK letter", a20 + "模" + a20, true},
      // Controls.
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"DEL",
       "a\x7f"
       "b",
       false},
      {"C1 NEL",
       "a\xc2\x85"
       "b",
       false},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       true},
      // Markers, in any letter case and percent-encoded.
      {"bearer with blank", "use Bearer abc", false},
      {"BEARER upper", "BEARER abc", false},
      {"bearer without blank", "bearerish", true},
      {"bearer percent blank", "bearer%20abc", false},
      {"token=", "x token=1", false},
      {"TOKEN= upper", "TOKEN=1", false},
      {"token%3D", "token%3Dabc", false},
      {"ToKeN%3d mixed", "ToKeN%3dabc", false},
      {"token alone", "token", true},
      {"apikey=", "ApiKey=1", false},
      {"api_key=", "api_KEY=1", false},
      {"password=", "Password=x", false},
      {"secret=", "sEcReT=x", false},
      {"authorization:", "Authorization: x", false},
      {"authorization alone", "Authorization", true},
      {"test_only", "TEST_ONLY value", false},
      {"PEM", "-----BEGIN PRIVATE KEY", false},
      {"four hyphens begin", "----begin", true},
      {"PEM percent-encoded", "%2D%2D%2D%2D%2Dbegin", false},
      // Vendor key prefixes and their tails.
      {"sk- with 8", "sk-abcdefgh", false},
      {"sk- with 7", "sk-abcdefg", true},
      {"SK- upper", "SK-ABCDEFGH", false},
      {"sk- after a blank", "key sk-abcdefgh", false},
      {"sk- after underscore", "model_sk-abcdefghij", true},
      {"sk- after a letter", "disk-abcdefghij", true},
      {"sk- after a digit", "9sk-abcdefghij", true},
      {"sk- after hyphen", "x-sk-abcdefgh", false},
      {"second occurrence qualifies", "disk-abcdefghij sk-abcdefgh", false},
      {"sk- percent-encoded", "sk%2Dabcdefgh", false},
      {"hf_ with 8", "hf_abcdefgh", false},
      {"hf_ with 7", "hf_abcdefg", true},
      {"ghp_ with 12", "ghp_abcdefghijkl", false},
      {"ghp_ with 11", "ghp_abcdefghijk", true},
      {"gho_ tail with hyphens", "gho_ab-cd_ef-gh-ij", false},
      {"akia with 12", "AKIAABCDEFGHIJKL", false},
      {"akia with 11", "AKIAABCDEFGHIJK", true},
      {"github_pat_ with 12", "github_pat_abcdefghijkl", false},
      {"github_pat_ with 11", "github_pat_abcdefghijk", true},
      {"github_pat_ after underscore", "x_github_pat_abcdefghijkl", true},
      // URLs with a query, fragment or user info.
      {"URL with query", "https://a.example/x?y", false},
      {"URL with fragment", "https://a.example/x#y", false},
      {"URL with user", "https://u@a.example/", false},
      {"URL plain", "https://a.example/v1", true},
      {"@ without scheme", "me@example.com", true},
      {"? without scheme", "what?", true},
      // Ordinary values.
      {"model name", "gpt-5.1-codex", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    const std::string got = safe_text(c.text, {});
    if (c.shown) {
      EXPECT_EQ(got, c.text) << c.name;
    } else {
      EXPECT_EQ(got, "[REDACTED]") << c.name;
    }
  }
}

TEST(SafeText, CollectedSecretsMatchCaseSensitivelyAndDecoded) {
  const Secrets secrets = {"hunter2"};
  EXPECT_EQ(safe_text("pw hunter2 here", secrets), "[REDACTED]");
  EXPECT_EQ(safe_text("hunter%32", secrets), "[REDACTED]");
  EXPECT_EQ(safe_text("HUNTER2", secrets), "HUNTER2");
  EXPECT_EQ(safe_text("hunter", secrets), "hunter");
}

TEST(SecretKey, NamesThatHoldSecrets) {
  for (const char* name : {"apiKey", "API_KEY", "x-api-key", "access_token", "Password", "clientSecret",
                           "Authorization", "credentials", "bearer", "experimental_bearer_token"}) {
    EXPECT_TRUE(secret_key(name)) << name;
  }
  for (const char* name : {"model", "base_url", "key", "auth", "name", "api", "tok"}) {
    EXPECT_FALSE(secret_key(name)) << name;
  }
}

TEST(PushSecret, AddsDecodedFormAndSkipsEmpty) {
  Secrets s;
  push_secret("", s);
  EXPECT_TRUE(s.empty());
  push_secret("p%40ss", s);
  EXPECT_EQ(s, (Secrets{"p%40ss", "p@ss"}));
  push_secret("plain", s);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.back(), "plain");
}

TEST(CollectSecrets, ValuesUnderSecretNamesAndUrlParts) {
  const json::Value doc = json::Value::parse(R"({
    "apiKey": "k1",
    "headers": {"Authorization": {"inner": ["deep", 3, true, null]}},
    "endpoint": "https://bob:pw9@relay.example/v1?sig=S1G&x-token=T0K&page=2&Key=KK&signature=SG#frag",
    "list": ["https://only.example/?auth=AU"],
    "plain": "not a secret",
    "n": 5
  })");
  Secrets s;
  collect_secrets(doc, false, s);
  for (const char* expected : {"k1", "deep", "bob", "pw9", "S1G", "T0K", "KK", "SG", "frag", "AU"}) {
    EXPECT_NE(std::find(s.begin(), s.end(), expected), s.end()) << expected;
  }
  for (const char* not_expected : {"2", "not a secret", "relay.example"}) {
    EXPECT_EQ(std::find(s.begin(), s.end(), not_expected), s.end()) << not_expected;
  }
  for (const auto& secret : s) EXPECT_FALSE(secret.empty());
}

struct UrlCase {
  const char* text;
  const char* shown;
};

TEST(DisplayUrl, Table) {
  const std::vector<UrlCase> cases = {
      {"{env:RELAY_URL}", "[环境引用，未展开]"},
      {"{env:", "[环境引用，未展开]"},
      {"{file:~/url.txt}", "[文件引用，未读取]"},
      {"{env", "[无效或未展开的 URL]"},
      {"not a url", "[无效或未展开的 URL]"},
      {"ftp://files.example.com/", "[不支持展示的 URL]"},
      {"mailto:me@example.com", "[不支持展示的 URL]"},
      {"http://relay.example", "http://relay.example/"},
      {"https://alice:wonder@API.Example.COM:8443/v1?token=abc#top", "https://api.example.com:8443/v1"},
      {"https://relay.example/a%20b/c", "https://relay.example/[REDACTED]"},
      {"https://relay.example/sk-abcdefghijkl", "https://relay.example/[REDACTED]"},
      {"https://relay.example/v1/chat", "https://relay.example/v1/chat"},
  };
  for (const auto& c : cases) {
    Secrets secrets;
    collect_secrets(json::Value(c.text), false, secrets);
    EXPECT_EQ(display_url(c.text, secrets), c.shown) << c.text;
  }
  // A path holding a long run is redacted as a path, the host stays.
  EXPECT_EQ(display_url("https://relay.example/" + std::string(40, 'x'), {}), "https://relay.example/[REDACTED]");
}

TEST(DisplayUrl, UserInfoOfTheUrlItselfRedactsWhenItShowsUp) {
  // The user name "api" is collected from the URL and appears in its host.
  const std::string text = "https://api:pw@API.example.com/v1";
  Secrets secrets;
  collect_secrets(json::Value(text), false, secrets);
  EXPECT_EQ(display_url(text, secrets), "[REDACTED]");
}

}  // namespace
}  // namespace ortavi_adapters
