// Units of the JSON writer: characters, each ill-formed run counted once, as
// it replaces each by one U+FFFD exactly as the value writer does.
#pragma once

#include <cstddef>
#include <string_view>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_domain::utf8 {

inline std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += ortavi_platform::unicode::unit_at(text, i).length) ++n;
  return n;
}

}  // namespace ortavi_domain::utf8
