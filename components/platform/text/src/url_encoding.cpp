// Percent-encoding and the application/x-www-form-urlencoded reader and
// writer.
#include <cstring>
#include <string>
#include <string_view>

#include "ortavi_platform/url.hpp"
#include "url_internal.hpp"

namespace ortavi_platform::url {
namespace detail {

// Everything outside 0x20 to 0x7E is escaped in every set, so the strings below list only
// printable characters. That test must come first: strchr also matches the terminating NUL, so a
// zero byte would otherwise count as listed.
bool in_encode_set(unsigned char b, EncodeSet set) {
  auto among = [b](const char* chars) { return std::strchr(chars, b) != nullptr; };
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return among(" \"<>`");
    case EncodeSet::kQuery:
      return among(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return among(" \"#<>'");
    case EncodeSet::kPath:
      return among(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return among(" \"#<>?^`{}/:;=@[\\]|");
    // This set and the form set alone list '%'. Under the others an escape already in the text,
    // such as "%41", passes through unchanged instead of becoming "%2541".
    case EncodeSet::kComponent:
      return among(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::kFormUrlencoded:
      return among(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

namespace {

void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

}  // namespace

// The set matters only below 0x80. Each UTF-8 byte of a higher code point is itself 0x80 or above,
// which every set escapes, so U+00E9 becomes "%C3%A9" without a lookup.
void append_encoded(std::string& out, char32_t cp, EncodeSet set) {
  if (cp < 0x80) {
    const auto b = static_cast<unsigned char>(cp);
    if (in_encode_set(b, set)) {
      append_escape(out, b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    return;
  }
  std::string bytes;
  unicode::append_utf8(bytes, cp);
  for (char ch : bytes) append_escape(out, static_cast<unsigned char>(ch));
}

}  // namespace detail

std::string percent_encode(std::string_view bytes, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Must precede the set test, since most sets list the space and would give "%20". A literal
    // '+' becomes "%2B" only under kComponent and kFormUrlencoded; with other sets it can't be
    // told from a space.
    if (space_as_plus && b == ' ') {
      out.push_back('+');
    } else if (detail::in_encode_set(b, set)) {
      detail::append_escape(out, b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Decodes in one pass and never rereads its output: "%2541" gives "%41". A '%' without two hex
// digits after it is copied as it stands, so "%4" and "%zz" survive. The result is raw bytes and
// may not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && detail::is_ascii_hex(text[i + 1]) &&
        detail::is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) { return unicode::to_utf8_lossy(percent_decode(text)); }

QueryPairs parse_form_urlencoded(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  // A start equal to the size is still legal for find and substr and yields an empty piece; the
  // last piece sets start to size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string name;
    std::string value;
    // Only the first '=' splits, so "a=b=c" is the name "a" with the value "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      name = piece;
    } else {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    // Plus signs turn into spaces before decoding; the other way round, a "%2B" would decode to
    // '+' and then be lost as a space.
    for (auto* s : {&name, &value}) {
      for (char& ch : *s) {
        if (ch == '+') ch = ' ';
      }
    }
    pairs.emplace_back(percent_decode_lossy(name), percent_decode_lossy(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so a non-empty out means a pair came before, even one
    // with empty name and value. ("a b", "1&2") is written as "a+b=1%262".
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name, EncodeSet::kFormUrlencoded, true);
    out.push_back('=');
    out += percent_encode(value, EncodeSet::kFormUrlencoded, true);
  }
  return out;
}

}  // namespace ortavi_platform::url
