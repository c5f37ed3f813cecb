/*
 * Stores passwords under a service and account pair, either through libsecret or in an in-memory
 * fake with failures that can be switched on. Both report a missing item and an unavailable store
 * as different errors, so callers can tell them apart. The fake guards its items, counters and
 * failure switches with one mutex, and consults the switches before it touches an item.
 */
#include "ortavi_platform/keychain.hpp"

#include <libsecret/secret.h>

namespace ortavi_platform::keychain {
namespace {

const SecretSchema* schema() {
  // The attribute names here must match those passed in the calls below. With this flag the schema
  // name is matched too, so changing it would hide items already stored.
  static const SecretSchema s = {
      "com.ortavi.desktop.Password",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of e, which may be null; the message is copied out before the error is freed.
AppError unavailable(GError* e) {
  std::string msg = e != nullptr && e->message != nullptr ? e->message : "secret service failed";
  if (e != nullptr) g_error_free(e);
  return AppError::make(kUnavailable, msg, true);
}

AppError not_found() { return AppError::make(kNotFound, "no such keychain item", false); }

class SecretServiceKeychain final : public Keychain {
 public:
  Result<secret::SecretBytes> get(std::string_view service, std::string_view account) override {
    // libsecret needs zero-terminated strings, which a string_view does not promise.
    std::string s(service), a(account);
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    // A null result means either an error or no match, so the error has to be tested first.
    if (err != nullptr) return unavailable(err);
    if (v == nullptr) return not_found();
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    secret::SecretBytes out(std::string_view(bytes, len));
    // bytes points into v, so the reference is dropped only after out has been built.
    secret_value_unref(v);
    return out;
  }

  Status set(std::string_view service, std::string_view account,
             std::string_view password) override {
    std::string s(service), a(account);
    std::string label = s + " (" + a + ")";
    // secret_value_new copies the bytes into non-pageable memory.
    SecretValue* v = secret_value_new(password.data(), static_cast<gssize>(password.size()),
                                      "application/octet-stream");
    GError* err = nullptr;
    // An existing item with the same service and account is replaced.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), v, nullptr, &err, "service",
                                                    s.c_str(), "account", a.c_str(), nullptr);
    // Released before the result is examined, so the success and failure paths both free it.
    secret_value_unref(v);
    // A false result may come without an error object; unavailable then supplies its fallback
    // text.
    if (err != nullptr || !ok) return unavailable(err);
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(),
                                                  "account", a.c_str(), nullptr);
    if (err != nullptr) return unavailable(err);
    // False without an error means that nothing matched.
    if (!removed) return not_found();
    return {};
  }
};

int index(FakeKeychain::Op op) { return static_cast<int>(op); }

}  // namespace

std::unique_ptr<Keychain> secret_service() { return std::make_unique<SecretServiceKeychain>(); }

Keychain& system_keychain() {
  // Leaving it allocated lets code that runs during static destruction still use the keychain.
  static SecretServiceKeychain* k = new SecretServiceKeychain();  // never destroyed
  return *k;
}

// The caller must hold mu_, since this changes the countdown. After fail(Op::set, true, 2) two set
// calls pass and later ones fail until the switch is changed.
bool FakeKeychain::failing(Op op) {
  int i = index(op);
  if (!fail_[i]) return false;
  if (fail_after_[i] > 0) {
    --fail_after_[i];
    return false;
  }
  return true;
}

// Counts completed operations only; injected failures and missing items are not included.
int FakeKeychain::count(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[index(op)];
}

Result<secret::SecretBytes> FakeKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  // The switch is consulted before the lookup, so a get for a missing item also uses up one step
  // of the countdown.
  if (failing(Op::get)) return AppError::make(kUnavailable, "injected failure", true);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return not_found();
  ++calls_[index(Op::get)];
  return secret::SecretBytes(it->second);
}

Status FakeKeychain::set(std::string_view service, std::string_view account,
                         std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failing(Op::set)) return AppError::make(kUnavailable, "injected failure", true);
  items_[{std::string(service), std::string(account)}] = std::string(password);
  ++calls_[index(Op::set)];
  return {};
}

Status FakeKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failing(Op::remove)) return AppError::make(kUnavailable, "injected failure", true);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return not_found();
  // The stored password is wiped while the map still owns it; erasing alone would free the memory
  // with its contents intact.
  secret::wipe(it->second);
  items_.erase(it);
  ++calls_[index(Op::remove)];
  return {};
}

void FakeKeychain::fail(Op op, bool on, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_[index(op)] = on;
  fail_after_[index(op)] = after;
}

void FakeKeychain::clear_failures() {
  std::lock_guard<std::mutex> lock(mu_);
  // The bound must equal the number of Op values, since index uses them directly as array
  // positions.
  for (int i = 0; i < 3; ++i) {
    fail_[i] = false;
    fail_after_[i] = 0;
  }
}

std::size_t FakeKeychain::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

bool FakeKeychain::contains(std::string_view service, std::string_view account) const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.count({std::string(service), std::string(account)}) != 0;
}

}  // namespace ortavi_platform::keychain
