// Pieces shared by the URL parser, the host parser and the encoders.
#pragma once

#include <string>
#include <string_view>

#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_platform::url::detail {

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends the UTF-8 of `cp`, each byte in `set` as %XX.
void append_encoded(std::string& out, char32_t cp, EncodeSet set);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

bool is_forbidden_host_code_point(char32_t c);
bool is_forbidden_domain_code_point(char32_t c);

// The host parser over code points.
Outcome<Host> parse_host_code_points(std::u32string_view input, bool is_opaque);

inline Failure<Refusal> invalid_url() { return {Refusal::invalid_url, "not a URL"}; }

}  // namespace ortavi_platform::url::detail
