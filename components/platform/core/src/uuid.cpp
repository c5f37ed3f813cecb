/*
 * Makes random version 4 UUIDs and converts UUIDs to and from text. `parse` picks the accepted
 * form by length alone and strips any wrapping, then `parse_digits` checks each remaining
 * character. `to_string` writes the lower-case hyphenated form, which `parse` reads back to the
 * same bytes.
 */
#include "ortavi_platform/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ortavi_platform::uuid {
namespace {

// OpenSSL's generator is seeded from the system and works on every target;
// getentropy (Linux and macOS) stands in should it ever refuse.
bool system_random(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  return ::getentropy(out, n) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly at 8-4-4-4-12 when `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) {
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid id;
  // Counts digits only, not hyphens, so it gives the place in `bytes` whichever form is read.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half: "a3" gives 0xA0, then 0xA3. The OR relies on
    // bytes that start at zero.
    id.bytes[nibble / 2] = static_cast<std::uint8_t>(id.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return id;
}

}  // namespace

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Uuid v4() {
  Uuid id;
  if (!system_random(id.bytes.data(), id.bytes.size())) {
    // Ends the process rather than hand out an id that could repeat or be predicted.
    std::fputs("no system randomness available\n", stderr);
    std::abort();
  }
  // Sets the version to 4 and the two top bits of byte 8 to 10: 0xFF becomes 0x4F here and 0xBF
  // below.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string to_string(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Two digits a byte put these hyphens at characters 8, 13, 18 and 23, where parse_digits
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // 45 is the 9-character prefix plus 36. The prefix must match in lower case, though the
      // digits may be in either.
      if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
      return parse_digits(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

}  // namespace ortavi_platform::uuid
