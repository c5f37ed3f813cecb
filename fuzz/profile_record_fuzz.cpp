// A stored profile record: whatever the reader accepts writes back (with the
// same key references) to text that reads as the same record, and that text
// is a fixed point of writing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ortavi_infrastructure/profile_store.hpp"

namespace store = ortavi_infrastructure::profile_store;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::size_t depth(const store::Stored& s) {
  std::size_t n = 1;
  for (const store::Stored* p = &s; p->pending; p = &*p->pending->commit) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string refusal = store::parse("").error().message;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = store::parse(text);
  if (!parsed.ok()) {
    check(parsed.error().code == "BACKUP_INVALID" && parsed.error().message == refusal);
    return 0;
  }
  const std::size_t n = depth(parsed->record);
  check(parsed->key_refs.size() == n && parsed->legacy_keys.size() == n);
  check(parsed->record.key.empty());

  std::string written;
  check(store::serialize(parsed->record, parsed->key_refs, &written));
  auto again = store::parse(written);
  check(again.ok());
  check(again->record == parsed->record);
  check(again->key_refs == parsed->key_refs);
  for (const auto& k : again->legacy_keys) check(!k.has_value());

  std::string rewritten;
  check(store::serialize(again->record, again->key_refs, &rewritten));
  check(rewritten == written);
  return 0;
}
