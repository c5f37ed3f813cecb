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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_infrastructure/profile_store_codec.hpp"
#include "ortavi_infrastructure/profile_store_master_key.hpp"
#include "ortavi_infrastructure/profile_store_records.hpp"
#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_infrastructure::profile_store {

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;
using ortavi_platform::secret::SecretBytes;

inline constexpr std::uint64_t kOwnFileLimit = 67108864;  // 64 MiB

// The name prefix of atomic_write's temporary files (six random characters
// follow), distinctive so that leftovers of a crash can be found and removed.
inline constexpr std::string_view kTempPrefix = ortavi_platform::files::kTempPrefix;

// An AppError with retryable true.
AppError failure(std::string code, std::string message);

// The error of a failed write step (atomic_write's and the checked
// replacement's); "PROFILE_CONFLICT" for WriteFailure::changed. A full disk
// or a write-protected file or directory is named as such.
AppError write_failure(const ortavi_platform::Failure<ortavi_platform::files::WriteFailure>& f);

// WRITE_FAILED naming why nothing could be written, for the errnos a user
// can act on: a full disk or quota (ENOSPC, EDQUOT), a read-only file system
// or a protected (immutable) file (EROFS, EPERM), a denied permission
// (EACCES). None for any other errno.
std::optional<AppError> write_cause(int error);

// Replaces `target` in one step: a 0600 temporary file beside it, written and
// flushed, renamed over it, then the directory flushed. Up to the rename a
// failure leaves the target as it was and no temporary file; WRITE_SYNC_FAILED
// means the new bytes are in place (treat the file as written).
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

// A regular file of at most 64 MiB, opened without blocking, in a buffer
// wiped when released.
Result<SecretBytes> read_bounded(const std::filesystem::path& path,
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

// A record on its way to its file: its keychain items added and its text
// being written to a flushed temporary file beside the record file, on a
// thread of its own. `ProfileStore::place` puts it in place; dropped
// unplaced, it removes that file and the items it added.
class StagedRecord {
 public:
  StagedRecord();
  StagedRecord(StagedRecord&&) noexcept;
  StagedRecord& operator=(StagedRecord&&) noexcept;
  ~StagedRecord();

  struct Work;

 private:
  friend class ProfileStore;
  std::unique_ptr<Work> work_;
};

class ProfileStore {
 public:
  // `dir` is the absolute profile directory; keys go to `keychain`; every
  // file operation goes through `fs`.
  explicit ProfileStore(std::filesystem::path dir);
  ProfileStore(std::filesystem::path dir, ortavi_platform::keychain::Keychain& keychain);
  ProfileStore(std::filesystem::path dir, ortavi_platform::keychain::Keychain& keychain,
               ortavi_platform::files::FileSystem& fs);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view name) const;         // name + ".json"
  std::filesystem::path legacy_path(std::string_view name) const;  // name + ".enc"
  std::filesystem::path catalog_path(std::string_view bytes) const;

  Result<bool> needs_migration(std::string_view name) const;
  // A record file that is still the one this store last read or placed
  // (same device, inode, size and modification time) is not parsed again;
  // its keys are looked up in the keychain every time.
  Result<std::optional<Stored>> read(std::string_view name);
  // The paths of the record's `original` files (none: no record, or no
  // original), as `read` would give them but without asking the keychain.
  // A record file that is still the one this store last read or wrote is
  // not read again. Errors as read's.
  using Paths = std::vector<std::filesystem::path>;
  Result<std::optional<Paths>> original_paths(std::string_view name);
  // Refuses with BACKUP_MIGRATION_REQUIRED while a legacy backup waits.
  Status write(std::string_view name, const Stored& record);
  // An existing record that cannot be read is never replaced: the read's
  // error comes back and nothing is written. A record file that is still
  // the one this store last read or wrote (same device, inode, size and
  // modification time) is not read again: its key references are known.
  Status write_json(std::string_view name, const Stored& record);
  // write_json in two halves, so that the record's flush runs beside the
  // caller's own work: `stage_json` gives the errors of the key references,
  // the keychain and the size, and leaves nothing behind on failure; `place`
  // waits for the flush, then replaces the record file and flushes the
  // directory, with atomic_write's errors (the staged record is used up).
  // The staged text is also read back beside the caller's work, so the next
  // `read` of the placed file does not parse it.
  Result<StagedRecord> stage_json(std::string_view name, const Stored& record);
  Status place(StagedRecord staged);
  // Removes the record and the keychain items it names (the directory
  // flushed); nothing to do when there is none. A record that cannot be
  // read is left as it is and the read's error comes back.
  Status remove(std::string_view name);
  Status migrate(std::string_view name, MasterKey& master_key);
  Result<std::filesystem::path> write_catalog(std::string_view bytes);
  // PROFILE_BUSY at once when another handle or process holds it.
  Result<StoreLock> lock();

 private:
  Result<bool> exists(const std::filesystem::path& p, const char* message) const;
  void remember(std::string_view name, const std::filesystem::path& file, std::vector<std::string> refs,
                std::optional<Paths> original, std::shared_ptr<const Parsed> parsed);
  // The record file read and parsed, and remembered (none: no file).
  Result<std::shared_ptr<const Parsed>> load(std::string_view name, const std::filesystem::path& file);
  Result<StagedRecord> stage(std::string_view name, const Stored& record, bool in_background);

  // What this store last read or wrote of each record file.
  struct Known {
    ortavi_platform::files::FileStatus status;
    std::vector<std::string> refs;
    std::optional<Paths> original;
    std::shared_ptr<const Parsed> parsed;  // as read, keys not looked up; none after write_json
  };
  // What is known of the record file when it is the one last seen.
  const Known* known(std::string_view name, const std::filesystem::path& file);
  std::map<std::string, Known, std::less<>> known_;
  std::filesystem::path dir_;
  ortavi_platform::keychain::Keychain* keychain_;
  ortavi_platform::files::FileSystem* fs_;
};

}  // namespace ortavi_infrastructure::profile_store
