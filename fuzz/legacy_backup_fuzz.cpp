// The one-time migration of a legacy ".enc" backup. The first byte picks the
// input's role: the backup file's bytes as found on disk, or a plaintext that
// is sealed here with the master key first. A refused backup stays in place
// and leaves no record; a migrated one reads back as the record its
// plaintext parses to.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/aes.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"

namespace aes = ortavi_platform::aes;
namespace fs = std::filesystem;
namespace keychain = ortavi_platform::keychain;
namespace store = ortavi_infrastructure::profile_store;
using ortavi_platform::Result;
using ortavi_platform::secret::SecretBytes;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "nonce-12byte";
constexpr std::string_view kName = "codex";

class FixedKey final : public store::MasterKey {
 public:
  Result<SecretBytes> load() override { return SecretBytes(kKey); }
};

// One scratch directory per run, removed at exit.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "legacy-backup-fuzz-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& dir() {
  static const Scratch scratch;
  return scratch.path;
}

void put_file(const fs::path& p, std::string_view bytes) { check(store::atomic_write(p, bytes).ok()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sealed = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path(), ec);

  ortavi_platform_testing::FakeKeychain kc;
  store::ProfileStore ps(dir(), kc);
  std::string backup;
  if (sealed) {
    std::string aad(store::kLegacyLabel);
    aad.append(kName);
    std::string ct;
    check(aes::gcm_encrypt(kKey, kNonce, aad, input, &ct) == aes::GcmResult::ok);
    backup = "OV01";
    backup.append(kNonce);
    backup.append(ct);
  } else {
    backup.assign(input);
  }
  put_file(ps.legacy_path(kName), backup);

  FixedKey key;
  auto migrated = ps.migrate(kName, key);
  // Raw bytes stand for a refused backup; the error is built from the
  // store's own vocabulary (an unknown code trips the vocabulary's assert).
  auto expected = sealed ? store::parse(input) : Result<store::Parsed>(store::failure("BACKUP_INVALID", "refused"));

  if (!migrated.ok()) {
    check(migrated.error().code == "BACKUP_INVALID");
    check(!expected.ok());
    check(fs::exists(ps.legacy_path(kName)));
    check(!fs::exists(ps.path(kName)));
    return 0;
  }
  // Random bytes do not authenticate under the master key.
  check(sealed && expected.ok());
  auto read = ps.read(kName);
  check(read.ok() && read->has_value());
  store::Stored& want = expected->record;
  std::size_t i = 0;
  for (store::Stored* p = &want; p != nullptr; p = p->pending ? &*p->pending->commit : nullptr, ++i) {
    // Only an earlier-form key carries over; references name items this
    // keychain never held.
    const auto& ref = expected->key_refs[i];
    const auto& old = expected->legacy_keys[i];
    p->key = !ref && old ? *old : std::string();
  }
  check(**read == want);
  return 0;
}
