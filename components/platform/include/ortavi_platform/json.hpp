// The JSON value model and its strict reader and writers.
//
// `Value` keeps object members sorted by name (byte order), which is the
// system's value model: a document rewritten through it comes out sorted.
// `Record` keeps members in insertion order; record writers build one with
// their keys in declaration order, and any `Value` held inside keeps its
// sorted keys.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ortavi_platform/result.hpp"

namespace ortavi_platform::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// Strict reading: refuses a member name repeated inside one object, more than
// `kMaxDepth` nested arrays/objects, trailing text and invalid UTF-8. The
// error (code "INPUT_INVALID") quotes nothing of the input.
inline constexpr int kMaxDepth = 127;
Result<Value> parse_strict(std::string_view text);

// Equality of the value model: numbers compare by kind and value (1 and 1.0
// differ, so do -0 and 0 as integers vs floats), objects by member names and
// values regardless of order, arrays element by element.
bool equal(const Value& a, const Value& b);

// Compact or two-space pretty text. Never fails: text that is not UTF-8 is
// written with U+FFFD in place of each bad sequence.
std::string write(const Record& record, bool pretty = false);
std::string write(const Value& value, bool pretty = false);

// A record member holding a value keeps the value's sorted member order.
Record to_record(const Value& value);

}  // namespace ortavi_platform::json
