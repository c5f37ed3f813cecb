// General-category tests beside unicode.hpp, for text shown to the user.
#pragma once

namespace ortavi_platform::unicode {

// General categories Cf (zero-width and bidi marks, soft hyphen, BOM...), Zl
// and Zp (line and paragraph separators): nothing, or a break, on screen.
bool is_invisible_format(char32_t ch);
// General categories Mn and Me: marks drawn onto the character before them.
bool is_combining_mark(char32_t ch);

}  // namespace ortavi_platform::unicode
