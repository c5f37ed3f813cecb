// Helpers shared by the stores' sources: UTF-8 checks and UTC time text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ortavi_infrastructure::support {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s);
// Code points of valid UTF-8 text (call valid_utf8 first).
std::vector<char32_t> code_points(std::string_view s);
// The text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Unicode White_Space.
bool is_white_space(char32_t c);
// "2026-01-02T03:04:05.678Z"
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

}  // namespace ortavi_infrastructure::support
