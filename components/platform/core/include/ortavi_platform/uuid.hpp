// UUIDs: random version-4 identifiers and their text forms.
//
// Identifiers are written in the lowercase hyphenated 8-4-4-4-12 form (36
// characters). Reading accepts the standard forms in either letter case:
// hyphenated, 32 digits without hyphens, hyphenated in braces, and
// "urn:uuid:" followed by the hyphenated form. Reading checks no version, so
// the nil UUID reads too.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_platform::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool is_nil() const;
  // The version nibble (4 for random UUIDs).
  int version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

// A fresh random version-4 UUID (RFC 4122 variant) from the operating
// system's randomness. Aborts the process only when the system has none.
Uuid v4();

// Lowercase hyphenated form, e.g. "b36ba668-4a90-4cc3-a830-2a814d7e6972".
std::string to_string(const Uuid& id);

// Any of the forms above; none for every other text (blanks included).
std::optional<Uuid> parse(std::string_view text);

// Fresh v4 in lowercase hyphenated form.
inline std::string v4_string() { return to_string(v4()); }

}  // namespace ortavi_platform::uuid
