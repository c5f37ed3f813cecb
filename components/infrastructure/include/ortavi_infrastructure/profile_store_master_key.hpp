// The keychain service of the profile keys, and the master key that sealed
// the legacy encrypted backups.
#pragma once

#include <string_view>

#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_infrastructure::profile_store {

inline constexpr const char* kKeyService = "com.ortavi.desktop.profiles";
inline constexpr const char* kMasterKeyAccount = "pnozhc-ytljoz-i2";

// The associated-data label every legacy backup was sealed with (33 bytes),
// followed by the record's name.
inline constexpr std::string_view kLegacyLabel = "ortavi-desktop-profile-backup-v1:";

// The source of the legacy backup master key (32 bytes).
class MasterKey {
 public:
  virtual ~MasterKey() = default;
  virtual ortavi_platform::Result<ortavi_platform::secret::SecretBytes> load() = 0;
};

// The master key from the keychain item of service "com.ortavi.desktop.profiles",
// account "pnozhc-ytljoz-i2"; read only.
class SystemMasterKey final : public MasterKey {
 public:
  SystemMasterKey();
  explicit SystemMasterKey(ortavi_platform::keychain::Keychain& keychain) : keychain_(&keychain) {}
  ortavi_platform::Result<ortavi_platform::secret::SecretBytes> load() override;

 private:
  ortavi_platform::keychain::Keychain* keychain_;
};

}  // namespace ortavi_infrastructure::profile_store
