/*
 * Splits text into UTF-8 units, each a well-formed character or an ill-formed run. `count` steps
 * through the text by the size `unit_at` returns, which is at least 1, so the loop ends.
 */
#include "utf8.hpp"

namespace ortavi_domain::utf8 {

// `at` must be below the text's size, as the first byte is read unchecked.
Unit unit_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return Unit{1, true, b0};

  // Bounds of the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Unit{1, false, 0};
  }

  std::size_t i = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) return Unit{i - at, false, 0};
    unsigned char b = byte(i);
    unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    // The offending byte is left out of the run and starts the next unit: E5 AF 'x' gives a run of
    // 2, then 'x'.
    if (b < min || b > max) return Unit{i - at, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return Unit{i - at, true, cp};
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += unit_at(text, i).size) ++n;
  return n;
}

}  // namespace ortavi_domain::utf8
