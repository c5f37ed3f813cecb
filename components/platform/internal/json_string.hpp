// The string literal of JSON, shared by the strict reader and the JSONC
// parser so both accept and decode exactly the same strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ortavi_platform::json::detail {

// Reads the string literal whose opening quote is at s[i]. True when it is
// valid JSON (no raw control character, known escapes, surrogates in pairs);
// `i` is then just past the closing quote and `out`, when given, holds the
// decoded text appended. The text is known to be UTF-8 already.
bool scan_string(std::string_view s, std::size_t& i, std::string* out);

}  // namespace ortavi_platform::json::detail
