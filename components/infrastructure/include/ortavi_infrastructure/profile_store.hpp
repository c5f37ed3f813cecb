// The profile directory: atomic replacement of files, bounded reads of the
// application's own files, the store's cross-process lock, one JSON record
// per agent with its relay keys in the keychain, the one-time migration of
// legacy encrypted backups, and content-addressed Codex model catalogs.
//
// Callers hold `ProfileStore::lock()` around every call that reads or
// writes a record. Errors this module makes are retryable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_infrastructure/profile_store_records.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::profile_store {

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;
using ortavi_platform::secret::SecretBytes;

inline constexpr std::uint64_t kOwnFileLimit = 67108864;  // 64 MiB
inline constexpr const char* kKeyService = "com.ortavi.desktop.profiles";
inline constexpr const char* kMasterKeyAccount = "pnozhc-ytljoz-i2";

// The name prefix of atomic_write's temporary files (six random characters
// follow), distinctive so that leftovers of a crash can be found and removed.
inline constexpr std::string_view kTempPrefix = ".ortavi-tmp-";

// An AppError with retryable true.
AppError failure(std::string code, std::string message);

// Replaces `target` in one step: a 0600 temporary file beside it, written and
// flushed, renamed over it, then the directory flushed. Up to the rename a
// failure leaves the target as it was and no temporary file; WRITE_SYNC_FAILED
// means the new bytes are in place (treat the file as written).
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

// A regular file of at most 64 MiB, opened without blocking, in a buffer
// wiped when released.
Result<SecretBytes> read_bounded(
    const std::filesystem::path& path,
    ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

// Holds "profiles.lock" locked while it lives.
class StoreLock {
 public:
  explicit StoreLock(ortavi_platform::files::Fd fd) : fd_(std::move(fd)) {}
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  ortavi_platform::files::Fd fd_;
};

// The source of the legacy backup master key (32 bytes).
class MasterKey {
 public:
  virtual ~MasterKey() = default;
  virtual Result<SecretBytes> load() = 0;
};

// The master key from the keychain item of service "com.ortavi.desktop.profiles",
// account "pnozhc-ytljoz-i2"; read only.
class SystemMasterKey final : public MasterKey {
 public:
  SystemMasterKey();
  explicit SystemMasterKey(ortavi_platform::keychain::Keychain& keychain) : keychain_(&keychain) {}
  Result<SecretBytes> load() override;

 private:
  ortavi_platform::keychain::Keychain* keychain_;
};

// The associated-data label every legacy backup was sealed with (33 bytes),
// followed by the record's name.
inline constexpr std::string_view kLegacyLabel = "ortavi-desktop-profile-backup-v1:";

class ProfileStore {
 public:
  // `dir` is the absolute profile directory; keys go to `keychain`.
  explicit ProfileStore(std::filesystem::path dir);
  ProfileStore(std::filesystem::path dir, ortavi_platform::keychain::Keychain& keychain);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view name) const;         // name + ".json"
  std::filesystem::path legacy_path(std::string_view name) const;  // name + ".enc"
  std::filesystem::path catalog_path(std::string_view bytes) const;

  Result<bool> needs_migration(std::string_view name) const;
  Result<std::optional<Stored>> read(std::string_view name);
  // Refuses with BACKUP_MIGRATION_REQUIRED while a legacy backup waits.
  Status write(std::string_view name, const Stored& record);
  Status write_json(std::string_view name, const Stored& record);
  Status migrate(std::string_view name, MasterKey& master_key);
  Result<std::filesystem::path> write_catalog(std::string_view bytes);
  // PROFILE_BUSY at once when another handle or process holds it.
  Result<StoreLock> lock();

 private:
  std::filesystem::path dir_;
  ortavi_platform::keychain::Keychain* keychain_;
};

// The record's JSON text as stored (pretty, two-space, no final line feed),
// with `key_refs` naming each Stored object's key, outermost first (nullopt
// writes null). False when a text is not UTF-8.
bool serialize(const Stored& record, const std::vector<std::optional<std::string>>& key_refs,
               std::string* out);

// A record file's text parsed strictly. `key_refs` and `legacy_keys` get one
// entry per Stored object, outermost first; keys stay empty in the result.
struct Parsed {
  Stored record;
  std::vector<std::optional<std::string>> key_refs;
  std::vector<std::optional<std::string>> legacy_keys;
};
Result<Parsed> parse(std::string_view text);

}  // namespace ortavi_infrastructure::profile_store
