/*
 * Checks the UTF-8 helpers against hand-written byte strings, and the character classes against
 * chosen code points, many at the edges of a range. Ill-formed input is treated in three ways:
 * strict decoding refuses the whole text, lossy decoding puts U+FFFD in its place, and trimming
 * keeps the bytes as they are. Some tests tie functions together, by encoding what was decoded or
 * by comparing a walk over units with the lossy form. The tests share no state.
 */
#include "ortavi_platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace u = ortavi_platform::unicode;

namespace {

TEST(Unicode, StrictDecodingRefusesIllFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::size_t chars;
  };
  const Case cases[] = {
      {"empty", "", true, 0},
      {"ascii", "abc", true, 3},
      {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, 3},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, 1},
      {"NUL is a character", std::string("a\0b", 3), true, 3},
      {"overlong two bytes", "\xC0\x80", false, 0},
      {"overlong three bytes", "\xE0\x80\x80", false, 0},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, 0},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", false, 0},
      {"lone continuation", "a\x80", false, 0},
      {"truncated", "\xE4\xB8", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(u::decode(c.bytes).has_value(), c.valid) << c.name;
    // A refused text must give nullopt and not 0, since 0 is the right count for the empty text.
    EXPECT_EQ(u::count_chars(c.bytes), c.valid ? std::optional<std::size_t>(c.chars) : std::nullopt) << c.name;
    if (c.valid) {
      EXPECT_EQ(u::encode(*u::decode(c.bytes)), c.bytes) << c.name;
    }
  }
}

TEST(Unicode, LossyFormReplacesEachMaximalSubpart) {
  // The example of the Unicode standard (chapter 3, U+FFFD substitution).
  const std::string in = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  // The bytes split as 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64: a cut-off sequence gets
  // one U+FFFD for its whole run, a stray continuation byte one for itself.
  EXPECT_EQ(u::decode_lossy(in), U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_EQ(u::to_utf8_lossy(in), "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_EQ(u::to_utf8_lossy("/tmp/\xff\xfe.txt"), "/tmp/\uFFFD\uFFFD.txt");
  EXPECT_EQ(u::to_utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
}

TEST(Unicode, UnitsStepOverEachMaximalSubpart) {
  // The same example: each ill-formed unit is as long as the run one U+FFFD replaces.
  const std::string in = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  std::vector<std::pair<std::size_t, bool>> units;
  std::u32string chars;
  // The step comes from the unit itself, so unit_at must report a length of at least 1 even for
  // ill-formed bytes, or the loop would not end.
  for (std::size_t pos = 0; pos < in.size();) {
    u::Unit unit = u::unit_at(in, pos);
    units.emplace_back(unit.length, unit.valid);
    chars.push_back(unit.valid ? unit.ch : u::kReplacement);
    pos += unit.length;
  }
  const std::vector<std::pair<std::size_t, bool>> want = {{1, true},  {3, false}, {2, false}, {1, false}, {1, true},
                                                          {1, false}, {1, true},  {1, false}, {1, false}, {1, true}};
  EXPECT_EQ(units, want);
  EXPECT_EQ(chars, u::decode_lossy(in));
  EXPECT_EQ(u::unit_at("\xF0\x9F\x98\x80", 0).ch, U'\U0001F600');
}

TEST(Unicode, DecodeAtAndPrefixNeverSplitACharacter) {
  // Byte 0 is a, bytes 1 to 3 are U+4E2D and byte 4 is b. The literal is split because a hex
  // escape takes in every hex digit that follows, and b is one.
  const std::string s =
      "a\xE4\xB8\xAD"
      "b";
  auto d = u::decode_at(s, 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ch, U'\u4E2D');
  EXPECT_EQ(d->length, 3u);
  EXPECT_FALSE(u::decode_at(s, 2).has_value());
  EXPECT_FALSE(u::decode_at(s, s.size()).has_value());
  EXPECT_EQ(u::prefix_bytes(s, 0), 0u);
  // Two characters take 1 + 3 = 4 bytes. Asking for 10 when there are 3 stops at the end, 5 bytes.
  EXPECT_EQ(u::prefix_bytes(s, 2), 4u);
  EXPECT_EQ(u::prefix_bytes(s, 10), s.size());
}

TEST(Unicode, EncodingReplacesWhatIsNoScalarValue) {
  std::string out;
  u::append_utf8(out, 0xD800);
  u::append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(Unicode, ControlCharactersAreC0DelAndC1) {
  for (char32_t c : {0x00, 0x09, 0x0A, 0x1F, 0x7F, 0x80, 0x85, 0x9F}) {
    EXPECT_TRUE(u::is_control(c)) << std::hex << static_cast<unsigned>(c);
  }
  // 0x20 and 0xA0 come right after the C0 and C1 ranges, so they catch an upper bound set one too
  // high.
  for (char32_t c : {0x20, 0x41, 0xA0, 0xAD, 0x200B, 0x2028, 0xFEFF}) {
    EXPECT_FALSE(u::is_control(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, WhiteSpaceIsTheWhiteSpaceProperty) {
  const char32_t space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : space) EXPECT_TRUE(u::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Zero-width space, word joiner, byte-order mark, Mongolian vowel separator.
  for (char32_t c : {0x00, 0x1F, 0x41, 0x200B, 0x2060, 0xFEFF, 0x180E, 0x110000}) {
    // 0x1F is a control but not white space, and 0x110000, past the last code point, must answer
    // false too.
    EXPECT_FALSE(u::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, AlphabeticAndNumericClasses) {
  struct Case {
    char32_t ch;
    bool alphabetic;
    bool numeric;
  };
  const Case cases[] = {
      {U'a', true, false},      {U'Z', true, false},      {U'\u00E9', true, false},  {U'\u4E2D', true, false},
      {U'\u0345', true, false},  // combining mark with Alphabetic
      {U'\u2167', true, true},   // Roman numeral eight: Nl and Alphabetic
      {U'1', false, true},      {U'\u0663', false, true}, {U'\u00BD', false, true},  {U'_', false, false},
      {U'-', false, false},     {U' ', false, false},     {U'\u2022', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::is_alphabetic(c.ch), c.alphabetic) << std::hex << static_cast<unsigned>(c.ch);
    EXPECT_EQ(u::is_numeric(c.ch), c.numeric) << std::hex << static_cast<unsigned>(c.ch);
    // The union of both classes: U+2167 is in each, while '_' is in neither and stays out.
    EXPECT_EQ(u::is_alphanumeric(c.ch), c.alphabetic || c.numeric);
  }
}

TEST(Unicode, ControlOrWhiteSpaceAnywhereInAText) {
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"sk-abc123", false},
      {"", false},
      {"\xE4\xB8\xAD", false},
      {"a\tb", true},
      {"ab\n", true},
      {"a\xC2\xA0"
       "b",
       true},
      {"a\xE2\x80\xA8", true},
      {"a\xC2\x85", true},
      {"a\x7f", true},
      {"a\xff", true},  // not UTF-8
  };
  // Text that is not UTF-8 counts as found, so a false answer also tells the caller that the text
  // is well-formed.
  for (const auto& c : cases) EXPECT_EQ(u::has_control_or_white_space(c.text), c.found) << c.text;
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(u::trim(" \t a b \xE3\x80\x80"), "a b");
  EXPECT_EQ(u::trim("\xC2\xA0x\xC2\xA0"), "x");
  EXPECT_EQ(u::trim(" \n "), "");
  EXPECT_EQ(u::trim(""), "");
  EXPECT_EQ(u::trim("\xE4\xB8\xAD "), "\xE4\xB8\xAD");
  // Zero-width space is not white space.
  EXPECT_EQ(u::trim("\xE2\x80\x8B"
                    "a"),
            "\xE2\x80\x8B"
            "a");
  // The ill-formed byte is not white space: it ends the trimming and is kept, not replaced by
  // U+FFFD.
  EXPECT_EQ(u::trim(" a\xff "), "a\xff");
}

TEST(Unicode, FullLowerCasing) {
  EXPECT_EQ(u::to_lower("API_Key"), "api_key");
  EXPECT_EQ(u::to_lower("\xC3\x80"
                        "B"),
            "\xC3\xA0"
            "b");
  // Final sigma, and the dotted capital I that grows to two characters.
  EXPECT_EQ(u::to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  // Each two-byte U+0130 becomes i and U+0307, three bytes, so 6 bytes grow to 9 and the result
  // cannot be assumed to fit the input's size.
  EXPECT_EQ(u::to_lower("\xC4\xB0\xC4\xB0\xC4\xB0"), "i\xCC\x87i\xCC\x87i\xCC\x87");
  EXPECT_EQ(u::to_lower(""), "");
  EXPECT_EQ(u::to_lower("A\xff"), "a\uFFFD");
  // Only A to Z change here; the bytes of U+00C0 pass through.
  EXPECT_EQ(u::ascii_lower("\xC3\x80"
                           "AbC"),
            "\xC3\x80"
            "abc");
}

}  // namespace
