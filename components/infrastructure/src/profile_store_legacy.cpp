// The one-time migration of a legacy encrypted backup ("OV01", nonce,
// AES-256-GCM sealed record) into the record file.
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/aes.hpp"
#include "profile_store_keys.hpp"

namespace ortavi_infrastructure::profile_store {

namespace keychain = ortavi_platform::keychain;

SystemMasterKey::SystemMasterKey() : keychain_(&keychain::system_keychain()) {}

// The size check keeps a damaged or foreign keychain item from being used as an AES-256 key; it
// gets the same answer as a refused read.
Result<SecretBytes> SystemMasterKey::load() {
  auto got = keychain_->get(kKeyService, kMasterKeyAccount);
  if (!got.ok() || got->size() != 32) {
    return failure("BACKUP_KEY_UNAVAILABLE", "旧备份尚未迁移。请在系统窗口中授权读取一次；原文件和备份均已保留。");
  }
  return std::move(got).value();
}

// Returns success without touching the backup when `name` already has a record or nothing waits,
// so it can be called again at any time. The master key is loaded only once the backup's size and
// tag have passed.
Status ProfileStore::migrate(std::string_view name, MasterKey& master_key) {
  ORTAVI_ASSIGN(std::optional<Stored> existing, read(name));
  if (existing) return {};
  ORTAVI_ASSIGN(bool waiting, needs_migration(name));
  if (!waiting) return {};
  ORTAVI_ASSIGN(SecretBytes backup, read_bounded(legacy_path(name), *fs_));
  std::string_view b = backup.view();
  // 33 is 4 bytes of tag, 12 of nonce and 17 sealed bytes: the 16-byte GCM tag and at least one
  // byte of data.
  if (b.size() < 33 || b.substr(0, 4) != "OV01") {
    return failure("BACKUP_INVALID", "旧版备份格式无效，原件已保留。");
  }
  ORTAVI_ASSIGN(SecretBytes key, master_key.load());
  if (key.size() != 32) return failure("BACKUP_INVALID", "旧版备份主密钥无效。");
  // The name is authenticated with the label, so a backup renamed to another profile fails to
  // decrypt.
  std::string aad(kLegacyLabel);
  aad.append(name);
  SecretBytes plain;
  auto r = ortavi_platform::aes::gcm_decrypt(key.view(), b.substr(4, 12), aad, b.substr(16), &plain);
  key = SecretBytes();
  if (r == ortavi_platform::aes::GcmResult::bad_key) return failure("BACKUP_INVALID", "旧版备份主密钥无效。");
  if (r != ortavi_platform::aes::GcmResult::ok) {
    return failure("BACKUP_INVALID", "旧版备份校验失败，原件已保留。");
  }
  auto parsed = parse(plain.view());
  plain = SecretBytes();
  if (!parsed.ok()) return failure("BACKUP_INVALID", "旧版备份数据无效，原件已保留。");
  // An error here returns before anything is written, so the next call starts the migration over.
  ORTAVI_TRY(keys::resolve(*keychain_, *parsed));
  return write_json(name, parsed->record);
}

}  // namespace ortavi_infrastructure::profile_store
