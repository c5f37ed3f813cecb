// The relay-site account against the real Secret Service (gnome-keyring under
// dbus-run-session, started by scripts/test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ortavi_infrastructure/site.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/uuid.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_infrastructure::site {
namespace {

namespace keychain = ortavi_platform::keychain;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::TestServer;

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}

// Every file of the metadata database ("metadata.sqlite3", its -wal and
// -shm) that holds the key or any 8 bytes of it in a row.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& key) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("metadata.sqlite3", 0) != 0) continue;
    const std::string bytes = TempDir::read(entry.path());
    for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
      if (bytes.find(key.substr(i, 8)) != std::string::npos) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

TEST(SiteKeyring, SaveRefreshAndRemoveAgainstTheSecretService) {
  if (!env_is("ORTAVI_SECRET_SERVICE", "1")) {
    if (env_is("CI", "true")) FAIL() << "no Secret Service: run the tests through scripts/test";
    GTEST_SKIP() << "no Secret Service (scripts/test starts gnome-keyring)";
  }
  TempDir dir;
  TestServer relay;
  relay.on("/api/usage/token/", Reply::json(R"({"code":true,"data":{"object":"token_usage","total_available":5,)"
                                            R"("total_used":1,"total_granted":6,"unlimited_quota":false}})"));
  std::string hex = ortavi_platform::uuid::v4_string() + ortavi_platform::uuid::v4_string();
  std::erase(hex, '-');
  const std::string key = "sk-e2e-" + hex;

  auto open = [&] {
    SiteOptions o;  // the vault is the system keychain
    o.gateway_options.origin = relay.origin();
    o.gateway_options.client.extra_ca_pem = relay.ca_pem();
    return SiteService::open(dir / "metadata.sqlite3", std::move(o));
  };
  std::string ref;
  {
    auto site = open();
    ASSERT_TRUE(site.ok()) << site.error().display();
    auto saved = site->save_key(key, 0, false);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(saved->credential_state, CredentialState::verified);
    auto rec = site->record();
    ASSERT_TRUE(rec.ok() && rec->key_ref.has_value());
    ref = *rec->key_ref;

    // The item is in the keyring, seen through a connection of its own.
    auto item = keychain::secret_service()->get(kKeychainService, ref);
    ASSERT_TRUE(item.ok()) << item.failure().detail;
    EXPECT_EQ(item->view(), key);
    EXPECT_EQ(files_holding(dir.path(), key), std::vector<std::string>{});
    // The scan reads what the index wrote: the masked form is there.
    EXPECT_FALSE(files_holding(dir.path(), *rec->masked).empty());
  }
  {
    // A restart reads the key back from the keyring.
    auto site = open();
    ASSERT_TRUE(site.ok()) << site.error().display();
    auto refreshed = site->refresh(1);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
    EXPECT_EQ(refreshed->credential_state, CredentialState::verified);
    ASSERT_TRUE(refreshed->usage.has_value());
    EXPECT_EQ(refreshed->usage->total_granted, "6");
    const auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + key);

    auto removed = site->remove_key(1);
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(removed->credential_state, CredentialState::missing);
    EXPECT_EQ(removed->error, std::nullopt);
    auto gone = keychain::secret_service()->get(kKeychainService, ref);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(keychain::is_not_found(gone.failure())) << gone.failure().detail;
    EXPECT_EQ(files_holding(dir.path(), key), std::vector<std::string>{});
  }
  EXPECT_EQ(files_holding(dir.path(), key), std::vector<std::string>{});
  // The scan does look at the files it means to.
  EXPECT_TRUE(std::filesystem::exists(dir / "metadata.sqlite3"));
}

}  // namespace
}  // namespace ortavi_infrastructure::site
