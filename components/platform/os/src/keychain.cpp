/*
 * Stores, looks up and deletes passwords in the desktop's Secret Service through libsecret, each
 * item being keyed by service and account. An operation first registers a Call, which puts its
 * cancellable in a set guarded by `calls_mu`, then has `unlock_default` open the default
 * collection over D-Bus, then makes the blocking libsecret request with that same cancellable.
 * `cancel_waiting`, run on another thread, walks the set and so ends whichever of these waits is
 * in progress. Failures come back as not found, cancelled or unavailable.
 */
#include "ortavi_platform/keychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>
#include <set>
#include <string_view>

namespace ortavi_platform::keychain {
namespace {

// The attribute names must match those passed to the lookup, store and clear calls below; the
// null-named entry ends the list. With SECRET_SCHEMA_NONE libsecret matches on the schema name
// too, so renaming it would hide items already stored.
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
// Hold `calls_mu` for as long as the returned set is in use.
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
  // Leaves the set under the lock before dropping the reference, so `cancel_waiting`, which walks
  // the set under the same lock, cannot reach a freed cancellable.
  ~Call() {
    {
      std::lock_guard lock(calls_mu);
      calls().erase(c_);
    }
    g_object_unref(c_);
  }
  // A copy would make two destructors unref the same cancellable.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  GCancellable* get() const { return c_; }
  bool cancelled() const { return g_cancellable_is_cancelled(c_) != FALSE; }

 private:
  GCancellable* c_;
};

// Takes ownership of `e`, which may be null, and frees it once the message is copied. The
// cancellable is checked as well as the error, because a cancelled call can end with no error or
// with a different one.
Failure<KeyError> unavailable(GError* e, const Call& call) {
  std::string detail = e != nullptr && e->message != nullptr ? e->message : "secret service failed";
  bool cancelled = call.cancelled() || (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (e != nullptr) g_error_free(e);
  if (cancelled) return {KeyError::cancelled, "cancelled while waiting: " + detail};
  return {KeyError::unavailable, std::move(detail)};
}

Failure<KeyError> not_found() { return {KeyError::not_found, "no such item"}; }

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kDefault = "/org/freedesktop/secrets/aliases/default";

// Returns a reference the caller must release, or null on failure with `err` set if one was given.
// A reply whose type differs from `reply` counts as a failure, so callers can unpack the result by
// that type. The -1 selects GDBus's default timeout.
GVariant* bus_call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply, GCancellable* cancel, GError** err) {
  return g_dbus_connection_call_sync(bus, kBusName, path, iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NONE, -1, cancel, err);
}

// Filled in by the signal handler and read by the wait loop. Both run on the thread that iterates
// the private context, so no lock is needed.
struct PromptEnd {
  bool done = false;
  bool dismissed = false;
};

void on_prompt_completed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                         gpointer data) {
  auto* end = static_cast<PromptEnd*>(data);
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  g_variant_get(params, "(bv)", &dismissed, &result);
  if (result != nullptr) g_variant_unref(result);
  end->done = true;
  end->dismissed = dismissed != FALSE;
}

// A locked default collection is unlocked here, with the unlock prompt
// handled by this call, not libsecret's: libsecret 0.20 can return twice or
// never when a call is cancelled while its prompt is open. Cancelling while
// the prompt is open dismisses it. Without a bus or a default collection
// nothing is done here and libsecret has its say.
KeyResult<void> unlock_default(const Call& call) {
  // A cancel during this wait also ends here as success; the caller's libsecret request then
  // receives the same, already cancelled, cancellable.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call.get(), nullptr);
  if (bus == nullptr) return {};
  KeyResult<void> out;
  // If the property cannot be read, `is_locked` stays false and the unlock step is skipped. The
  // reply wraps the boolean in a variant, hence the second unpacking and the type check.
  GVariant* locked =
      bus_call(bus, kDefault, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", call.get(), nullptr);
  bool is_locked = false;
  if (locked != nullptr) {
    GVariant* v = nullptr;
    g_variant_get(locked, "(v)", &v);
    is_locked = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    g_variant_unref(locked);
  }
  GVariant* unlocked = nullptr;
  const char* prompt = nullptr;
  if (is_locked) {
    const char* paths[] = {kDefault, nullptr};
    GError* err = nullptr;
    unlocked = bus_call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
                        g_variant_new("(^ao)", paths), "(aoo)", call.get(), &err);
    if (unlocked == nullptr) out = unavailable(err, call);
    // `prompt` is borrowed from `unlocked`, which is why `unlocked` is released only at the end of
    // the function.
    if (unlocked != nullptr) g_variant_get(unlocked, "(@ao&o)", nullptr, &prompt);
  }
  // The path "/" means that the service needs no prompt.
  if (prompt != nullptr && std::string_view(prompt) != "/") {
    // GDBus delivers a signal to the context that was the thread's default when it was subscribed
    // to. Pushing a private one first brings Completed to the loop below, whatever main loop the
    // program runs.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    PromptEnd end;
    // Subscribed before Prompt is called, so that a quick answer cannot be missed.
    guint sub =
        g_dbus_connection_signal_subscribe(bus, kBusName, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &end, nullptr);
    // Wakes the wait below when the call is cancelled.
    GSource* wake = g_cancellable_source_new(call.get());
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, ctx);
    GError* err = nullptr;
    // The reply only says that the prompt was started; the user's answer arrives later in the
    // Completed signal.
    GVariant* shown = bus_call(bus, prompt, "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""), "()",
                               call.get(), &err);
    if (shown == nullptr) {
      out = unavailable(err, call);
    } else {
      g_variant_unref(shown);
      while (!end.done && !call.cancelled()) g_main_context_iteration(ctx, TRUE);
      // `done` is tested before the cancel state, so an answer that arrived together with a cancel
      // still counts.
      if (!end.done) {
        // Passes no cancellable, since the call's own is already cancelled and would stop Dismiss
        // from being sent.
        GVariant* gone =
            bus_call(bus, prompt, "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, "()", nullptr, nullptr);
        if (gone != nullptr) g_variant_unref(gone);
        out = Failure<KeyError>{KeyError::cancelled, "cancelled while the unlock prompt was open"};
      } else if (end.dismissed) {
        out = Failure<KeyError>{KeyError::unavailable, "the unlock prompt was dismissed"};
      }
    }
    g_source_destroy(wake);
    g_source_unref(wake);
    // The handler holds a pointer to `end` on this stack frame, so the subscription must go before
    // the function returns.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
  if (unlocked != nullptr) g_variant_unref(unlocked);
  g_object_unref(bus);
  return out;
}

class SecretServiceKeychain final : public Keychain {
 public:
  KeyResult<secret::SecretBytes> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Call call;
    if (auto open = unlock_default(call); !open.ok()) return std::move(open).failure();
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), call.get(), &err, "service", s.c_str(), "account",
                                                        a.c_str(), nullptr);
    // libsecret reports a missing item as null without an error, so errors and cancellation are
    // ruled out before null is read as not found.
    if (err != nullptr || (v == nullptr && call.cancelled())) return unavailable(err, call);
    if (v == nullptr) return not_found();
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    secret::SecretBytes out(std::string_view(bytes, len));
    secret_value_unref(v);
    return out;
  }

  // An item with the same service and account is replaced, not duplicated. The label is only for
  // display: service "mail" and account "ann" give "mail (ann)".
  KeyResult<void> set(std::string_view service, std::string_view account, std::string_view password) override {
    std::string s(service), a(account);
    std::string label = s + " (" + a + ")";
    // secret_value_new copies the bytes into non-pageable memory.
    SecretValue* v =
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "application/octet-stream");
    Call call;
    if (auto open = unlock_default(call); !open.ok()) {
      // `v` was created before the unlock, so this early return has to release it too.
      secret_value_unref(v);
      return std::move(open).failure();
    }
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
    if (auto open = unlock_default(call); !open.ok()) return std::move(open).failure();
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), call.get(), &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    // A false result without an error means nothing matched, unless the call was cancelled.
    if (err != nullptr || (!removed && call.cancelled())) return unavailable(err, call);
    if (!removed) return not_found();
    return {};
  }

  // Counts only the calls that this request newly cancels: with three running and one of them
  // already cancelled, it returns 2. Calls that start afterwards are not affected.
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

// The set of cancellables is shared by the whole process, so `cancel_waiting` on this instance
// also ends calls made through `system_keychain`, and the reverse.
std::unique_ptr<Keychain> secret_service() { return std::make_unique<SecretServiceKeychain>(); }

Keychain& system_keychain() {
  static SecretServiceKeychain* k = new SecretServiceKeychain();  // never destroyed
  return *k;
}

}  // namespace ortavi_platform::keychain
