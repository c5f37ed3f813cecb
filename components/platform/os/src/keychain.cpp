#include "ortavi_platform/keychain.hpp"

#include <libsecret/secret.h>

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

Failure<KeyError> unavailable(GError* e) {
  std::string detail = e != nullptr && e->message != nullptr ? e->message : "secret service failed";
  if (e != nullptr) g_error_free(e);
  return {KeyError::unavailable, std::move(detail)};
}

Failure<KeyError> not_found() { return {KeyError::not_found, "no such item"}; }

class SecretServiceKeychain final : public Keychain {
 public:
  KeyResult<secret::SecretBytes> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", s.c_str(), "account",
                                                        a.c_str(), nullptr);
    if (err != nullptr) return unavailable(err);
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
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                    &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(v);
    if (err != nullptr || !ok) return unavailable(err);
    return {};
  }

  KeyResult<void> remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr) return unavailable(err);
    if (!removed) return not_found();
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> secret_service() { return std::make_unique<SecretServiceKeychain>(); }

Keychain& system_keychain() {
  static SecretServiceKeychain* k = new SecretServiceKeychain();  // never destroyed
  return *k;
}

}  // namespace ortavi_platform::keychain
