/*
 * Decodes, checks, encodes and trims UTF-8, classifies code points through ICU and lower-cases
 * text. The functions that read bytes walk them with `step`, which reports one character or one
 * malformed run and how many bytes it took, so they agree on where units begin. On a malformed run
 * the strict functions give up, while the lossy ones put in `kReplacement` and go on. `to_lower`
 * first turns its input into valid UTF-8, then hands it to ICU and falls back to ASCII-only
 * lowering when ICU cannot be used.
 */
#include "ortavi_platform/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>

#include "ortavi_platform/unicode_category.hpp"

namespace ortavi_platform::unicode {
namespace {

// Needs pos < s.size(), as the first byte is read unchecked. The length is at least 1 even for
// malformed input, which is what lets the callers' loops end. A malformed unit covers only the
// bytes that fitted so far: E2 82 41 gives an invalid unit of length 2, and 41 is then read as a
// character of its own.
Unit step(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t ch;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    ch = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    ch = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a code point under U+0800, which has a shorter
    // form; F0 below 90 is the same case for U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    ch = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0, i, false};
    const unsigned char b = at(pos + i);
    if (b < lo || b > hi) return {0, i, false};
    // The narrowed range holds for the second byte only; later ones may be anything from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC: 0x2 becomes 0x82, then 0x20AC.
    ch = (ch << 6) | (b & 0x3F);
  }
  return {ch, need + 1, true};
}

}  // namespace

// The caller must keep pos inside the text; decode_at is the form that checks.
Unit unit_at(std::string_view text, std::size_t pos) { return step(text, pos); }

std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  Unit st = step(text, pos);
  if (!st.valid) return std::nullopt;
  return Decoded{st.ch, st.length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Unit st = step(text, pos);
    if (!st.valid) return false;
    pos += st.length;
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  // Each character takes at least one byte, so the byte count is an upper bound and push_back
  // never reallocates.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Unit st = step(text, pos);
    if (!st.valid) return std::nullopt;
    out.push_back(st.ch);
    pos += st.length;
  }
  return out;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Unit st = step(bytes, pos);
    out.push_back(st.valid ? st.ch : kReplacement);
    pos += st.length;
  }
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Unit st = step(bytes, pos);
    if (st.valid) {
      out.append(bytes.substr(pos, st.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += st.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t ch) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so replacing them here keeps the
  // output valid whatever the caller passes.
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ch = kReplacement;
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::optional<std::size_t> count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    Unit st = step(text, pos);
    if (!st.valid) return std::nullopt;
    pos += st.length;
  }
  return n;
}

// Counts a malformed run as one unit, as decode_lossy does, so the result is the number of bytes
// behind its first n characters. A shorter text gives its whole size.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += step(text, pos).length;
  return pos;
}

bool is_control(char32_t ch) { return ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F); }

bool is_white_space(char32_t ch) {
  // The range check comes first because UChar32 is signed and a large char32_t would turn negative
  // in the cast.
  return ch <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t ch) {
  return ch <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_ALPHABETIC);
}

bool is_invisible_format(char32_t ch) {
  if (ch > 0x10FFFF) return false;
  // Takes in format characters such as U+200B as well as the line and paragraph separators U+2028
  // and U+2029.
  return (U_GET_GC_MASK(static_cast<UChar32>(ch)) & (U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0;
}

bool is_combining_mark(char32_t ch) {
  if (ch > 0x10FFFF) return false;
  // Nonspacing and enclosing marks count; spacing marks (Mc) do not.
  return (U_GET_GC_MASK(static_cast<UChar32>(ch)) & (U_GC_MN_MASK | U_GC_ME_MASK)) != 0;
}

bool is_numeric(char32_t ch) {
  if (ch > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(ch)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool has_control_or_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Unit st = step(text, pos);
    // Malformed bytes count as a hit, so false also means the text is valid UTF-8.
    if (!st.valid || is_control(st.ch) || is_white_space(st.ch)) return true;
    pos += st.length;
  }
  return false;
}

// The result is a view into the caller's bytes. Malformed bytes at either end are kept and stop
// the trimming there.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Unit st = step(text, begin);
    if (!st.valid || !is_white_space(st.ch)) break;
    begin += st.length;
  }
  text.remove_prefix(begin);
  // Walk back over continuation bytes to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
      --start;
    }
    Unit st = step(text, start);
    // The character must end exactly at the end of the text. For a space followed by a stray 80,
    // the walk lands on the space, whose length of 1 falls short, and nothing is cut.
    if (!st.valid || start + st.length != text.size() || !is_white_space(st.ch)) break;
    text.remove_suffix(st.length);
  }
  return text;
}

std::string to_lower(std::string_view text) {
  std::string src = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  if (src.empty()) return src;
  // The cap also keeps the tripled buffer below within int32_t.
  if (src.size() > 0x10000000) return ascii_lower(src);  // beyond ICU's 32-bit lengths
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return ascii_lower(src);
  // Lower-casing grows a text by at most a factor of three (U+0130 takes 2
  // bytes and becomes 3); one retry covers any estimate that falls short.
  std::string out(src.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when handed a status that already holds a failure, so the retry needs a
    // fresh one.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed; the extra byte leaves room for the terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lower(src);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ortavi_platform::unicode
