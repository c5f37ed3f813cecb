// The relay key's keychain items.
#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_platform/keychain.hpp"

namespace ortavi_infrastructure::site {
namespace {

namespace keychain = ortavi_platform::keychain;

AppError vault_unavailable() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::stores, "VAULT_UNAVAILABLE",
                              "系统凭据库不可用或访问被拒绝；未使用明文存储。");
}

AppError vault_key_missing() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::stores, "VAULT_KEY_MISSING",
                              "系统凭据库中未找到已保存的 Key，请重新保存。");
}

}  // namespace

// The keychain is borrowed, not owned.
SystemVault::SystemVault() : keychain_(&keychain::system_keychain()) {}

Status SystemVault::put(std::string_view key_ref, const Secret& secret) {
  if (!keychain_->set(kKeychainService, key_ref, secret.text()).ok()) return vault_unavailable();
  return {};
}

// An item that is not there gets its own error, as saving the key again helps then, while a denied
// read does not mean that the key is gone. SiteService shows both as an unavailable vault.
Result<Secret> SystemVault::get(std::string_view key_ref) {
  auto bytes = keychain_->get(kKeychainService, key_ref);
  if (!bytes.ok()) {
    return keychain::is_not_found(bytes.failure()) ? vault_key_missing() : vault_unavailable();
  }
  // An item changed into something that is no key is refused like typed input.
  return Secret::make(ortavi_platform::secret::SecretString(std::move(bytes).value()));
}

// An item already gone counts as removed. The clean-up depends on this: it may retry a reference
// whose item was deleted before the queue entry was, and would otherwise keep that entry for good.
Status SystemVault::remove(std::string_view key_ref) {
  auto done = keychain_->remove(kKeychainService, key_ref);
  if (!done.ok() && !keychain::is_not_found(done.failure())) return vault_unavailable();
  return {};
}

}  // namespace ortavi_infrastructure::site
