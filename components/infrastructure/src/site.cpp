// The relay-site account: the credential index and its operations.
#include "ortavi_infrastructure/site.hpp"

#include <utility>
#include <vector>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_infrastructure::site {
namespace {

namespace sqlite = ortavi_platform::sqlite;
using ortavi_domain::Code;
using ortavi_domain::Subsystem;
using ortavi_platform::secret::SecretString;

AppError fail(std::string_view code, std::string message) {
  return ortavi_domain::raise(Subsystem::stores, code, std::move(message));
}
AppError metadata_unavailable() {
  return fail("METADATA_UNAVAILABLE", "无法读写本站凭据索引，请检查应用数据目录权限。");
}
AppError generation_conflict() { return fail("CREDENTIAL_GENERATION_CONFLICT", "Key 已发生变化，请刷新状态后重试。"); }
AppError key_missing() { return fail("KEY_MISSING", "请先保存本站 Key。"); }
AppError vault_unavailable() { return fail("VAULT_UNAVAILABLE", "系统凭据库不可用或访问被拒绝；未使用明文存储。"); }
AppError cleanup_pending() {
  return fail("VAULT_CLEANUP_PENDING", "旧 Key 已停用，但系统凭据库的旧项尚未删除；下次保存或移除时将重试清理。");
}

// Both tables are created on the first open and kept afterwards. The CHECKs allow a single row, id
// 1, in which the reference and the masked text are NULL exactly when the state is 'missing';
// INSERT OR IGNORE seeds it at generation 0 and leaves an existing row alone. The clean-up table
// holds references of keychain items still to be deleted.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS site_credential_state("
    "id INTEGER PRIMARY KEY CHECK(id=1),"
    "key_ref TEXT,"
    "masked TEXT,"
    "generation INTEGER NOT NULL CHECK(generation>=0),"
    "state TEXT NOT NULL CHECK(state IN ('missing','saved_unverified','verified','invalid')),"
    "CHECK((key_ref IS NULL AND masked IS NULL AND state='missing') OR "
    "(key_ref IS NOT NULL AND masked IS NOT NULL AND state!='missing')));"
    "INSERT OR IGNORE INTO site_credential_state VALUES(1,NULL,NULL,0,'missing');"
    "CREATE TABLE IF NOT EXISTS site_credential_cleanup(key_ref TEXT PRIMARY KEY);";

constexpr std::string_view kReadRow = "SELECT key_ref,masked,generation,state FROM site_credential_state WHERE id=1";
constexpr std::string_view kPending = "SELECT EXISTS(SELECT 1 FROM site_credential_cleanup)";
// No row here means that the generation has moved, since the row itself is there from the schema
// on.
constexpr std::string_view kOldRef = "SELECT key_ref FROM site_credential_state WHERE id=1 AND generation=?1";
// A compare-and-swap: the row changes only while it still has the generation the caller saw, so a
// late writer changes nothing.
constexpr std::string_view kSwap =
    "UPDATE site_credential_state SET key_ref=?1,masked=?2,generation=?3,state=?4 "
    "WHERE id=1 AND generation=?5";
constexpr std::string_view kSetState = "UPDATE site_credential_state SET state=?1 WHERE id=1 AND generation=?2";
constexpr std::string_view kQueue = "INSERT OR IGNORE INTO site_credential_cleanup(key_ref) VALUES(?1)";
constexpr std::string_view kListQueue = "SELECT key_ref FROM site_credential_cleanup";
constexpr std::string_view kDequeue = "DELETE FROM site_credential_cleanup WHERE key_ref=?1";

// The enum value is the index, so the order of the strings must follow the enum.
std::string_view state_text(CredentialState s) {
  return ortavi_domain::site::kCredentialStateStrings[static_cast<std::size_t>(s)];
}

// CredentialState::vault_unavailable is not tried, because build() only puts it into an answer and
// it is not a state the table accepts. Text that matches none of the four gives nullopt, which
// record() reports as an unreadable index.
std::optional<CredentialState> stored_state(std::string_view text) {
  for (CredentialState s : {CredentialState::missing, CredentialState::saved_unverified, CredentialState::verified,
                            CredentialState::invalid}) {
    if (state_text(s) == text) return s;
  }
  return std::nullopt;
}

// A TEXT column that may be NULL; nullopt when it holds anything else.
std::optional<std::optional<std::string>> nullable_text(const sqlite::Row& row, std::size_t i) {
  if (std::holds_alternative<std::nullptr_t>(row.columns[i])) return std::optional<std::string>();
  if (auto t = row.text(i)) return std::optional<std::string>(std::move(*t));
  return std::nullopt;
}

sqlite::Value nullable(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// SQLite integers are signed 64-bit; record() refuses a negative generation before it casts back.
sqlite::Value integer(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// The state behind one service. The database row is the truth about the key; `balance` and
// `failure` live in memory only and are lost on restart. Each carries the generation it was
// obtained for, so a result for an older key is ignored without having to be cleared first.
struct SiteService::Impl {
  sqlite::Database db;
  std::unique_ptr<CredentialVault> vault;
  std::unique_ptr<UsageGateway> gateway;
  std::string origin;
  // The last balance and the last failed check, each for its generation.
  std::optional<std::pair<KeyUsage, std::uint64_t>> balance;
  std::optional<std::pair<AppError, std::uint64_t>> failure;

  // Makes the answer for one row without changing anything. A failure of this generation comes
  // first, then a pending clean-up, then a vault that is not supported. A failure stored for
  // generation 5 is left out once the row is at 6, and so is a balance.
  SiteStatus build(const CredentialRecord& row, bool pending) const {
    SiteStatus st;
    st.api_origin = origin;
    st.usage_endpoint = origin + std::string(kUsagePath);
    st.credential_generation = row.generation;
    st.credential_state = row.state;
    st.masked_key = row.masked;
    if (failure && failure->second == row.generation) {
      st.error = failure->first;
    } else if (pending) {
      st.error = cleanup_pending();
    } else if (!vault->supported()) {
      st.error = vault_unavailable();
    }
    // Only the answer changes here. The row keeps its stored state, so a key that was 'verified'
    // is shown as such again once the vault can be read.
    if (st.error && (is(*st.error, Code::vault_unavailable) || is(*st.error, Code::vault_key_missing))) {
      st.credential_state = CredentialState::vault_unavailable;
    }
    if (balance && balance->second == row.generation) st.usage = balance->first;
    return st;
  }
};

SiteService::SiteService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SiteService::SiteService(SiteService&&) noexcept = default;
SiteService& SiteService::operator=(SiteService&&) noexcept = default;
SiteService::~SiteService() = default;

Result<SiteService> SiteService::open(const std::filesystem::path& path) { return open(path, SiteOptions{}); }

// Prepares the gateway, the database and the vault, and hands out a service only when all of them
// are ready. The origin comes from the gateway options even when the caller supplies its own
// gateway, since the status shows it.
Result<SiteService> SiteService::open(const std::filesystem::path& path, SiteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->origin = options.gateway_options.origin;
  if (options.gateway) {
    impl->gateway = std::move(options.gateway);
  } else {
    ORTAVI_ASSIGN(HttpGateway gateway, HttpGateway::make(options.gateway_options));
    impl->gateway = std::make_unique<HttpGateway>(std::move(gateway));
  }
  // SQLite's own mutex is off, so calls on one service must not run at the same time on several
  // threads. With the URI flag a path that begins with "file:" is read as a URI.
  auto db =
      sqlite::Database::open(path.string(), sqlite::kReadWrite | sqlite::kCreate | sqlite::kUri | sqlite::kNoMutex);
  if (!db.ok()) return metadata_unavailable();
  impl->db = std::move(db).value();
  // Set before the schema runs, because that already needs locks and another connection may hold
  // them; it waits up to five seconds instead of failing at once.
  if (!impl->db.busy_timeout(5000).ok()) return metadata_unavailable();
  if (!impl->db.exec(kSchema).ok()) return metadata_unavailable();
  impl->vault = options.vault ? std::move(options.vault) : std::make_unique<SystemVault>();
  return SiteService(std::move(impl));
}

// Reads the single row and checks each column before use. A missing row, a wrong type, a negative
// generation or an unknown state is answered as an unreadable index, not as "no key", so a damaged
// table does not look like an empty one.
Result<CredentialRecord> SiteService::record() {
  auto found = impl_->db.query_row(kReadRow);
  if (!found.ok() || !*found) return metadata_unavailable();
  const sqlite::Row& row = **found;
  if (row.columns.size() != 4) return metadata_unavailable();
  auto key_ref = nullable_text(row, 0);
  auto masked = nullable_text(row, 1);
  auto generation = row.integer(2);
  auto state_name = row.text(3);
  if (!key_ref || !masked || !generation || *generation < 0 || !state_name) {
    return metadata_unavailable();
  }
  auto state = stored_state(*state_name);
  if (!state) return metadata_unavailable();
  CredentialRecord rec;
  rec.key_ref = std::move(*key_ref);
  rec.masked = std::move(*masked);
  rec.generation = static_cast<std::uint64_t>(*generation);
  rec.state = *state;
  return rec;
}

// Compares the caller's generation with the row, but takes no lock: the row can move right after
// it. It stops outdated requests early, while replace() and set_state() repeat the condition in
// their own SQL.
Result<CredentialRecord> SiteService::ensure_generation(std::uint64_t expected) {
  ORTAVI_ASSIGN(CredentialRecord rec, record());
  if (rec.generation != expected) return generation_conflict();
  return rec;
}

// Points the row at another item, or at none, and raises the generation by one, all in one
// transaction. With the row at 7, replace(7, ...) writes 8 and queues the old reference; a second
// caller that also passes 7 then finds no row and gets the conflict. An error does not prove that
// nothing was committed, so a caller that needs to know must read the row again.
Result<std::uint64_t> SiteService::replace(std::uint64_t expected, const std::optional<std::string>& key_ref,
                                           const std::optional<std::string>& masked, CredentialState state) {
  // Stops before `expected + 1` would pass the highest generation allowed.
  if (expected >= kMaxGeneration) return metadata_unavailable();
  sqlite::Database& db = impl_->db;
  // An immediate transaction takes the write lock at its start, so no other writer can get between
  // reading the old reference and the swap.
  auto tx = db.begin_immediate();
  if (!tx.ok()) return metadata_unavailable();
  // Every return below before the commit rolls the transaction back.
  auto old = db.query_row(kOldRef, {integer(expected)});
  if (!old.ok()) return metadata_unavailable();
  if (!*old) return generation_conflict();
  auto old_ref = nullable_text(**old, 0);
  if (!old_ref) return metadata_unavailable();
  if (!db.run(kSwap, {nullable(key_ref), nullable(masked), integer(expected + 1), std::string(state_text(state)),
                      integer(expected)})
           .ok()) {
    return metadata_unavailable();
  }
  if (db.changes() != 1) return generation_conflict();
  // Queued in the same transaction as the swap: if the process dies right after the commit, the
  // old keychain item is still on record for deletion.
  if (*old_ref && !db.run(kQueue, {**old_ref}).ok()) return metadata_unavailable();
  if (FAULT_POINT("site.replace.commit")) return metadata_unavailable();
  if (!tx->commit().ok()) return metadata_unavailable();
  // A commit whose success report is lost (an I/O error after the WAL frame
  // was written): callers must not take the swap for undone.
  if (FAULT_POINT("site.replace.committed")) return metadata_unavailable();
  return expected + 1;
}

// Changes the verdict on the current key but not the generation, so a balance or failure held for
// this generation still applies.
Status SiteService::set_state(std::uint64_t generation, CredentialState state) {
  if (FAULT_POINT("site.set_state")) return metadata_unavailable();
  if (!impl_->db.run(kSetState, {std::string(state_text(state)), integer(generation)}).ok()) {
    return metadata_unavailable();
  }
  // SQLite counts matched rows even when the value stays the same, so setting 'verified' on a
  // verified key still gives 1. Zero means that the generation has moved.
  if (impl_->db.changes() != 1) return generation_conflict();
  return {};
}

// Succeeds when the item is deleted or at least queued; an error means that it could be neither,
// and nothing on record will remove it later.
Status SiteService::delete_or_queue(const std::string& key_ref) {
  if (impl_->vault->remove(key_ref).ok()) return {};
  if (FAULT_POINT("site.queue")) return metadata_unavailable();
  if (!impl_->db.run(kQueue, {key_ref}).ok()) return metadata_unavailable();
  return {};
}

// Tries to delete each queued keychain item and takes it off the queue only after the vault
// reports success. An item the vault will not delete stays queued without an error here; status()
// then shows the clean-up as pending. Errors come from the index alone.
Status SiteService::retry_cleanup() {
  std::vector<std::string> refs;
  {
    // The references are collected first and the statement ends with this block, so the loop below
    // does not delete from the table while it is being read.
    auto st = impl_->db.prepare(kListQueue);
    if (!st.ok()) return metadata_unavailable();
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return metadata_unavailable();
      if (!*more) break;
      auto ref = st->row().text(0);
      if (!ref) return metadata_unavailable();
      refs.push_back(std::move(*ref));
    }
  }
  for (const std::string& ref : refs) {
    // Read again for each item, since another process may have swapped the row since the last
    // round.
    ORTAVI_ASSIGN(CredentialRecord rec, record());
    // The item the row points to is never deleted.
    if (rec.key_ref == ref) continue;
    // Deleting comes before dequeuing: a crash in between leaves a reference to an item already
    // gone, which SystemVault::remove counts as removed on the next pass. The other order could
    // lose track of an item that still exists.
    if (!impl_->vault->remove(ref).ok()) continue;
    if (FAULT_POINT("site.dequeue")) return metadata_unavailable();
    if (!impl_->db.run(kDequeue, {ref}).ok()) return metadata_unavailable();
  }
  return {};
}

// Combines the row, whether anything is queued and the results in memory. It sends no request and
// reads no key, so it shows the last known check, not a new one.
Result<SiteStatus> SiteService::status() {
  ORTAVI_ASSIGN(CredentialRecord rec, record());
  auto pending = impl_->db.query_row(kPending);
  if (!pending.ok() || !*pending) return metadata_unavailable();
  auto any = (*pending)->integer(0);
  if (!any) return metadata_unavailable();
  return impl_->build(rec, *any != 0);
}

// After a committed change: the status as stored, with a failure of the
// clean-up that followed in its `error`. The change is not reported as failed
// because the bookkeeping after it was.
static Result<SiteStatus> committed_status(SiteService& service, SiteService::Impl& impl,
                                           const CredentialRecord& committed, const Status& cleanup) {
  auto st = service.status();
  if (st.ok()) {
    if (!cleanup.ok()) st->error = cleanup.error();
    return st;
  }
  // The index cannot be read back: answer what was committed.
  SiteStatus known = impl.build(committed, false);
  known.error = cleanup.ok() ? st.error() : cleanup.error();
  return known;
}

// Checks the key with the site, stores it in the vault under a new reference and then swaps the
// row to it. The vault comes before the row, so the row does not point to an item that was never
// stored. Once the swap has landed, later trouble is reported inside the status and not as a
// failed save.
Result<SiteStatus> SiteService::save_key(std::string key, std::uint64_t expected_generation, bool allow_unverified) {
  SecretString text(std::move(key));
  ORTAVI_ASSIGN(Secret secret, Secret::make(std::move(text)));
  ORTAVI_TRY(ensure_generation(expected_generation));
  if (!impl_->vault->supported()) return vault_unavailable();

  CredentialState state = CredentialState::verified;
  std::optional<KeyUsage> balance;
  std::optional<AppError> kept;
  auto checked = impl_->gateway->fetch(secret);
  // A key the site calls invalid is refused even with `allow_unverified`. Other failures, such as
  // a timeout or a 403, say nothing certain about the key: it may then be kept as
  // saved_unverified, with the error held for the status.
  if (checked.ok()) {
    balance = std::move(checked).value();
  } else if (allow_unverified && !is(checked.error(), Code::input_invalid) && !is(checked.error(), Code::key_invalid)) {
    state = CredentialState::saved_unverified;
    kept = checked.error();
  } else {
    return std::move(checked).error();
  }

  // The check took time; the row may have moved meanwhile.
  ORTAVI_TRY(ensure_generation(expected_generation));
  // A new reference for each save leaves the old item untouched, so the old key still works if the
  // swap fails.
  const std::string key_ref = ortavi_platform::uuid::v4_string();
  ORTAVI_TRY(impl_->vault->put(key_ref, secret));
  const std::string masked = ortavi_domain::site::mask_api_key(secret.text());

  auto swapped = replace(expected_generation, key_ref, masked, state);
  std::uint64_t generation = 0;
  if (swapped.ok()) {
    generation = *swapped;
  } else {
    // A failed swap must not take the live item with it: look at what the
    // row points to before deleting the new one.
    auto row = record();
    if (row.ok() && row->key_ref == key_ref) {
      generation = row->generation;  // the swap did land
    } else if (row.ok()) {
      // The row points elsewhere, so the new item is an orphan. If it can be neither deleted nor
      // queued, that error is returned in place of the swap's.
      auto dropped = delete_or_queue(key_ref);
      if (!dropped.ok()) return std::move(dropped).error();
      return std::move(swapped).error();
    } else {
      // Unknown whether the row holds it: queue it, since the clean-up
      // checks the row again before deleting.
      if (!impl_->db.run(kQueue, {key_ref}).ok()) return metadata_unavailable();
      return std::move(swapped).error();
    }
  }

  // Both are dropped before the new results go in; they are then tagged with the new generation,
  // since build() would ignore them under the expected one.
  impl_->balance.reset();
  impl_->failure.reset();
  if (balance) impl_->balance.emplace(std::move(*balance), generation);
  if (kept) impl_->failure.emplace(std::move(*kept), generation);

  // Kept for committed_status(), which answers from it when the index cannot be read back.
  CredentialRecord committed;
  committed.key_ref = key_ref;
  committed.masked = masked;
  committed.generation = generation;
  committed.state = state;
  // Runs after the commit, so the reference that replace() has just queued is tried at once.
  const Status cleanup = retry_cleanup();
  return committed_status(*this, *impl_, committed, cleanup);
}

// Checks the stored key again and records the outcome. A vault or network failure is not returned
// as an error: it is stored for this generation and appears in the status. A missing key, a moved
// generation or an unreadable index is returned.
Result<SiteStatus> SiteService::refresh(std::uint64_t expected_generation) {
  ORTAVI_ASSIGN(CredentialRecord rec, ensure_generation(expected_generation));
  if (!rec.key_ref) return key_missing();

  Result<KeyUsage> outcome = [&]() -> Result<KeyUsage> {
    auto key = impl_->vault->get(*rec.key_ref);
    if (!key.ok()) return std::move(key).error();
    return impl_->gateway->fetch(*key);
  }();  // the key read from the vault is wiped here

  // A change made meanwhile discards the result.
  ORTAVI_TRY(ensure_generation(expected_generation));
  if (outcome.ok()) {
    // The state is written first, as it checks the generation once more; on a conflict the balance
    // is not kept.
    ORTAVI_TRY(set_state(expected_generation, CredentialState::verified));
    impl_->balance.emplace(std::move(outcome).value(), expected_generation);
    impl_->failure.reset();
  } else {
    // Only KEY_INVALID changes the stored state. After a timeout a verified key stays verified,
    // and the earlier balance is still shown beside the error.
    if (is(outcome.error(), Code::key_invalid)) {
      ORTAVI_TRY(set_state(expected_generation, CredentialState::invalid));
    }
    impl_->failure.emplace(std::move(outcome).error(), expected_generation);
  }
  return status();
}

// Clears the row first and deletes the keychain item afterwards through the queue that replace()
// filled. A vault that refuses the deletion therefore cannot keep the key in use: the item just
// stays queued.
Result<SiteStatus> SiteService::remove_key(std::uint64_t expected_generation) {
  ORTAVI_TRY(ensure_generation(expected_generation));
  ORTAVI_ASSIGN(std::uint64_t generation,
                replace(expected_generation, std::nullopt, std::nullopt, CredentialState::missing));
  impl_->balance.reset();
  impl_->failure.reset();
  const Status cleanup = retry_cleanup();
  auto row = record();
  // Someone else changed the row after this commit, so a status built now would describe their
  // key. An unreadable row is left to committed_status().
  if (row.ok() && row->generation != generation) return generation_conflict();
  CredentialRecord committed;
  committed.generation = generation;
  return committed_status(*this, *impl_, committed, cleanup);
}

}  // namespace ortavi_infrastructure::site
