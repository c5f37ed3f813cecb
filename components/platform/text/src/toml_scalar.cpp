/*
 * Checks and decodes TOML strings and bare scalar tokens. scan_string() walks a string once and,
 * if given an output, decodes it on the way, so decode_string() is just a second scan of the kept
 * raw text. For other tokens classify_scalar() tries boolean, date-time, integer and float in that
 * order, and the first that accepts the whole token decides the kind. The scanners move the
 * caller's pointer past what they accept, and where it stands after a failure means nothing. No
 * state is kept between calls.
 */
#include "toml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::toml::detail {

// Refuses one-byte characters: callers handle ASCII themselves, with their own rules for control
// characters.
bool utf8_step(const char*& p, const char* end) {
  const auto d = unicode::decode_at(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
  if (!d || d->length < 2) return false;
  p += d->length;
  return true;
}

namespace {

// Also serves digits(), which rejects a result outside its base: 'a' gives 10, good for base 16
// but not for 10.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of string content that is not a delimiter or escape:
// tab, printable ASCII, or a whole UTF-8 character; line ends only in
// multi-line strings.
bool content_char(const char*& p, const char* end, bool multi, std::string* out) {
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
  // character test.
  unsigned char c = static_cast<unsigned char>(*p);
  if (c == '\n') {
    if (!multi) return false;
    if (out) *out += '\n';
    ++p;
    return true;
  }
  // A carriage return counts only as half of CRLF; alone it is refused even in a multi-line
  // string.
  if (c == '\r') {
    if (!multi || p + 1 == end || p[1] != '\n') return false;
    if (out) out->append("\r\n");
    p += 2;
    return true;
  }
  if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  if (c < 0x80) {
    if (out) *out += static_cast<char>(c);
    ++p;
    return true;
  }
  const char* s = p;
  if (!utf8_step(p, end)) return false;
  if (out) out->append(s, p);
  return true;
}

// Steps over the run of printable ASCII at `p` that needs no check of its
// own: no delimiter `q`, and no backslash in a basic string.
void plain_run(const char*& p, const char* end, char q, bool literal, std::string* out) {
  const char* s = p;
  while (p != end) {
    const char c = *p;
    // Works whether char is signed or not: a byte from 0x80 up is either negative or above 0x7f,
    // and ends the run both ways. A tab ends it too and is left to content_char().
    if (c < 0x20 || c >= 0x7f || c == q || (c == '\\' && !literal)) break;
    ++p;
  }
  if (out && p != s) out->append(s, p);
}

bool escape(const char*& p, const char* end, std::string* out) {
  // At the character after "\".
  if (p == end) return false;
  char c = *p++;
  switch (c) {
    case 'b':
      if (out) *out += '\b';
      return true;
    case 't':
      if (out) *out += '\t';
      return true;
    case 'n':
      if (out) *out += '\n';
      return true;
    case 'f':
      if (out) *out += '\f';
      return true;
    case 'r':
      if (out) *out += '\r';
      return true;
    case '"':
      if (out) *out += '"';
      return true;
    case '\\':
      if (out) *out += '\\';
      return true;
    case 'u':
    case 'U': {
      int n = c == 'u' ? 4 : 8;
      // Tested before the loop, which reads all `n` digits without looking at `end`.
      if (end - p < n) return false;
      std::uint32_t cp = 0;
      for (int i = 0; i < n; ++i) {
        int h = hexval(p[i]);
        if (h < 0) return false;
        // Each digit shifts in four bits: 00E9 ends as 0xE9, which is written as two UTF-8 bytes.
        // Eight digits fill the 32 bits exactly, so nothing is lost before the range test.
        cp = (cp << 4) | static_cast<std::uint32_t>(h);
      }
      p += n;
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      if (out) unicode::append_utf8(*out, static_cast<char32_t>(cp));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// `p` must be at the opening quote, not at `end`; on true it is just past the closing one. Text is
// appended to `out`, which is not cleared first, and a null `out` makes this a pure check.
bool scan_string(const char*& p, const char* end, bool allow_multi, std::string* out, VKind& kind, bool& multi) {
  kind = VKind::String;
  char q = *p;
  bool literal = q == '\'';
  // An empty string "" has no third quote, so it takes the single-line path and closes at once.
  multi = end - p >= 3 && p[1] == q && p[2] == q;
  if (multi) {
    // Keys come here with allow_multi false, since a key may not be a multi-line string.
    if (!allow_multi) return false;
    p += 3;
    // A line end right after the opening delimiter is trimmed.
    if (p != end && *p == '\n') {
      ++p;
    } else if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') {
      p += 2;
    }
    for (;;) {
      plain_run(p, end, q, literal, out);
      if (p == end) return false;
      if (*p == q) {
        int run = 0;
        while (p + run != end && p[run] == q) ++run;
        // Up to two quotes may be content right before the closing three. A run of 4 therefore
        // adds one quote and closes, 5 adds two, and 6 is refused.
        if (run >= 3) {
          if (run > 5) return false;
          if (out) out->append(static_cast<std::size_t>(run - 3), q);
          p += run;
          return true;
        }
        // One or two quotes cannot close the string and are content.
        if (out) out->append(static_cast<std::size_t>(run), q);
        p += run;
        continue;
      }
      if (!literal && *p == '\\') {
        // A line-ending backslash trims the line end and the white space
        // after it.
        const char* s = p + 1;
        while (s != end && (*s == ' ' || *s == '\t')) ++s;
        // Without a line end after the blanks, `s` is dropped and escape() sees the character
        // after the backslash, so a backslash before a mere space is refused.
        if (s != end && (*s == '\n' || (*s == '\r' && s + 1 != end && s[1] == '\n'))) {
          p = s;
          while (p != end) {
            if (*p == ' ' || *p == '\t' || *p == '\n') {
              ++p;
            } else if (*p == '\r' && p + 1 != end && p[1] == '\n') {
              p += 2;
            } else {
              break;
            }
          }
          continue;
        }
        ++p;
        if (!escape(p, end, out)) return false;
        continue;
      }
      if (!content_char(p, end, true, out)) return false;
    }
  }
  ++p;
  for (;;) {
    plain_run(p, end, q, literal, out);
    if (p == end) return false;
    if (*p == q) {
      ++p;
      return true;
    }
    if (!literal && *p == '\\') {
      ++p;
      if (!escape(p, end, out)) return false;
      continue;
    }
    // With `multi` false a raw line end fails here, so a string left open cannot run on into the
    // next line.
    if (!content_char(p, end, false, out)) return false;
  }
}

// `raw` must be a whole string with its delimiters that scan_string() has already accepted, as the
// result is not checked: bad text would give just the part decoded before the error.
std::string decode_string(std::string_view raw) {
  std::string out;
  const char* p = raw.data();
  VKind k;
  bool multi;
  scan_string(p, raw.data() + raw.size(), true, &out, k, multi);
  return out;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for missing or non-digit characters, which falls outside every range the callers test,
// so they need no separate check.
int num2(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !digit(s[at]) || !digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// "YYYY-MM-DD" at the start of s.
bool date_part(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (!digit(s[i])) return false;
  }
  int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int m = num2(s, 5);
  int d = num2(s, 8);
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  // 2024 and 2000 have a 29 February, 1900 does not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// "HH:MM:SS(.frac)?"; returns its length, 0 when there is none.
std::size_t time_part(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return 0;
  int h = num2(s, 0), m = num2(s, 3), sec = num2(s, 6);
  // Second 60 is let through for leap seconds, in any minute.
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60) return 0;
  std::size_t n = 8;
  if (n < s.size() && s[n] == '.') {
    ++n;
    std::size_t f = n;
    while (n < s.size() && digit(s[n])) ++n;
    // A dot must have a digit after it, so "07:32:00." is no time at all rather than a time with
    // text left over.
    if (n == f) return 0;
  }
  return n;
}

// "Z" or "+HH:MM"; its length, 0 when there is none.
std::size_t offset_part(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == 'Z' || s[0] == 'z') return 1;
  if ((s[0] == '+' || s[0] == '-') && s.size() >= 6 && s[3] == ':') {
    int h = num2(s, 1), m = num2(s, 4);
    if (h >= 0 && h <= 23 && m >= 0 && m <= 59) return 6;
  }
  return 0;
}

// Each part reports its length, and the lengths must add up to the whole token. In
// 1979-05-27T07:32:00Z the rest after the separator has 9 characters: the time takes 8 and the
// offset 1, so it is an OffsetDateTime.
bool datetime_kind(std::string_view s, VKind& kind) {
  if (date_part(s)) {
    if (s.size() == 10) {
      kind = VKind::LocalDate;
      return true;
    }
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    std::string_view rest = s.substr(11);
    std::size_t t = time_part(rest);
    if (t == 0) return false;
    if (t == rest.size()) {
      kind = VKind::LocalDateTime;
      return true;
    }
    std::size_t o = offset_part(rest.substr(t));
    if (o == 0 || t + o != rest.size()) return false;
    kind = VKind::OffsetDateTime;
    return true;
  }
  std::size_t t = time_part(s);
  if (t != 0 && t == s.size()) {
    kind = VKind::LocalTime;
    return true;
  }
  return false;
}

// Digits with single underscores between them, in the given base.
bool digits(std::string_view s, int base, std::string& out) {
  // With the test for two in a row below, this leaves underscores only between digits. Digits are
  // appended to `out` as they pass, so after a failure it may hold some of them.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  bool prev_us = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_us) return false;
      prev_us = true;
      continue;
    }
    prev_us = false;
    int v = hexval(c);
    if (v < 0 || v >= base) return false;
    out += c;
  }
  return true;
}

}  // namespace

bool decode_integer(std::string_view s, std::int64_t& out) {
  std::string d;
  bool neg = false;
  int base = 10;
  // The prefixed forms take no sign: "+0x1" goes to the other branch and fails as a leading zero.
  // So does a bare "0x", which is too short for this one.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.size() > 1 && s[0] == '0') return false;  // leading zero
  }
  if (!digits(s, base, d)) return false;
  std::uint64_t v = 0;
  // Reads as unsigned, so that the size of the most negative value, one more than the largest
  // positive, still fits; the sign is applied below.
  auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return false;
  std::uint64_t lim = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (v > lim + 1) return false;
    // 2^63 has no positive int64 form to negate, so -9223372036854775808 is given directly.
    out = v == lim + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  } else {
    if (v > lim) return false;
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

bool decode_float(std::string_view s, double& out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (body == "nan") {
    out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // int-part [ "." digits ] [ e [sign] digits ], at least one of the two.
  std::size_t i = 0;
  while (i < body.size() && body[i] != '.' && body[i] != 'e' && body[i] != 'E') ++i;
  std::string_view ip = body.substr(0, i);
  // Collects the number in the form from_chars() reads, without underscores or a leading plus,
  // which it does not take: +1_000.5 becomes 1000.5.
  std::string text = neg ? "-" : "";
  if (!digits(ip, 10, text)) return false;
  if (ip.size() > 1 && ip[0] == '0') return false;
  bool any = false;
  if (i < body.size() && body[i] == '.') {
    std::size_t j = i + 1;
    while (j < body.size() && body[j] != 'e' && body[j] != 'E') ++j;
    text += '.';
    if (!digits(body.substr(i + 1, j - i - 1), 10, text)) return false;
    i = j;
    any = true;
  }
  // Anything left starts with 'e' or 'E', the only characters that stop the scans above short of
  // the end.
  if (i < body.size()) {
    text += 'e';
    std::string_view ex = body.substr(i + 1);
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      text += ex[0];
      ex.remove_prefix(1);
    }
    if (!digits(ex, 10, text)) return false;
    any = true;
  }
  // A plain run of digits is not a float. An integer too large for 64 bits is thus refused by
  // classify_scalar() instead of silently losing precision.
  if (!any) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ptr != text.data() + text.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond double's range: the nearest double, as other readers give.
    std::size_t e = text.find('e');
    bool neg_exp = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
    // from_chars() does not set `out` on a range error, so the exponent's sign picks the result:
    // 1e400 gives infinity, 1e-400 gives 0 and -1e-400 gives -0.0.
    out = neg_exp ? (neg ? -0.0 : 0.0)
                  : (neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  return r.ec == std::errc();
}

// Only the output that matches the kind is written, and either may be null when the caller wants
// just the check.
bool classify_scalar(std::string_view tok, VKind& kind, std::int64_t* integer, double* floating) {
  if (tok.empty()) return false;
  if (tok == "true" || tok == "false") {
    kind = VKind::Boolean;
    return true;
  }
  // The length test makes both look-ups valid. A token that merely looks like a date falls through
  // to the numbers: 100e-005 has '-' at index 4, yet ends as a float.
  if (digit(tok[0]) && tok.size() >= 8 && (tok[2] == ':' || tok[4] == '-') && datetime_kind(tok, kind)) {
    return true;
  }
  std::int64_t i;
  if (decode_integer(tok, i)) {
    kind = VKind::Integer;
    if (integer != nullptr) *integer = i;
    return true;
  }
  double d;
  if (decode_float(tok, d)) {
    kind = VKind::Float;
    if (floating != nullptr) *floating = d;
    return true;
  }
  return false;
}

// Expects text that classify_scalar() took as a date-time: "1979-05-27 07:32:00z" becomes
// "1979-05-27T07:32:00Z". A long local time such as 07:32:00.123 has a digit at index 10 and stays
// as it is.
std::string normal_datetime(std::string_view raw) {
  std::string s(raw);
  if (s.size() > 10 && (s[10] == ' ' || s[10] == 't')) s[10] = 'T';
  if (!s.empty() && s.back() == 'z') s.back() = 'Z';
  return s;
}

}  // namespace ortavi_platform::toml::detail
