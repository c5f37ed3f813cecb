/*
 * Keeps relay keys in the keychain and ties them to records by reference. Loading goes through
 * resolve, which fills the keys of a parsed record. Saving takes three steps: store makes sure
 * each key has an item and returns a plan, the caller writes the record with the plan's
 * references, and then either remove_unnamed clears the old items or drop_added undoes the new
 * ones. References match records by position, in the order that chain gives.
 */
#include "profile_store_keys.hpp"

#include <algorithm>
#include <map>

#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/uuid.hpp"
#include "profile_store_errors.hpp"

namespace ortavi_infrastructure::profile_store::keys {

namespace keychain = ortavi_platform::keychain;

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Follows pending commits inward, which is the order the codec uses for its key lists. The
// pointers lead into s itself and go stale when a pending entry is replaced or cleared.
std::vector<Stored*> chain(Stored& s) {
  std::vector<Stored*> out;
  for (Stored* p = &s; p != nullptr; p = p->pending ? &*p->pending->commit : nullptr) {
    out.push_back(p);
  }
  return out;
}

std::vector<const Stored*> chain(const Stored& s) {
  std::vector<const Stored*> out;
  for (const Stored* p = &s; p != nullptr; p = p->pending ? &*p->pending->commit : nullptr) {
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> named(const Parsed& parsed) {
  std::vector<std::string> out;
  for (const auto& ref : parsed.key_refs) {
    if (ref && !contains(out, *ref)) out.push_back(*ref);
  }
  return out;
}

Result<bool> resolve(keychain::Keychain& kc, Parsed& parsed) {
  bool legacy = false;
  std::vector<Stored*> all = chain(parsed.record);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& ref = i < parsed.key_refs.size() ? parsed.key_refs[i] : std::nullopt;
    if (ref) {
      auto got = kc.get(kKeyService, *ref);
      if (got.ok()) {
        // A missing item, or one that isn't valid UTF-8, leaves the key empty and loading goes on;
        // only a keychain that can't answer stops it.
        if (ortavi_platform::unicode::is_valid_utf8(got->view())) all[i]->key.assign(got->view());
      } else if (!keychain::is_not_found(got.failure())) {
        return vault_unavailable();
      }
      // A record that names a reference never falls back to its earlier-form key, even when the
      // item is gone.
      continue;
    }
    const auto& old = i < parsed.legacy_keys.size() ? parsed.legacy_keys[i] : std::nullopt;
    if (old && !old->empty()) {
      all[i]->key = *old;
      legacy = true;
    }
  }
  return legacy;
}

// Results are ignored: this runs when an operation has already failed, and that first error is the
// one to report.
void drop_added(keychain::Keychain& kc, const Plan& plan) {
  for (const std::string& a : plan.added) (void)kc.remove(kKeyService, a);
}

Result<Plan> store(keychain::Keychain& kc, const Stored& record, const std::vector<std::string>& existing) {
  Plan plan;
  // Each item is read from the keychain at most once per call, and absence is remembered too. Map
  // entries don't move when others are added, so the pointers handed out stay good.
  std::map<std::string, std::optional<SecretBytes>> known;  // ref -> password (nullopt: none)
  auto password_of = [&](const std::string& ref) -> Result<const std::optional<SecretBytes>*> {
    auto it = known.find(ref);
    if (it != known.end()) return &it->second;
    auto got = kc.get(kKeyService, ref);
    if (got.ok()) return &known.emplace(ref, std::move(got).value()).first->second;
    if (!keychain::is_not_found(got.failure())) return vault_unavailable();
    return &known.emplace(ref, std::nullopt).first->second;
  };
  auto fail = [&](AppError e) {
    drop_added(kc, plan);
    return e;
  };

  for (const Stored* s : chain(record)) {
    if (s->key.empty()) {
      // An empty key still takes a place, since refs must line up with the records by position.
      plan.refs.emplace_back(std::nullopt);
      continue;
    }
    std::optional<std::string> use;
    // References already chosen come first, so records with equal keys share one item. With keys
    // A, B, A and an existing r1 holding A, the refs are r1, new, r1; chosen is r1, new; added is
    // just new.
    std::vector<std::string> candidates = plan.chosen;
    candidates.insert(candidates.end(), existing.begin(), existing.end());
    for (const std::string& c : candidates) {
      // The master key's item is no relay key and must not be named by a record, even if its
      // content were equal.
      if (c == kMasterKeyAccount) continue;
      auto pw = password_of(c);
      if (!pw.ok()) return fail(std::move(pw).error());
      if (*pw.value() && (*pw.value())->view() == s->key) {
        use = c;
        break;
      }
    }
    if (!use) {
      std::string fresh = ortavi_platform::uuid::v4_string();
      if (fresh.empty()) return fail(vault_unavailable());
      bool stored = FAULT_POINT("profile_store.key_added") == 0 && kc.set(kKeyService, fresh, s->key).ok();
      if (!stored) return fail(vault_unavailable());
      // Noted as soon as the item exists, so that a failure on a later record removes it again.
      plan.added.push_back(fresh);
      known.emplace(fresh, SecretBytes(s->key));
      use = fresh;
    }
    if (!contains(plan.chosen, *use)) plan.chosen.push_back(*use);
    plan.refs.push_back(use);
  }
  return plan;
}

// Call this only once the new record is in place; before that, the record on disk may still name
// these items and would lose its keys.
void remove_unnamed(keychain::Keychain& kc, const std::vector<std::string>& existing, const Plan& plan) {
  for (const std::string& c : existing) {
    if (c == kMasterKeyAccount) continue;
    if (!contains(plan.chosen, c)) (void)kc.remove(kKeyService, c);
  }
}

}  // namespace ortavi_infrastructure::profile_store::keys
