// What the TOML value writer and the editor share: the refusals of a write
// that cannot be made, and the check that a value can be written.
#pragma once

#include <optional>

#include "ortavi_platform/toml.hpp"

namespace ortavi_platform::toml::detail {

inline Failure<Refusal> write_error(Refusal why) { return {why, "cannot be written"}; }

inline constexpr Refusal kGone = Refusal::gone;
inline constexpr Refusal kNotUtf8 = Refusal::not_utf8;
inline constexpr Refusal kTooDeep = Refusal::too_deep;
inline constexpr Refusal kBadDateTime = Refusal::bad_datetime;
inline constexpr Refusal kExists = Refusal::exists;
inline constexpr Refusal kHasHeader = Refusal::has_header;
inline constexpr Refusal kBadDecor = Refusal::bad_decor;
inline constexpr Refusal kNull = Refusal::null_value;
inline constexpr Refusal kNumber = Refusal::number;

// What `value_text` cannot express: text that is not UTF-8, a date-time
// that is not one, a repeated inline key, or nesting beyond `depth`'s room.
// None when the value can be written.
std::optional<Refusal> check_value(const Value& v, int depth);

}  // namespace ortavi_platform::toml::detail
