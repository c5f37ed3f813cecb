#include "ortavi_platform/keychain.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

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

// A held call (a locked keyring's prompt open) waits, and cancelling ends it
// with `cancelled` having stored nothing; a call started later runs as usual.
TEST(Keychain, FakeHeldCallsEndWhenCancelled) {
  using Op = ortavi_platform_testing::FakeKeychain::Op;
  ortavi_platform_testing::FakeKeychain kc;
  EXPECT_EQ(kc.cancel_waiting(), 0);
  kc.hold(Op::set);
  auto held = std::async(std::launch::async, [&] { return kc.set("s", "a", "pw"); });
  ASSERT_TRUE(kc.wait_for_held(1));
  EXPECT_EQ(kc.cancel_waiting(), 1);
  auto r = held.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(keychain::is_cancelled(r.failure()));
  EXPECT_FALSE(kc.contains("s", "a"));
  // Released, not cancelled: the call goes through.
  auto released = std::async(std::launch::async, [&] { return kc.set("s", "a", "pw"); });
  ASSERT_TRUE(kc.wait_for_held(1));
  kc.release();
  EXPECT_TRUE(released.get().ok());
  EXPECT_TRUE(kc.contains("s", "a"));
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
  // Nothing in progress: nothing to cancel, and later calls are unaffected.
  EXPECT_EQ(kc->cancel_waiting(), 0);
  exercise(*kc, "com.ortavi.desktop.test");
}

// The login keyring locked, as after a desktop log-in without its password:
// a store asks the keyring to unlock, which opens a real unlock prompt
// (gcr-prompter on the virtual display) and holds the call for as long as
// the prompt is open. Cancelling ends the call, dismisses the prompt and
// stores nothing. Runs alone (it locks the collection), under
// scripts/with-display and scripts/with-keyring with ORTAVI_LOCKED_KEYRING=1.
bool bus_name_owned(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

// Items with these attributes, locked ones too, found without unlocking.
int items_with(SecretService* service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("com.ortavi.desktop.locked"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* found = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attrs);
  int n = static_cast<int>(g_list_length(found));
  g_list_free_full(found, g_object_unref);
  return n;
}

TEST(LockedKeyring, AStoreWaitsOnTheUnlockPromptUntilCancelled) {
  const char* on = std::getenv("ORTAVI_LOCKED_KEYRING");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "runs alone, as the test KeychainLockedKeyring";
  ASSERT_TRUE(secret_service_expected()) << "no Secret Service";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display for the prompter";
  // The prompter the bus starts on demand must reach the virtual display.
  ASSERT_EQ(std::system("dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1"), 0);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, login);
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  g_list_free(objects);
  ASSERT_TRUE(secret_collection_get_locked(login));
  ASSERT_FALSE(bus_name_owned(bus, "org.gnome.keyring.SystemPrompter"));

  auto kc = keychain::secret_service();
  const std::string account = ortavi_platform::uuid::v4_string();
  auto store = std::async(std::launch::async, [&] { return kc->set("com.ortavi.desktop.locked", account, "pw"); });
  // The prompt is up once the prompter owns its name; the store still waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!bus_name_owned(bus, "org.gnome.keyring.SystemPrompter") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(bus_name_owned(bus, "org.gnome.keyring.SystemPrompter")) << "no unlock prompt came up";
  EXPECT_EQ(store.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the store did not wait on the prompt";

  // Any keychain of the process cancels it: the shell's and the site's are two.
  EXPECT_EQ(keychain::system_keychain().cancel_waiting(), 1);
  auto stored = store.get();
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(keychain::is_cancelled(stored.failure())) << stored.failure().detail;
  EXPECT_EQ(items_with(service, account), 0);
  EXPECT_TRUE(secret_collection_get_locked(login));
  EXPECT_EQ(kc->cancel_waiting(), 0);

  g_object_unref(login);
  g_object_unref(service);
  g_object_unref(bus);
}

}  // namespace
