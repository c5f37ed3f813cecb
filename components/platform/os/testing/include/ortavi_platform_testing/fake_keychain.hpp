// An in-memory keychain for tests, with injectable failures.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ortavi_platform/keychain.hpp"

namespace ortavi_platform_testing {

// In memory. Every operation first consults the armed failure, if any.
class FakeKeychain final : public ortavi_platform::keychain::Keychain {
 public:
  enum class Op { get, set, remove };

  template <class T>
  using KeyResult = ortavi_platform::keychain::KeyResult<T>;

  KeyResult<ortavi_platform::secret::SecretBytes> get(std::string_view service, std::string_view account) override;
  KeyResult<void> set(std::string_view service, std::string_view account, std::string_view password) override;
  KeyResult<void> remove(std::string_view service, std::string_view account) override;

  // Makes every `op` fail as `unavailable` (`on` false clears it);
  // `after` calls of that kind succeed first.
  void fail(Op op, bool on = true, int after = 0);
  void clear_failures();
  std::size_t size() const;
  bool contains(std::string_view service, std::string_view account) const;
  // Counts of successful calls, for tests that count keychain traffic.
  int gets() const { return count(Op::get); }
  int sets() const { return count(Op::set); }
  int removes() const { return count(Op::remove); }

 private:
  bool failing(Op op);
  int count(Op op) const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool fail_[3] = {false, false, false};
  int fail_after_[3] = {0, 0, 0};
  int calls_[3] = {0, 0, 0};
};

}  // namespace ortavi_platform_testing
