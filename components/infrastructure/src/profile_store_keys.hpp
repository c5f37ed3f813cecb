// Relay keys of a profile record in the keychain: each Stored object names
// its key by reference (an account under `kKeyService`); the record file
// never holds a key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ortavi_infrastructure/profile_store.hpp"

namespace ortavi_infrastructure::profile_store::keys {

// Every Stored object of a record, outermost first.
std::vector<Stored*> chain(Stored& s);
std::vector<const Stored*> chain(const Stored& s);

// The distinct references a parsed record names, outermost first.
std::vector<std::string> named(const Parsed& parsed);

// Fills each Stored object's key from its reference, else its earlier-form
// `key`. Answers whether an earlier-form key was taken.
Result<bool> resolve(ortavi_platform::keychain::Keychain& kc, Parsed& parsed);

// The references a record about to be written names, and the items this
// write added to the keychain.
struct Plan {
  std::vector<std::optional<std::string>> refs;  // one per Stored object
  std::vector<std::string> chosen;               // distinct, in order
  std::vector<std::string> added;
};

// Gives every key of `record` an item, reusing one of `existing` (or of an
// earlier Stored object) that holds the same key. On failure the items it
// added are removed again.
Result<Plan> store(ortavi_platform::keychain::Keychain& kc, const Stored& record,
                   const std::vector<std::string>& existing);

// Removes the items `plan` added (the write did not land).
void drop_added(ortavi_platform::keychain::Keychain& kc, const Plan& plan);

// Removes the items of `existing` that `plan` no longer names.
void remove_unnamed(ortavi_platform::keychain::Keychain& kc, const std::vector<std::string>& existing,
                    const Plan& plan);

}  // namespace ortavi_infrastructure::profile_store::keys
