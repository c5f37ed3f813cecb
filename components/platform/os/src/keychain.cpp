#include "ortavi_platform/keychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>
#include <set>

namespace ortavi_platform::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.ortavi.desktop.Password",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The cancellables of the calls in progress, in this process.
std::mutex calls_mu;
std::set<GCancellable*>& calls() {
  static auto* s = new std::set<GCancellable*>();  // never destroyed
  return *s;
}

// One call's cancellable, known to `cancel_waiting` while the call runs.
class Call {
 public:
  Call() : c_(g_cancellable_new()) {
    std::lock_guard lock(calls_mu);
    calls().insert(c_);
  }
  ~Call() {
    {
      std::lock_guard lock(calls_mu);
      calls().erase(c_);
    }
    g_object_unref(c_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  GCancellable* get() const { return c_; }
  bool cancelled() const { return g_cancellable_is_cancelled(c_) != FALSE; }

 private:
  GCancellable* c_;
};

Failure<KeyError> unavailable(GError* e, const Call& call) {
  std::string detail = e != nullptr && e->message != nullptr ? e->message : "secret service failed";
  bool cancelled = call.cancelled() || (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (e != nullptr) g_error_free(e);
  if (cancelled) return {KeyError::cancelled, "cancelled while waiting: " + detail};
  return {KeyError::unavailable, std::move(detail)};
}

Failure<KeyError> not_found() { return {KeyError::not_found, "no such item"}; }

class SecretServiceKeychain final : public Keychain {
 public:
  KeyResult<secret::SecretBytes> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Call call;
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), call.get(), &err, "service", s.c_str(), "account",
                                                        a.c_str(), nullptr);
    if (err != nullptr || (v == nullptr && call.cancelled())) return unavailable(err, call);
    if (v == nullptr) return not_found();
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    secret::SecretBytes out(std::string_view(bytes, len));
    secret_value_unref(v);
    return out;
  }

  KeyResult<void> set(std::string_view service, std::string_view account, std::string_view password) override {
    std::string s(service), a(account);
    std::string label = s + " (" + a + ")";
    // secret_value_new copies the bytes into non-pageable memory.
    SecretValue* v =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "application/octet-stream");
    Call call;
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, call.get(),
                                                    &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(v);
    if (err != nullptr || !ok) return unavailable(err, call);
    return {};
  }

  KeyResult<void> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Call call;
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), call.get(), &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr || (!removed && call.cancelled())) return unavailable(err, call);
    if (!removed) return not_found();
    return {};
  }

  int cancel_waiting() override {
    std::lock_guard lock(calls_mu);
    int n = 0;
    for (GCancellable* c : calls()) {
      if (g_cancellable_is_cancelled(c) == FALSE) ++n;
      g_cancellable_cancel(c);
    }
    return n;
  }
};

}  // namespace

std::unique_ptr<Keychain> secret_service() { return std::make_unique<SecretServiceKeychain>(); }

Keychain& system_keychain() {
  static SecretServiceKeychain* k = new SecretServiceKeychain();  // never destroyed
  return *k;
}

}  // namespace ortavi_platform::keychain
