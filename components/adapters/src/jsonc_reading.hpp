// The JSON-with-comments reading shared by the summary reader and the
// format reader; each passes its own messages.
#pragma once

#include <string_view>

#include "ortavi_adapters/config_reading.hpp"

namespace ortavi_adapters::detail {

// One reading under the strict reader's rules once comments and trailing
// commas are set aside: its two messages for a repeated name and for any
// other fault, a text without a value included. `invalid_message` is for the
// texts only JSON with comments refuses (a lone comma between brackets, a
// block comment left open after the value).
Result<json::Value> read_jsonc(std::string_view text, const char* invalid_message);

}  // namespace ortavi_adapters::detail
