// Generic-password items addressed by service and account: the macOS
// keychain's model, served here by the Secret Service (libsecret). The
// in-memory test double lives in the testing library.
//
// Failures are a kind and a developer detail: `KeyError::not_found` (no such
// item) and `KeyError::cancelled` (ended by `cancel_waiting`) are told apart
// from `KeyError::unavailable` (every other failure: no service, locked,
// refused, I/O); callers choose their own code and message.
//
// A call may wait as long as an unlock prompt of the keyring is open.
// `cancel_waiting` ends such calls from another thread: each fails with
// `cancelled` and has changed nothing (the Secret Service stores or deletes
// an item only after its collection is unlocked).
// Passwords are bytes held in wiped buffers.
#pragma once

#include <memory>
#include <string_view>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_platform::keychain {

enum class KeyError { not_found, unavailable, cancelled };

template <class T>
using KeyResult = Outcome<T, KeyError>;

inline bool is_not_found(const Failure<KeyError>& f) { return f.kind == KeyError::not_found; }
inline bool is_cancelled(const Failure<KeyError>& f) { return f.kind == KeyError::cancelled; }

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's password.
  virtual KeyResult<secret::SecretBytes> get(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces its password.
  virtual KeyResult<void> set(std::string_view service, std::string_view account, std::string_view password) = 0;
  // Removes the item; `not_found` when there was none.
  virtual KeyResult<void> remove(std::string_view service, std::string_view account) = 0;
  // Ends the calls now in progress (waiting on a prompt, say) with
  // `cancelled`; later calls run as usual. How many it ended.
  virtual int cancel_waiting() { return 0; }
};

// The Secret Service on the session bus (gnome-keyring, KWallet, ...), items
// in its default collection under the schema "com.ortavi.desktop.Password"
// with the attributes "service" and "account". The calls in progress are
// kept process-wide: `cancel_waiting` on any of these keychains ends them all
// (libsecret dismisses an open prompt).
std::unique_ptr<Keychain> secret_service();
// One process-wide Secret Service keychain (it holds no state).
Keychain& system_keychain();

}  // namespace ortavi_platform::keychain
