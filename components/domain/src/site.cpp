/*
 * Supplies the relay's addresses, fixed at build time, and shortens API keys for display.
 */
#include "ortavi_domain/site.hpp"

#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_domain::site {

std::string_view relay_origin() { return ORTAVI_RELAY_ORIGIN; }

std::string usage_endpoint() { return std::string(relay_origin()) + "/api/usage/token/"; }

SiteStatus base_status() {
  SiteStatus s;
  s.api_origin = std::string(relay_origin());
  s.usage_endpoint = usage_endpoint();
  return s;
}

// Counts characters, not bytes, so a multi-byte character is never cut. The number of dots is
// fixed and does not give away the key's length.
std::string mask_api_key(std::string_view key) {
  static constexpr std::string_view kSix = "••••••";
  static constexpr std::string_view kFour = "••••";

  // Byte offset where each character starts, plus the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size();) {
    starts.push_back(i);
    auto ch = ortavi_platform::unicode::decode_at(key, i);
    i += ch ? ch->length : 1;
  }
  std::size_t n = starts.size();
  starts.push_back(key.size());

  std::size_t head = 0, tail = 0;
  // At least two characters stay hidden: "abcdefghijkl" becomes "abcdef••••••ijkl".
  if (n >= 12) {
    head = 6;
    tail = 4;
  } else if (n >= 8) {
    // "abcdefgh" becomes "ab••••••gh".
    head = 2;
    tail = 2;
  } else {
    // Too short to show any part; an empty key ends here too.
    return std::string(kFour);
  }
  std::string out(key.substr(0, starts[head]));
  out += kSix;
  out += key.substr(starts[n - tail]);
  return out;
}

}  // namespace ortavi_domain::site
