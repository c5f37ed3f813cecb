// UTF-8 text and the few Unicode properties the system tests characters for.
//
// A "character" here is a Unicode scalar value (a code point that is not a
// surrogate). Decoding is strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); the lossy forms replace each maximal invalid
// subpart by one U+FFFD, as WHATWG and most runtimes do. Properties come from
// ICU's character database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_platform::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character and the number of bytes it took.
struct Decoded {
  char32_t ch = 0;
  std::size_t length = 0;
};

// The character starting at `pos`; none when the bytes there are not a
// well-formed UTF-8 sequence (or `pos` is at the end).
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

// One step over bytes that need not be UTF-8: a character, or the maximal
// subpart of an ill-formed sequence (at least one byte), which the lossy
// forms replace by one U+FFFD. `pos` must be inside the text.
struct Unit {
  char32_t ch = 0;  // 0 for an ill-formed subpart
  std::size_t length = 0;
  bool valid = false;
};
Unit unit_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// The characters of valid UTF-8; none for anything else.
std::optional<std::u32string> decode(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `ch` (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void append_utf8(std::string& out, char32_t ch);
std::string encode(std::u32string_view chars);

// Characters in valid UTF-8; none for anything else.
std::optional<std::size_t> count_chars(std::string_view text);
// Byte length of the first `n` characters of valid UTF-8 text (the whole
// length when it has fewer); never splits a character.
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t ch);
// The White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t ch);
// The Alphabetic property.
bool is_alphabetic(char32_t ch);
// General categories Nd, Nl and No.
bool is_numeric(char32_t ch);
inline bool is_alphanumeric(char32_t ch) { return is_alphabetic(ch) || is_numeric(ch); }

// True when some character of the text is a control or a white-space
// character; invalid UTF-8 counts as holding one.
bool has_control_or_white_space(std::string_view text);

// White_Space characters removed at both ends (text must be valid UTF-8;
// invalid bytes are kept as they are).
std::string_view trim(std::string_view text);

// Full Unicode lower-casing (special casing such as final sigma included).
// Invalid UTF-8 is first replaced lossily.
std::string to_lower(std::string_view text);
// Only A-Z mapped to a-z; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace ortavi_platform::unicode
