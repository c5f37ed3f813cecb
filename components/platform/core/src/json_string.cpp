#include "json_string.hpp"

#include <cstdint>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::json::detail {
namespace {

// Four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// On entry i is the index of the opening quote. On success it moves just past the closing quote;
// on failure it stays put, though out may already hold part of the text. A null out checks the
// string without decoding it.
bool scan_string(std::string_view s, std::size_t& i, std::string* out) {
  std::size_t k = i + 1;
  while (k < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"') {
      i = k + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      // Runs of plain bytes go across in one piece.
      std::size_t e = k + 1;
      while (e < s.size() && s[e] != '"' && s[e] != '\\' && static_cast<unsigned char>(s[e]) >= 0x20) ++e;
      if (out != nullptr) out->append(s.substr(k, e - k));
      k = e;
      continue;
    }
    if (k + 1 >= s.size()) return false;
    const char e = s[k + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        int cp = hex4(s, k + 2);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        k += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (k + 1 >= s.size() || s[k] != '\\' || s[k + 1] != 'u') return false;
          const int lo = hex4(s, k + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          k += 6;
        }
        if (out != nullptr) unicode::append_utf8(*out, static_cast<char32_t>(cp));
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
    k += 2;
  }
  return false;
}

}  // namespace ortavi_platform::json::detail
