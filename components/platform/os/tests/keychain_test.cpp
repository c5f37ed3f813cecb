#include "ortavi_platform/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ortavi_platform/uuid.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"

namespace keychain = ortavi_platform::keychain;

namespace {

// The store / read / replace / delete / missing sequence every backend passes.
void exercise(keychain::Keychain& kc, const std::string& service) {
  std::string account = ortavi_platform::uuid::v4_string();
  auto missing = kc.get(service, account);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(keychain::is_not_found(missing.failure())) << missing.failure().detail;

  ASSERT_TRUE(kc.set(service, account, "first").ok());
  auto got = kc.get(service, account);
  ASSERT_TRUE(got.ok()) << got.failure().detail;
  EXPECT_EQ(got->view(), "first");

  ASSERT_TRUE(kc.set(service, account,
                     std::string("\0\xff"
                                 "binary",
                                 8))
                  .ok());
  got = kc.get(service, account);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), std::string_view("\0\xff"
                                          "binary",
                                          8));

  // Same account under another service is another item.
  EXPECT_TRUE(keychain::is_not_found(kc.get(service + ".other", account).failure()));

  ASSERT_TRUE(kc.remove(service, account).ok());
  EXPECT_TRUE(keychain::is_not_found(kc.get(service, account).failure()));
  auto again = kc.remove(service, account);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(keychain::is_not_found(again.failure()));
}

TEST(Keychain, FakeBehavesLikeAKeychain) {
  ortavi_platform_testing::FakeKeychain kc;
  exercise(kc, "com.ortavi.test");
  EXPECT_EQ(kc.size(), 0u);
}

TEST(Keychain, FakeInjectedFailuresAreNotMissingItems) {
  ortavi_platform_testing::FakeKeychain kc;
  ASSERT_TRUE(kc.set("s", "a", "pw").ok());
  kc.fail(ortavi_platform_testing::FakeKeychain::Op::get, true, 1);
  EXPECT_TRUE(kc.get("s", "a").ok());
  auto failed = kc.get("s", "a");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(keychain::is_not_found(failed.failure()));
  EXPECT_EQ(failed.kind(), keychain::KeyError::unavailable);
  kc.fail(ortavi_platform_testing::FakeKeychain::Op::set);
  EXPECT_FALSE(kc.set("s", "b", "pw").ok());
  EXPECT_FALSE(kc.contains("s", "b"));
  kc.fail(ortavi_platform_testing::FakeKeychain::Op::remove);
  EXPECT_FALSE(kc.remove("s", "a").ok());
  kc.clear_failures();
  EXPECT_TRUE(kc.remove("s", "a").ok());
}

bool secret_service_expected() {
  const char* v = std::getenv("ORTAVI_SECRET_SERVICE");
  return v != nullptr && std::string(v) == "1";
}

bool in_ci() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string(v) == "true";
}

TEST(Keychain, SecretServiceAgainstARealKeyring) {
  if (!secret_service_expected()) {
    if (in_ci()) FAIL() << "no Secret Service: run the tests through scripts/test";
    GTEST_SKIP() << "no Secret Service (scripts/test starts gnome-keyring)";
  }
  auto kc = keychain::secret_service();
  exercise(*kc, "com.ortavi.desktop.test");
}

}  // namespace
