// The relay-site account: its key in the keychain, the credential index in
// the metadata database, and the balance and token-log queries.
//
//   auto site = SiteService::open(app_dir / "metadata.sqlite3");
//   auto st = site->status();                       // SiteStatus
//   st = site->save_key(std::move(key), st->credential_generation, false);
//   st = site->refresh(st->credential_generation);  // failures land in st->error
//   st = site->remove_key(st->credential_generation);
//
// The database holds a reference to the key (a fresh UUID per saved key), its
// masked form, the generation and the stored state; never the key. Every
// change names the generation the caller last saw and is refused with
// "CREDENTIAL_GENERATION_CONFLICT" when it moved. Keychain items that a change
// leaves behind are queued and deleted when the keychain allows it.
//
// SiteService is not synchronised: the caller serialises its calls. Nothing
// here starts a thread; every network call blocks for at most the total
// limit (15 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ortavi_domain/site.hpp"
#include "ortavi_platform/http.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_platform::keychain {
class Keychain;
}

namespace ortavi_infrastructure::site {

using ortavi_domain::site::CredentialState;
using ortavi_domain::site::KeyUsage;
using ortavi_domain::site::RecentTokenUsage;
using ortavi_domain::site::SiteStatus;
using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

// ---- Keys and queries -------------------------------------------------------

// A validated relay key: 1 to 4096 bytes of UTF-8 without control or
// white-space characters, taken as given (never trimmed). Its text is wiped
// when released; a refused text is wiped before the refusal returns.
class Secret {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  // "INPUT_INVALID" for a refused text.
  static Result<Secret> make(std::string&& text);
  static Result<Secret> make(ortavi_platform::secret::SecretString text);

  std::string_view text() const { return text_.view(); }
  Secret clone() const { return Secret(text_.clone()); }

  friend void PrintTo(const Secret&, std::ostream* os) { *os << "[secret]"; }

 private:
  explicit Secret(ortavi_platform::secret::SecretString text) : text_(std::move(text)) {}
  ortavi_platform::secret::SecretString text_;
};

// How the relay-site account checks a key.
class UsageGateway {
 public:
  virtual ~UsageGateway() = default;
  // The key's balance.
  virtual Result<KeyUsage> fetch(const Secret& key) = 0;
};

// Where and how the queries go. The defaults are the built-in relay origin
// with a 5 s connect and 15 s total limit; tests point them at loopback.
struct GatewayOptions {
  std::string origin = std::string(ortavi_domain::site::relay_origin());
  ortavi_platform::http::ClientOptions client{
      .total_timeout = std::chrono::seconds(15),
      .connect_timeout = std::chrono::seconds(5),
  };
  // Source of `fetchedAt`; null: the system clock.
  const ortavi_platform::time::Clock* clock = nullptr;
};

inline constexpr std::string_view kUsagePath = "/api/usage/token/";
inline constexpr std::string_view kTokenLogPath = "/api/log/token";

// The HTTPS side of both queries: https only, no redirect followed, bodies
// read up to their cap (64 KiB balance, 8 MiB token log) after refusing an
// announced length over it.
class HttpGateway final : public UsageGateway {
 public:
  // "NETWORK_UNAVAILABLE" when the client cannot be built.
  static Result<HttpGateway> make(GatewayOptions options = {});

  // GET <origin>/api/usage/token/ with "Authorization: Bearer <key>" (marked
  // sensitive) and "Accept: application/json". A request that cannot be
  // built fails as a transport failure would.
  Result<ortavi_platform::http::Request> request(const Secret& key) const;

  Result<KeyUsage> fetch(const Secret& key) override;
  // The same request sent to <origin>/api/log/token.
  Result<RecentTokenUsage> fetch_token_usage(const Secret& key);

  const std::string& origin() const { return origin_; }

 private:
  HttpGateway(ortavi_platform::http::Client client, std::string origin, const ortavi_platform::time::Clock* clock)
      : client_(std::move(client)), origin_(std::move(origin)), clock_(clock) {}
  ortavi_platform::http::Client client_;
  std::string origin_;
  const ortavi_platform::time::Clock* clock_;
};

// One-off queries for a key given as text; the key is wiped when released,
// also when the query fails before sending. Each builds and drops its own
// client.
Result<KeyUsage> fetch_key_usage(std::string key, const GatewayOptions& options = {});
Result<RecentTokenUsage> fetch_recent_token_usage(std::string key, const GatewayOptions& options = {});

// Success for 2xx; else "KEY_INVALID" (401), "KEY_PERMISSION_DENIED" (403),
// "SITE_RATE_LIMITED" (429), "SITE_REDIRECT_BLOCKED" (3xx),
// "SITE_UNAVAILABLE" (5xx) or "SITE_REQUEST_REJECTED" (anything else).
Status map_http_status(int status);
// "NETWORK_TIMEOUT" for a time-out, else "NETWORK_UNAVAILABLE".
AppError network_error(const ortavi_platform::http::Error& error);

// ---- The key vault ----------------------------------------------------------

// The operating system's credential store, items addressed by a reference.
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  virtual bool supported() const { return true; }
  // Adds the item or replaces its secret.
  virtual Status put(std::string_view key_ref, const Secret& secret) = 0;
  // "VAULT_KEY_MISSING" when there is no such item, "VAULT_UNAVAILABLE" for
  // every other failure, "INPUT_INVALID" when the item holds no valid key.
  virtual Result<Secret> get(std::string_view key_ref) = 0;
  // A missing item counts as removed; "VAULT_UNAVAILABLE" otherwise.
  virtual Status remove(std::string_view key_ref) = 0;
};

inline constexpr std::string_view kKeychainService = "com.ortavi.desktop.corvana";

// The system keychain: one generic-password item per key, service
// "com.ortavi.desktop.corvana", account the reference, password the key.
class SystemVault final : public CredentialVault {
 public:
  SystemVault();  // the process's system keychain
  explicit SystemVault(ortavi_platform::keychain::Keychain& keychain) : keychain_(&keychain) {}

  Status put(std::string_view key_ref, const Secret& secret) override;
  Result<Secret> get(std::string_view key_ref) override;
  Status remove(std::string_view key_ref) override;

 private:
  ortavi_platform::keychain::Keychain* keychain_;
};

// ---- The account ------------------------------------------------------------

// The credential row as stored.
struct CredentialRecord {
  std::optional<std::string> key_ref;
  std::optional<std::string> masked;
  std::uint64_t generation = 0;
  CredentialState state = CredentialState::missing;  // never vault_unavailable
};

// The largest generation the index stores (SQLite's largest integer).
inline constexpr std::uint64_t kMaxGeneration = 0x7fffffffffffffffULL;

struct SiteOptions {
  // Null: SystemVault over the system keychain.
  std::unique_ptr<CredentialVault> vault;
  // Null: an HttpGateway built from `gateway_options`.
  std::unique_ptr<UsageGateway> gateway;
  GatewayOptions gateway_options{};
};

class SiteService {
 public:
  // Builds the usage gateway ("NETWORK_UNAVAILABLE"), then opens the
  // database read-write (created when absent) in WAL mode with a 5 s busy
  // timeout and creates the two credential tables and the initial row
  // ("METADATA_UNAVAILABLE").
  static Result<SiteService> open(const std::filesystem::path& path);
  static Result<SiteService> open(const std::filesystem::path& path, SiteOptions options);

  SiteService(SiteService&&) noexcept;
  SiteService& operator=(SiteService&&) noexcept;
  ~SiteService();

  // The current status; changes nothing. The error shown is, first match:
  // the balance failure cached for this generation, "VAULT_CLEANUP_PENDING",
  // "VAULT_UNAVAILABLE" for an unsupported vault.
  Result<SiteStatus> status();

  // Validates the key, checks it against the relay site, stores it in the
  // vault under a fresh reference and swaps the row (generation + 1). With
  // `allow_unverified`, a check that failed for a reason other than the key
  // itself ("INPUT_INVALID", "KEY_INVALID") keeps the key as
  // "saved_unverified". Once the swap is committed the answer is the
  // committed status, whatever the clean-up of old items does.
  Result<SiteStatus> save_key(std::string key, std::uint64_t expected_generation, bool allow_unverified);
  // Checks the saved key again. A failed check is no failure: it is answered
  // in the status's `error` (401 also stores "invalid").
  Result<SiteStatus> refresh(std::uint64_t expected_generation);
  // Forgets the key (generation + 1, state "missing") and queues its item.
  Result<SiteStatus> remove_key(std::uint64_t expected_generation);

  // Inner steps, public for the command layer's tests and for callers that
  // need them alone.
  Result<CredentialRecord> record();
  Result<CredentialRecord> ensure_generation(std::uint64_t expected);
  // The one transaction that swaps the row and queues the old reference;
  // answers the new generation. `key_ref` and `masked` both present or both
  // absent.
  Result<std::uint64_t> replace(std::uint64_t expected, const std::optional<std::string>& key_ref,
                                const std::optional<std::string>& masked, CredentialState state);
  Status set_state(std::uint64_t generation, CredentialState state);
  Status delete_or_queue(const std::string& key_ref);
  // Deletes every queued item that the row does not point to; vault failures
  // leave the entry queued and do not fail.
  Status retry_cleanup();

  struct Impl;

 private:
  explicit SiteService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ortavi_infrastructure::site
