// UTF-8 stepping for the JSON writer: it needs the length of each bad run,
// which it replaces by one U+FFFD exactly as the value writer does.
#pragma once

#include <cstddef>
#include <string_view>

namespace ortavi_domain::utf8 {

// One unit of a byte string: a whole character, or the longest run of bytes
// that starts a character but does not complete one (each such run stands
// for one U+FFFD when written, as the JSON writer does).
struct Unit {
  std::size_t size = 0;
  bool valid = false;
  char32_t code_point = 0;
};

// The unit starting at `at` (< text.size()).
Unit unit_at(std::string_view text, std::size_t at);

// The number of units (characters, each bad run counted once).
std::size_t count(std::string_view text);

}  // namespace ortavi_domain::utf8
