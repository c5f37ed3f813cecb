// Scalars of TOML: strings, numbers, booleans and date-times, checked on
// their text and decoded from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toml_tree.hpp"

namespace ortavi_platform::toml::detail {

// Steps over one UTF-8 encoded character of two or more bytes at `p` (a
// scalar value, no surrogate, no overlong form); false when there is none.
bool utf8_step(const char*& p, const char* end);

// Scans a string at `p` (basic or literal; multi-line only when allowed),
// leaving `p` after it. Decodes into `out` when it is not null.
bool scan_string(const char*& p, const char* end, bool allow_multi, std::string* out, VKind& kind, bool& multi);
std::string decode_string(std::string_view raw);

// Classifies and checks a bare scalar token (number, boolean, date-time);
// a number's value goes where asked.
bool classify_scalar(std::string_view tok, VKind& kind, std::int64_t* integer = nullptr, double* floating = nullptr);
bool decode_integer(std::string_view raw, std::int64_t& out);
bool decode_float(std::string_view raw, double& out);
std::string normal_datetime(std::string_view raw);

}  // namespace ortavi_platform::toml::detail
