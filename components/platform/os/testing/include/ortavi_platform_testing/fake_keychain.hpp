// An in-memory keychain for tests, with injectable failures.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Ends the held calls with `cancelled`; they change nothing.
  int cancel_waiting() override;

  // Held answers, as a locked keyring's open prompt holds them: calls of
  // `op` wait, before they change anything, until `release` or
  // `cancel_waiting`.
  void hold(Op op);
  void release();
  // Waits until `n` calls are held; false after `limit`.
  bool wait_for_held(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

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
  // Waits while `op` is held; false when the wait was cancelled.
  bool pass_hold(Op op, std::unique_lock<std::mutex>& lock);
  int count(Op op) const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool fail_[3] = {false, false, false};
  int fail_after_[3] = {0, 0, 0};
  int calls_[3] = {0, 0, 0};
  bool hold_[3] = {false, false, false};
  int held_ = 0;
  unsigned cancels_ = 0;
  mutable std::condition_variable cv_;
};

}  // namespace ortavi_platform_testing
