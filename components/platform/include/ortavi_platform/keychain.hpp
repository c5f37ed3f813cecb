// Generic-password items addressed by service and account: the macOS
// keychain's model, served here by the Secret Service (libsecret) and, for
// unit tests, by an in-memory fake with injectable failures.
//
// Failures are AppErrors with internal codes that callers turn into their
// own: "KEYCHAIN_NOT_FOUND" (no such item; `is_not_found`) is told apart
// from "KEYCHAIN_UNAVAILABLE" (every other failure: no service, locked,
// refused, I/O). Passwords are bytes held in wiped buffers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_platform::keychain {

inline constexpr const char* kNotFound = "KEYCHAIN_NOT_FOUND";
inline constexpr const char* kUnavailable = "KEYCHAIN_UNAVAILABLE";

inline bool is_not_found(const AppError& e) { return e.code == kNotFound; }

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's password.
  virtual Result<secret::SecretBytes> get(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces its password.
  virtual Status set(std::string_view service, std::string_view account,
                     std::string_view password) = 0;
  // Removes the item; KEYCHAIN_NOT_FOUND when there was none.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service on the session bus (gnome-keyring, KWallet, ...), items
// in its default collection under the schema "com.ortavi.desktop.Password"
// with the attributes "service" and "account".
std::unique_ptr<Keychain> secret_service();
// One process-wide Secret Service keychain (it holds no state).
Keychain& system_keychain();

// In memory. Every operation first consults the armed failure, if any.
class FakeKeychain final : public Keychain {
 public:
  enum class Op { get, set, remove };

  Result<secret::SecretBytes> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account,
             std::string_view password) override;
  Status remove(std::string_view service, std::string_view account) override;

  // Makes every `op` fail with KEYCHAIN_UNAVAILABLE (`on` false clears it);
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

}  // namespace ortavi_platform::keychain
