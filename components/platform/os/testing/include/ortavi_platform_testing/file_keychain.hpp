// A keychain kept in one file, for tests where a forked child and the next
// process must see the same items (an in-memory one dies with the child).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ortavi_platform/keychain.hpp"

namespace ortavi_platform_testing {

// Every call reads the file, and every change replaces it in one rename, so
// a process killed mid-call leaves the items as before or as after.
class FileKeychain final : public ortavi_platform::keychain::Keychain {
 public:
  using Items = std::map<std::pair<std::string, std::string>, std::string>;  // (service, account) -> password
  template <class T>
  using KeyResult = ortavi_platform::keychain::KeyResult<T>;

  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

  KeyResult<ortavi_platform::secret::SecretBytes> get(std::string_view service, std::string_view account) override;
  KeyResult<void> set(std::string_view service, std::string_view account, std::string_view password) override;
  KeyResult<void> remove(std::string_view service, std::string_view account) override;

  // Every item as stored now (none when the file is absent).
  Items items() const;

 private:
  bool save(const Items& items) const;
  std::filesystem::path file_;
};

}  // namespace ortavi_platform_testing
