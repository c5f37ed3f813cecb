// The JSON-with-comments reading shared by the summary reader and the
// format reader; each passes its own messages.
#pragma once

#include <string_view>

#include "ortavi_adapters/config_reading.hpp"

namespace ortavi_adapters::detail {

// The normalised text must pass the strict reader (its error is returned:
// this is what refuses repeated names); the value is then read from the
// text as given.
Result<json::Value> read_jsonc(std::string_view text, const char* invalid_message,
                               const char* empty_message);

}  // namespace ortavi_adapters::detail
