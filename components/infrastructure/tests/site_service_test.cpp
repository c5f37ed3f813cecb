/*
 * Exercises SiteService against a real SQLite file and a fake keychain, first with a scripted
 * balance check and at the end through HTTPS to a loopback server. A call that changes or checks
 * the key passes the generation the caller last saw. Tests then compare up to four views: the
 * returned status, the stored row, the items in the keychain and the queue of items still to be
 * deleted. The key itself lives in the keychain under a random reference, the row holds that
 * reference, and the balance and last error live in memory. Fault points are shared state, so
 * tests that arm one reset it again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_infrastructure/metadata.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform/uuid.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"
#include "ortavi_platform_testing/fault_points.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_infrastructure::site {
namespace {

namespace fault = ortavi_platform::fault;
namespace keychain = ortavi_platform::keychain;
namespace sqlite = ortavi_platform::sqlite;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::TestServer;
using Op = ortavi_platform_testing::FakeKeychain::Op;

// Two different keys with no blanks or control characters, so both pass the input check, and a
// mix-up of old and new shows in gw_->keys or in the keychain.
constexpr const char* kKey = "sk-first-key-0123456789";
constexpr const char* kKey2 = "sk-second-key-abcdefghij";

// The code is repeated in the message, so a failed expectation that prints the error names the
// scripted case.
AppError err(const char* code, bool retryable = false) {
  return AppError::make(code, std::string("check failed: ") + code, retryable);
}

// Only the available total varies; tests tell one balance from another by it, such as "100" from
// the default answer and "7" from a later refresh.
KeyUsage usage(std::string available) {
  KeyUsage u;
  u.total_available = std::move(available);
  u.total_used = "1";
  u.total_granted = "2";
  u.fetched_at = "2026-01-01T00:00:00.000Z";
  return u;
}

// Answers the balance check as the test scripts it and records the keys it saw.
class ScriptedGateway final : public UsageGateway {
 public:
  // Succeeds unless a test replaces it, so a plain save ends as verified. A replacement lasts
  // until the next one or until open() builds a new gateway.
  std::function<Result<KeyUsage>(const Secret&)> answer = [](const Secret&) -> Result<KeyUsage> {
    return usage("100");
  };
  std::vector<std::string> keys;

  // The key is recorded before the answer runs, so a check that fails still counts. An empty list
  // therefore proves that the service asked for no balance at all.
  Result<KeyUsage> fetch(const Secret& key) override {
    keys.emplace_back(key.text());
    return answer(key);
  }
};

// A vault over another one that says the store is not there.
class UnsupportedVault final : public CredentialVault {
 public:
  explicit UnsupportedVault(keychain::Keychain& kc) : inner_(kc) {}
  // The only call that is not forwarded. put() would still work on the inner vault, so a refused
  // save under this class comes from the service asking supported() first.
  bool supported() const override { return false; }
  Status put(std::string_view r, const Secret& s) override { return inner_.put(r, s); }
  Result<Secret> get(std::string_view r) override { return inner_.get(r); }
  Status remove(std::string_view r) override { return inner_.remove(r); }

 private:
  SystemVault inner_;
};

// Folds success and failure into one string, so a test can compare an expected code in one line
// and a surprise success prints as "ok".
template <class R>
std::string code_of(const R& r) {
  return r.ok() ? "ok" : r.error().code;
}

class SiteServiceTest : public ::testing::Test {
 protected:
  // Faults are cleared before the service opens, because opening runs database code that a fault
  // left armed by an earlier test could hit.
  void SetUp() override {
    fault::reset();
    open();
  }
  // A test that stops at a failed ASSERT while a fault is armed skips its own reset; this one
  // still runs.
  void TearDown() override { fault::reset(); }

  std::filesystem::path db_path() const { return dir_ / "metadata.sqlite3"; }

  // Also serves as a restart: a second call opens the same file and keychain with a new service,
  // so what is on disk survives and what was cached is gone. A failed ASSERT here leaves only this
  // helper, with site_ empty.
  void open(bool supported = true) {
    // Ends the earlier service before the new one opens the file. The gateway it owned goes too,
    // so a gw_ value copied before this call must not be used after it.
    site_.reset();
    SiteOptions o;
    if (supported) {
      o.vault = std::make_unique<SystemVault>(kc_);
    } else {
      o.vault = std::make_unique<UnsupportedVault>(kc_);
    }
    auto g = std::make_unique<ScriptedGateway>();
    // Taken before ownership moves into the options. The service owns the gateway from then on, so
    // the pointer is good until the next open().
    gw_ = g.get();
    o.gateway = std::move(g);
    auto s = SiteService::open(db_path(), std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().display();
    site_.emplace(std::move(s).value());
  }

  // A second connection, standing in for another process.
  sqlite::Database other() {
    auto db = sqlite::Database::open(db_path().string(), sqlite::kReadWrite);
    EXPECT_TRUE(db.ok());
    // Waits up to five seconds for a lock held by the service instead of failing at once as busy.
    EXPECT_TRUE(db->busy_timeout(5000).ok());
    return std::move(db).value();
  }

  // Reads the stored row, without what status() lays over it: when the keychain item is missing,
  // status() says vault_unavailable while this still says verified. A failed read marks the test
  // as failed and gives a default record.
  CredentialRecord row() {
    auto r = site_->record();
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : CredentialRecord{};
  }

  // Uses a connection of its own, so only committed queue entries show. The sort gives a fixed
  // order, since the references are random.
  std::vector<std::string> queued() {
    auto db = other();
    auto st = db.prepare("SELECT key_ref FROM site_credential_cleanup ORDER BY key_ref");
    std::vector<std::string> out;
    while (st.ok() && st->step().value_or(false)) out.push_back(*st->row().text(0));
    return out;
  }

  bool in_keychain(const std::string& ref) const { return kc_.contains(kKeychainService, ref); }

  // For saves that must succeed. The caller passes the current generation, and success raises it
  // by one. With unverified set, the key may be stored although its balance check failed.
  SiteStatus save(const char* key, std::uint64_t gen, bool unverified = false) {
    auto r = site_->save_key(key, gen, unverified);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : SiteStatus{};
  }

  // Order matters here: members are destroyed from last to first, so the service closes before the
  // keychain its vault refers to, and before the directory that holds its database.
  TempDir dir_;
  ortavi_platform_testing::FakeKeychain kc_;
  ScriptedGateway* gw_ = nullptr;
  std::optional<SiteService> site_;
};

// Generation 0 marks a database in which nothing has changed yet, which is why the first save in
// the other tests passes 0.
TEST_F(SiteServiceTest, FreshDatabaseHasNoKey) {
  auto st = site_->status();
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_TRUE(st->configured);
  EXPECT_EQ(st->site_id, "corvana");
  EXPECT_EQ(st->api_origin, ORTAVI_RELAY_ORIGIN);
  EXPECT_EQ(st->usage_endpoint, std::string(ORTAVI_RELAY_ORIGIN) + "/api/usage/token/");
  EXPECT_EQ(st->credential_generation, 0u);
  EXPECT_EQ(st->credential_state, CredentialState::missing);
  EXPECT_EQ(st->masked_key, std::nullopt);
  EXPECT_EQ(st->usage, std::nullopt);
  EXPECT_EQ(st->error, std::nullopt);
}

TEST_F(SiteServiceTest, DefaultOpenUsesTheBuiltInRelay) {
  TempDir other_dir;
  // Without options the service builds its own vault and gateway. The separate directory keeps
  // this one off the database the fixture already has open.
  auto plain = SiteService::open(other_dir / "metadata.sqlite3");
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  auto st = plain->status();
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(st->api_origin, ortavi_domain::site::base_status().api_origin);
  EXPECT_EQ(st->usage_endpoint, ortavi_domain::site::usage_endpoint());
  EXPECT_EQ(st->error, std::nullopt);
}

TEST_F(SiteServiceTest, SaveStoresTheKeyInTheVaultAndOnlyItsReferenceInTheRow) {
  auto st = save(kKey, 0);
  EXPECT_EQ(st.credential_generation, 1u);
  EXPECT_EQ(st.credential_state, CredentialState::verified);
  EXPECT_EQ(st.masked_key, ortavi_domain::site::mask_api_key(kKey));
  ASSERT_TRUE(st.usage.has_value());
  EXPECT_EQ(st.usage->total_available, "100");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(gw_->keys, std::vector<std::string>{kKey});

  const CredentialRecord rec = row();
  ASSERT_TRUE(rec.key_ref.has_value());
  // The reference is a random version 4 UUID, so nothing about the key can be read from the row.
  // Parsing it and printing it again must give the same text, which pins the one spelling used as
  // the keychain name.
  auto id = ortavi_platform::uuid::parse(*rec.key_ref);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(ortavi_platform::uuid::to_string(*id), *rec.key_ref);  // lowercase form
  EXPECT_EQ(kc_.size(), 1u);
  auto stored = kc_.get(kKeychainService, *rec.key_ref);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->view(), kKey);
}

TEST_F(SiteServiceTest, RefusedKeysSendNothingAndChangeNothing) {
  // 4097 bytes is one past the limit. The others are an empty key, a tab, a trailing newline, a
  // no-break space (two bytes in UTF-8) and a plain space. Generation 0 is current and the
  // unverified save is allowed, so only the form of the key can cause the refusal.
  for (std::string key : {std::string(4097, 'k'), std::string(), std::string("sk\tkey"), std::string("sk-key\n"),
                          std::string("sk-\u00a0key"), std::string("sk key")}) {
    auto r = site_->save_key(key, 0, true);
    ASSERT_EQ(code_of(r), "INPUT_INVALID");
    EXPECT_EQ(r.error().message, "Key 不能为空、包含空白或控制字符，长度不能超过 4096 字节。");
  }
  EXPECT_TRUE(gw_->keys.empty());
  EXPECT_EQ(row().generation, 0u);
  EXPECT_EQ(kc_.size(), 0u);
}

TEST_F(SiteServiceTest, StaleGenerationSendsNoRequest) {
  save(kKey, 0);
  // Drops the entry of the first save, so the empty list at the end speaks for the stale calls
  // alone.
  gw_->keys.clear();
  // The current generation is 1, so these lie one below and one above it: the number must match
  // exactly, and a higher one is refused like an older one.
  for (std::uint64_t stale : {0u, 2u}) {
    auto saved = site_->save_key(kKey2, stale, false);
    ASSERT_EQ(code_of(saved), "CREDENTIAL_GENERATION_CONFLICT");
    EXPECT_EQ(saved.error().message, "Key 已发生变化，请刷新状态后重试。");
    EXPECT_TRUE(saved.error().retryable);
    EXPECT_EQ(code_of(site_->refresh(stale)), "CREDENTIAL_GENERATION_CONFLICT");
    EXPECT_EQ(code_of(site_->remove_key(stale)), "CREDENTIAL_GENERATION_CONFLICT");
  }
  EXPECT_TRUE(gw_->keys.empty());
  EXPECT_EQ(row().generation, 1u);
  EXPECT_EQ(kc_.size(), 1u);
}

TEST_F(SiteServiceTest, FailedChecksAndTheUnverifiedSave) {
  struct Case {
    const char* check;
    bool allow;
    bool saved;
  };
  // Allowing an unverified save helps only when the check could not settle whether the key is
  // good. KEY_INVALID and INPUT_INVALID are refused even then, and without the permission every
  // failure listed is refused.
  const Case cases[] = {
      {"KEY_INVALID", false, false},    {"KEY_INVALID", true, false},
      {"INPUT_INVALID", true, false},   {"NETWORK_TIMEOUT", false, false},
      {"NETWORK_TIMEOUT", true, true},  {"KEY_PERMISSION_DENIED", true, true},
      {"SITE_UNAVAILABLE", true, true}, {"SITE_RESPONSE_INVALID", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.check) + (c.allow ? " allowed" : ""));
    // Read anew for each case because saved ones raise it. The first four cases all see 0, the
    // next three move it to 1, 2 and 3, and the last, refused one starts and ends at 3 with one
    // item.
    const std::uint64_t before = row().generation;
    const std::size_t items = kc_.size();
    // Captures the loop's case by reference, which holds because the answer is used only by the
    // save in the same round.
    gw_->answer = [&](const Secret&) -> Result<KeyUsage> { return err(c.check, true); };
    auto r = site_->save_key(kKey, before, c.allow);
    if (!c.saved) {
      ASSERT_EQ(code_of(r), c.check);
      EXPECT_EQ(row().generation, before);
      EXPECT_EQ(kc_.size(), items);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->credential_generation, before + 1);
    EXPECT_EQ(r->credential_state, CredentialState::saved_unverified);
    EXPECT_EQ(r->usage, std::nullopt);
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->error->code, c.check);
    EXPECT_EQ(row().state, CredentialState::saved_unverified);
    EXPECT_EQ(kc_.size(), 1u);  // the earlier item went
  }
}

TEST_F(SiteServiceTest, SecondKeyRemovesTheFirstItemOrQueuesIt) {
  save(kKey, 0);
  const std::string first = *row().key_ref;
  save(kKey2, 1);
  EXPECT_FALSE(in_keychain(first));
  EXPECT_TRUE(queued().empty());

  const std::string second = *row().key_ref;
  // From here the keychain refuses deletions. The third save still goes through, and only the
  // second key's item is left over.
  kc_.fail(Op::remove);
  auto st = save(kKey, 2);
  EXPECT_EQ(st.credential_generation, 3u);
  // A pending clean-up does not lower the state: the new key was checked and stored, and the error
  // is reported beside it.
  EXPECT_EQ(st.credential_state, CredentialState::verified);
  ASSERT_TRUE(st.error.has_value());
  EXPECT_EQ(st.error->code, "VAULT_CLEANUP_PENDING");
  EXPECT_TRUE(st.error->retryable);
  EXPECT_TRUE(st.usage.has_value());
  EXPECT_TRUE(in_keychain(second));
  EXPECT_EQ(queued(), std::vector<std::string>{second});

  kc_.clear_failures();
  // Two items exist now, the live one and the queued one. Removing the key deletes both, so a
  // later change also works off what an earlier one left behind.
  st = *site_->remove_key(3);
  EXPECT_EQ(st.credential_state, CredentialState::missing);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(kc_.size(), 0u);
}

TEST_F(SiteServiceTest, RefreshTransitions) {
  // With no key saved, refresh fails outright, unlike a failed balance check, which comes back as
  // a successful result with the error inside the status. Trying again cannot help, so it is not
  // retryable.
  EXPECT_EQ(code_of(site_->refresh(0)), "KEY_MISSING");
  EXPECT_FALSE(site_->refresh(0).error().retryable);

  save(kKey, 0);
  gw_->keys.clear();

  // 403: the state stays and the earlier balance of this generation stays.
  gw_->answer = [](const Secret&) -> Result<KeyUsage> { return err("KEY_PERMISSION_DENIED"); };
  auto st = *site_->refresh(1);
  EXPECT_EQ(st.credential_state, CredentialState::verified);
  EXPECT_EQ(st.error->code, "KEY_PERMISSION_DENIED");
  ASSERT_TRUE(st.usage.has_value());
  EXPECT_EQ(st.usage->total_available, "100");
  EXPECT_EQ(gw_->keys, std::vector<std::string>{kKey});  // the key read back from the vault

  // 401: invalid, without a new generation.
  gw_->answer = [](const Secret&) -> Result<KeyUsage> { return err("KEY_INVALID"); };
  st = *site_->refresh(1);
  EXPECT_EQ(st.credential_state, CredentialState::invalid);
  EXPECT_EQ(st.credential_generation, 1u);
  // The row is checked as well as the answer, since this state has to outlive the service while
  // the balance and the error do not.
  EXPECT_EQ(row().state, CredentialState::invalid);

  // A later balance turns it back.
  gw_->answer = [](const Secret&) -> Result<KeyUsage> { return usage("7"); };
  // Uses generation 1 again: refreshing changes the state but not the generation, so a caller's
  // number stays good across any number of refreshes.
  st = *site_->refresh(1);
  EXPECT_EQ(st.credential_state, CredentialState::verified);
  EXPECT_EQ(st.credential_generation, 1u);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.usage->total_available, "7");
}

TEST_F(SiteServiceTest, RefreshWithTheItemGoneShowsTheVaultUnavailable) {
  save(kKey, 0);
  const std::string ref = *row().key_ref;
  ASSERT_TRUE(kc_.remove(kKeychainService, ref).ok());  // deleted outside the application
  gw_->keys.clear();
  // Losing the item is reported inside a successful status, and no request is sent because there
  // is no key to send.
  auto st = *site_->refresh(1);
  EXPECT_EQ(st.credential_state, CredentialState::vault_unavailable);
  EXPECT_EQ(st.error->code, "VAULT_KEY_MISSING");
  EXPECT_EQ(st.error->message, "系统凭据库中未找到已保存的 Key，请重新保存。");
  EXPECT_TRUE(gw_->keys.empty());
  EXPECT_EQ(row().state, CredentialState::verified);  // stored state untouched
  // A plain status() repeats what the last refresh found, although the row still says verified.
  EXPECT_EQ(site_->status()->credential_state, CredentialState::vault_unavailable);

  ASSERT_TRUE(kc_.set(kKeychainService, ref, kKey).ok());
  // The item is back but cannot be read. That gives a different code from a missing item, since
  // saving the key again is the cure only for the latter.
  kc_.fail(Op::get);
  st = *site_->refresh(1);
  EXPECT_EQ(st.credential_state, CredentialState::vault_unavailable);
  EXPECT_EQ(st.error->code, "VAULT_UNAVAILABLE");

  // An item changed into something that is no key.
  kc_.clear_failures();
  // The blank makes the stored text fail the same input check as a typed key. The vault did answer
  // this time, so the state shown is the row's verified again.
  ASSERT_TRUE(kc_.set(kKeychainService, ref, "two words").ok());
  st = *site_->refresh(1);
  EXPECT_EQ(st.error->code, "INPUT_INVALID");
  EXPECT_EQ(st.credential_state, CredentialState::verified);
}

TEST_F(SiteServiceTest, RemoveTransitions) {
  auto st = *site_->remove_key(0);  // nothing saved: still a change
  EXPECT_EQ(st.credential_generation, 1u);
  EXPECT_EQ(st.credential_state, CredentialState::missing);

  // The removal above took the generation from 0 to 1, so this save passes 1 and makes it 2, and
  // the next removal makes it 3.
  save(kKey, 1);
  const std::string ref = *row().key_ref;
  st = *site_->remove_key(2);
  EXPECT_EQ(st.credential_generation, 3u);
  EXPECT_EQ(st.credential_state, CredentialState::missing);
  EXPECT_EQ(st.masked_key, std::nullopt);
  EXPECT_EQ(st.usage, std::nullopt);
  EXPECT_FALSE(in_keychain(ref));
  const CredentialRecord rec = row();
  EXPECT_EQ(rec.key_ref, std::nullopt);
  EXPECT_EQ(rec.masked, std::nullopt);

  // Repeating the removal with the number it already used is refused, so a request sent twice
  // changes the row once.
  EXPECT_EQ(code_of(site_->remove_key(2)), "CREDENTIAL_GENERATION_CONFLICT");
  EXPECT_EQ(row().generation, 3u);
}

TEST_F(SiteServiceTest, RestartKeepsTheRowButNotTheCaches) {
  gw_->answer = [](const Secret&) -> Result<KeyUsage> { return err("NETWORK_TIMEOUT", true); };
  save(kKey, 0, true);
  // Makes sure the error is there before the restart; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(site_->status()->error.has_value());
  open();
  auto st = *site_->status();
  EXPECT_EQ(st.credential_generation, 1u);
  EXPECT_EQ(st.credential_state, CredentialState::saved_unverified);
  EXPECT_EQ(st.masked_key, ortavi_domain::site::mask_api_key(kKey));
  EXPECT_EQ(st.usage, std::nullopt);
  EXPECT_EQ(st.error, std::nullopt);
}

TEST_F(SiteServiceTest, GenerationMovingDuringTheCheckDiscardsIt) {
  save(kKey, 0);
  const std::string live = *row().key_ref;
  // Another process saves while our check is in flight.
  gw_->answer = [&](const Secret&) -> Result<KeyUsage> {
    // Commits from inside the balance check. This works only while the service holds no write
    // transaction during the request; if it did, this connection would wait five seconds and fail.
    EXPECT_TRUE(other().run("UPDATE site_credential_state SET generation=generation+1").ok());
    return usage("1");
  };
  // Generation 1 was right when the call began, but the row is at 2 when the check returns. The
  // service must compare again after the check, or it would overwrite the other change.
  auto saved = site_->save_key(kKey2, 1, false);
  ASSERT_EQ(code_of(saved), "CREDENTIAL_GENERATION_CONFLICT");
  EXPECT_EQ(kc_.size(), 1u);  // no item stored for the refused save
  EXPECT_TRUE(in_keychain(live));
  EXPECT_EQ(row().key_ref, live);

  // Refresh: the result of the check is not recorded.
  gw_->answer = [&](const Secret&) -> Result<KeyUsage> {
    EXPECT_TRUE(other().run("UPDATE site_credential_state SET generation=generation+1").ok());
    return err("KEY_INVALID");
  };
  // Starts at 2 and finds 3 afterwards. The KEY_INVALID answer may concern a key that has been
  // replaced, so neither the row's state nor the cached error takes it over.
  ASSERT_EQ(code_of(site_->refresh(2)), "CREDENTIAL_GENERATION_CONFLICT");
  EXPECT_EQ(row().state, CredentialState::verified);
  auto st = *site_->status();
  EXPECT_EQ(st.credential_generation, 3u);
  EXPECT_EQ(st.error, std::nullopt);
}

TEST_F(SiteServiceTest, ChangeByAnotherInstanceBetweenStatusAndSave) {
  // This is 0. The other instance saves with the same number and moves the row to 1, so the later
  // save with 0 must lose.
  const std::uint64_t seen = site_->status()->credential_generation;
  {
    SiteOptions o;
    o.vault = std::make_unique<SystemVault>(kc_);
    // Has its own gateway, so gw_->keys shows only what the fixture's service sent.
    o.gateway = std::make_unique<ScriptedGateway>();
    auto elsewhere = SiteService::open(db_path(), std::move(o));
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_TRUE(elsewhere->save_key(kKey2, seen, false).ok());
  }
  EXPECT_EQ(code_of(site_->save_key(kKey, seen, false)), "CREDENTIAL_GENERATION_CONFLICT");
  EXPECT_TRUE(gw_->keys.empty());
  EXPECT_EQ(kc_.size(), 1u);
}

TEST_F(SiteServiceTest, LargestGenerationRefusesTheChangeAndDropsTheNewItem) {
  // Puts the row at the highest number allowed. The calls below pass the matching generation and
  // get past the conflict check, but there is no next number to move to. The cast is needed
  // because SQLite integers are signed.
  ASSERT_TRUE(
      other().run("UPDATE site_credential_state SET generation=?1", {static_cast<std::int64_t>(kMaxGeneration)}).ok());
  auto r = site_->save_key(kKey, kMaxGeneration, false);
  ASSERT_EQ(code_of(r), "METADATA_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "无法读写本站凭据索引，请检查应用数据目录权限。");
  EXPECT_TRUE(r.error().retryable);
  // The item is written to the keychain before the row is swapped. When the swap is refused the
  // item has no row pointing to it and must be deleted again, or it would stay behind unseen.
  EXPECT_EQ(kc_.size(), 0u);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(code_of(site_->remove_key(kMaxGeneration)), "METADATA_UNAVAILABLE");
  EXPECT_EQ(row().generation, kMaxGeneration);

  // The item of a failed swap that the vault will not delete is queued.
  kc_.fail(Op::remove);
  ASSERT_EQ(code_of(site_->save_key(kKey, kMaxGeneration, false)), "METADATA_UNAVAILABLE");
  EXPECT_EQ(kc_.size(), 1u);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(SiteServiceTest, UnsupportedVault) {
  open(/*supported=*/false);
  // No key was ever saved, yet the state is not missing: an unsupported vault takes precedence.
  auto st = *site_->status();
  EXPECT_EQ(st.credential_state, CredentialState::vault_unavailable);
  EXPECT_EQ(st.error->code, "VAULT_UNAVAILABLE");
  EXPECT_EQ(st.error->message, "系统凭据库不可用或访问被拒绝；未使用明文存储。");
  // The key is well formed, the generation matches and an unverified save is allowed, so the vault
  // alone causes the refusal. It comes before the balance check, and the key is not sent for
  // nothing.
  EXPECT_EQ(code_of(site_->save_key(kKey, 0, true)), "VAULT_UNAVAILABLE");
  EXPECT_TRUE(gw_->keys.empty());
  EXPECT_EQ(row().generation, 0u);
}

TEST_F(SiteServiceTest, VaultRefusingTheNewItemChangesNothing) {
  save(kKey, 0);
  kc_.fail(Op::set);
  // The keychain write comes before the row changes, so when it fails the row still points to the
  // first item and keeps its generation.
  EXPECT_EQ(code_of(site_->save_key(kKey2, 1, false)), "VAULT_UNAVAILABLE");
  EXPECT_EQ(row().generation, 1u);
  EXPECT_EQ(kc_.size(), 1u);
}

TEST_F(SiteServiceTest, CleanupNeverDeletesTheItemTheRowPointsTo) {
  save(kKey, 0);
  const std::string live = *row().key_ref;
  const std::string stray = ortavi_platform::uuid::v4_string();
  ASSERT_TRUE(kc_.set(kKeychainService, stray, "sk-stray").ok());
  // Queues the item in use next to a stray one, as if an entry had been left for a key that is
  // live.
  ASSERT_TRUE(other().run("INSERT INTO site_credential_cleanup VALUES(?1),(?2)", {live, stray}).ok());
  EXPECT_EQ(site_->status()->error->code, "VAULT_CLEANUP_PENDING");
  ASSERT_TRUE(site_->retry_cleanup().ok());
  EXPECT_TRUE(in_keychain(live));
  EXPECT_FALSE(in_keychain(stray));
  // The live entry is passed over, not dropped, so the queue still lists it after the clean-up.
  EXPECT_EQ(queued(), std::vector<std::string>{live});

  // A vault failure leaves the entry queued and is no failure.
  ASSERT_TRUE(other().run("DELETE FROM site_credential_cleanup").ok());
  ASSERT_TRUE(other().run("INSERT INTO site_credential_cleanup VALUES(?1)", {stray}).ok());
  kc_.fail(Op::remove);
  EXPECT_TRUE(site_->retry_cleanup().ok());
  EXPECT_EQ(queued(), std::vector<std::string>{stray});
}

TEST_F(SiteServiceTest, CleanupFailureAfterACommittedSaveIsNoFailedSave) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  save(kKey, 0);
  const std::string first = *row().key_ref;
  // The keychain deletion comes before this point, so the failure leaves the first key's item gone
  // but its queue entry in place. The checks below rely on that split.
  fault::only("site.dequeue");
  fault::fail_at(1, EIO);
  auto r = site_->save_key(kKey2, 1, false);
  // Reset before anything is checked, so the reads that follow run without an injected error.
  fault::reset();
  // The new key is committed: the answer says so, with the failure beside it.
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->credential_generation, 2u);
  EXPECT_EQ(r->credential_state, CredentialState::verified);
  EXPECT_EQ(r->masked_key, ortavi_domain::site::mask_api_key(kKey2));
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->error->code, "METADATA_UNAVAILABLE");
  EXPECT_TRUE(r->usage.has_value());
  const CredentialRecord rec = row();
  EXPECT_EQ(rec.generation, 2u);
  EXPECT_EQ(rec.state, CredentialState::verified);
  EXPECT_TRUE(in_keychain(*rec.key_ref));
  EXPECT_FALSE(in_keychain(first));
  // The save reported the database error it met; a later status() looks at the queue and reports
  // the entry still waiting there.
  EXPECT_EQ(site_->status()->error->code, "VAULT_CLEANUP_PENDING");

  // The same for a removal.
  fault::only("site.dequeue");
  fault::fail_at(1, EIO);
  auto removed = site_->remove_key(2);
  fault::reset();
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_EQ(removed->credential_generation, 3u);
  EXPECT_EQ(removed->credential_state, CredentialState::missing);
  EXPECT_EQ(removed->error->code, "METADATA_UNAVAILABLE");

  // The next clean-up finishes the queue.
  ASSERT_TRUE(site_->retry_cleanup().ok());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(kc_.size(), 0u);
}

TEST_F(SiteServiceTest, FailedSwapKeepsTheLiveItem) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  save(kKey, 0);
  const std::string first = *row().key_ref;

  // The swap rolls back: the new item goes, the old one stays live.
  fault::only("site.replace.commit");
  fault::fail_at(1, EIO);
  auto r = site_->save_key(kKey2, 1, false);
  fault::reset();
  ASSERT_EQ(code_of(r), "METADATA_UNAVAILABLE");
  EXPECT_EQ(row().key_ref, first);
  EXPECT_EQ(row().generation, 1u);
  EXPECT_EQ(kc_.size(), 1u);
  EXPECT_TRUE(in_keychain(first));
  EXPECT_TRUE(queued().empty());

  // The swap landed although it was reported as failed: the item it points
  // to must stay, and the save is answered as done.
  fault::only("site.replace.committed");
  fault::fail_at(1, EIO);
  // Passes 1 again because the attempt before was rolled back. After the error the service has to
  // find out what the row points to: deleting the new item, as in the case above, would leave the
  // row naming a key that no longer exists.
  auto landed = site_->save_key(kKey2, 1, false);
  fault::reset();
  ASSERT_TRUE(landed.ok()) << landed.error().display();
  EXPECT_EQ(landed->credential_generation, 2u);
  const CredentialRecord rec = row();
  ASSERT_TRUE(rec.key_ref.has_value());
  EXPECT_NE(*rec.key_ref, first);
  EXPECT_TRUE(in_keychain(*rec.key_ref));
  EXPECT_FALSE(in_keychain(first));
  auto again = kc_.get(kKeychainService, *rec.key_ref);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->view(), kKey2);
  gw_->keys.clear();
  // Closes the circle: the refresh follows the row's reference to the keychain and must send the
  // second key.
  EXPECT_EQ(site_->refresh(2)->credential_state, CredentialState::verified);
  EXPECT_EQ(gw_->keys, std::vector<std::string>{kKey2});
}

TEST_F(SiteServiceTest, SetStateFailureIsReturned) {
  ORTAVI_REQUIRE_FAULT_POINTS();
  save(kKey, 0);
  // The check succeeds here and only recording its result fails. Unlike a clean-up failure after a
  // save, this makes the whole refresh fail.
  fault::only("site.set_state");
  fault::fail_at(1, EIO);
  auto r = site_->refresh(1);
  fault::reset();
  EXPECT_EQ(code_of(r), "METADATA_UNAVAILABLE");
  // The row is at 1, not 5: set_state compares the generation itself and does not rely on its
  // caller to have done so.
  EXPECT_EQ(code_of(site_->set_state(5, CredentialState::verified)), "CREDENTIAL_GENERATION_CONFLICT");
}

TEST_F(SiteServiceTest, UnreadableIndexIsMetadataUnavailable) {
  // An unknown state, a negative generation, a text in place of the number and no row at all. None
  // may be taken for a missing key, or a save could overwrite an index that was merely unreadable.
  const std::vector<std::string> breakages = {
      "UPDATE site_credential_state SET state='bogus'",
      "UPDATE site_credential_state SET generation=-1",
      "UPDATE site_credential_state SET generation='many'",
      "DELETE FROM site_credential_state",
  };
  for (const std::string& sql : breakages) {
    SCOPED_TRACE(sql);
    auto db = other();
    ASSERT_TRUE(db.exec("PRAGMA ignore_check_constraints=ON; " + sql).ok());
    EXPECT_EQ(code_of(site_->status()), "METADATA_UNAVAILABLE");
    EXPECT_EQ(code_of(site_->save_key(kKey, 0, false)), "METADATA_UNAVAILABLE");
    EXPECT_EQ(code_of(site_->refresh(0)), "METADATA_UNAVAILABLE");
    EXPECT_EQ(code_of(site_->remove_key(0)), "METADATA_UNAVAILABLE");
    // Puts back a fresh row at generation 0, since the next UPDATE needs a row to break.
    ASSERT_TRUE(db.exec("DELETE FROM site_credential_state; "
                        "INSERT INTO site_credential_state VALUES(1,NULL,NULL,0,'missing');")
                    .ok());
  }
  // The index is read before the balance is asked for, so a key is not sent when the result could
  // not be stored.
  EXPECT_TRUE(gw_->keys.empty());
}

TEST_F(SiteServiceTest, OpenFailures) {
  SiteOptions o;
  o.vault = std::make_unique<SystemVault>(kc_);
  o.gateway = std::make_unique<ScriptedGateway>();
  auto in_dir = SiteService::open(dir_.path(), std::move(o));  // a directory
  ASSERT_FALSE(in_dir.ok());
  EXPECT_EQ(in_dir.error().code, "METADATA_UNAVAILABLE");

  SiteOptions bad;
  bad.vault = std::make_unique<SystemVault>(kc_);
  // With no gateway supplied the service builds one from these options. The unusable certificate
  // fails the open itself, not the first request.
  bad.gateway_options.client.extra_ca_pem = "not a certificate";
  auto no_client = SiteService::open(db_path(), std::move(bad));
  ASSERT_FALSE(no_client.ok());
  EXPECT_EQ(no_client.error().code, "NETWORK_UNAVAILABLE");
}

TEST_F(SiteServiceTest, TablesAreCreatedOnceAndTheRowIsNeverReset) {
  save(kKey, 0);
  open();
  open();
  EXPECT_EQ(row().generation, 1u);
  auto db = other();
  auto count = db.query_row("SELECT COUNT(*) FROM site_credential_state");
  // Two more opens ran the table setup on the same file; a single row shows that they added none.
  EXPECT_EQ((*count)->integer(0), 1);
  // WAL mode is recorded in the database file, so a connection that did not set it sees it too.
  auto mode = db.query_row("PRAGMA journal_mode");
  EXPECT_EQ((*mode)->text(0), "wal");
}

TEST_F(SiteServiceTest, SharesTheFileWithTheSettingsStore) {
  auto settings = metadata::MetadataRepository::open(db_path());
  ASSERT_TRUE(settings.ok()) << settings.error().display();
  save(kKey, 0);
  metadata::SettingsPatch patch;
  patch.scan_on_startup = true;
  // The settings have a revision of their own, so changing them leaves the key's generation at 1,
  // which the removal below still passes.
  auto updated = settings->update_settings(settings->get_settings()->revision, patch);
  ASSERT_TRUE(updated.ok()) << updated.error().display();
  EXPECT_EQ(site_->remove_key(1)->credential_generation, 2u);
  open();
  EXPECT_EQ(row().generation, 2u);
  EXPECT_TRUE(settings->get_settings()->scan_on_startup);
}

// ---------------------------------------------------------------------------
// Through the HTTPS gateway against a loopback relay.

class SiteOverHttps : public ::testing::Test {
 protected:
  // Called by the tests and not from a SetUp, so a test can script the relay's reply first or open
  // a service with other options.
  void open() {
    SiteOptions o;
    o.vault = std::make_unique<SystemVault>(kc_);
    o.gateway_options.origin = relay_.origin();
    // The relay's certificate comes from its own authority, so the client has to be told to accept
    // that one or the TLS handshake fails.
    o.gateway_options.client.extra_ca_pem = relay_.ca_pem();
    // Finds no variable at all, so settings on the machine running the tests cannot change how the
    // client connects.
    o.gateway_options.client.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto s = SiteService::open(dir_ / "metadata.sqlite3", std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().display();
    site_.emplace(std::move(s).value());
  }

  // The service is declared last and so is destroyed first, while the relay, the keychain and the
  // directory still exist.
  TempDir dir_;
  ortavi_platform_testing::FakeKeychain kc_;
  TestServer relay_;
  std::optional<SiteService> site_;
};

TEST_F(SiteOverHttps, SaveSendsExactlyOneGetWithTheBearerKey) {
  relay_.on("/api/usage/token/",
            Reply::json(R"({"code":true,"data":{"object":"token_usage","total_available":99999999999999999999999,)"
                        R"("total_used":0,"total_granted":99999999999999999999999,"unlimited_quota":true}})"));
  open();
  auto st = site_->save_key(kKey, 0, false);
  ASSERT_TRUE(st.ok()) << st.error().display();
  // The number is far beyond a 64-bit integer, which ends near 1.8e19, and a double would round
  // it. Matching digits show it stays text all the way.
  EXPECT_EQ(st->usage->total_available, "99999999999999999999999");
  EXPECT_EQ(st->api_origin, relay_.origin());
  const auto seen = relay_.requests();
  // Exactly one request: the save does not probe first or ask again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/usage/token/");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(SiteOverHttps, KeyAnswered401IsNeverStored) {
  relay_.on("/api/usage/token/", Reply::json(R"({"message":"invalid token"})", 401));
  open();
  // Passes generation 0 both times, since the first refusal changes nothing. A 401 is a clear
  // answer about the key, so allowing an unverified save makes no difference.
  for (bool allow : {false, true}) {
    auto r = site_->save_key(kKey, 0, allow);
    ASSERT_EQ(code_of(r), "KEY_INVALID");
    EXPECT_EQ(r.error().message, "Key 无效或已失效，请检查后更换。");
  }
  EXPECT_EQ(relay_.request_count(), 2u);
  EXPECT_EQ(kc_.size(), 0u);
  auto st = *site_->status();
  EXPECT_EQ(st.credential_generation, 0u);
  EXPECT_EQ(st.credential_state, CredentialState::missing);
}

TEST_F(SiteOverHttps, TimeoutWithSaveUnverified) {
  Reply slow = Reply::json("{}");
  // The relay waits 20 seconds while the client below gives up after 1.2, so each save ends in a
  // timeout.
  slow.stall_before_head = std::chrono::seconds(20);
  relay_.on("/api/usage/token/", slow);
  SiteOptions o;
  o.vault = std::make_unique<SystemVault>(kc_);
  o.gateway_options.origin = relay_.origin();
  o.gateway_options.client.extra_ca_pem = relay_.ca_pem();
  o.gateway_options.client.total_timeout = std::chrono::milliseconds(1200);
  auto s = SiteService::open(dir_ / "metadata.sqlite3", std::move(o));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(code_of(s->save_key(kKey, 0, false)), "NETWORK_TIMEOUT");
  EXPECT_EQ(kc_.size(), 0u);
  // The same key and generation as before; only the permission differs, and it turns the timeout
  // from a refusal into a stored key with the error beside it.
  auto st = s->save_key(kKey, 0, true);
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(st->credential_generation, 1u);
  EXPECT_EQ(st->credential_state, CredentialState::saved_unverified);
  EXPECT_EQ(st->error->code, "NETWORK_TIMEOUT");
}

}  // namespace
}  // namespace ortavi_infrastructure::site
