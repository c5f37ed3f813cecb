// The JSON text of a profile record as stored, and its strict reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_infrastructure/profile_store_records.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::profile_store {

// The record's JSON text as stored (pretty, two-space, no final line feed),
// with `key_refs` naming each Stored object's key, outermost first (nullopt
// writes null). False when a text is not UTF-8.
bool serialize(const Stored& record, const std::vector<std::optional<std::string>>& key_refs, std::string* out);

// A record file's text parsed strictly. `key_refs` and `legacy_keys` get one
// entry per Stored object, outermost first; keys stay empty in the result.
struct Parsed {
  Stored record;
  std::vector<std::optional<std::string>> key_refs;
  std::vector<std::optional<std::string>> legacy_keys;
};
// BACKUP_INVALID when the text is not a record.
ortavi_platform::Result<Parsed> parse(std::string_view text);

}  // namespace ortavi_infrastructure::profile_store
