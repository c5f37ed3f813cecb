// The JSON value model and its strict reader and writers.
//
// `Value` keeps object members sorted by name (byte order), which is the
// system's value model: a document rewritten through it comes out sorted.
// `Record` keeps members in insertion order; record writers build one with
// their keys in declaration order, and any `Value` held inside keeps its
// sorted keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_platform::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// Strict reading: refuses a member name repeated inside one object, more than
// `kMaxDepth` nested arrays/objects, trailing text, a byte-order mark, invalid
// UTF-8, unpaired surrogate escapes and numbers too large for a double. The
// failure says why and quotes nothing of the input.
//
// Integers read as signed or unsigned 64-bit numbers; an integer outside both
// ranges reads as the nearest double, as do all numbers with a fraction or an
// exponent.
inline constexpr int kMaxDepth = 127;
enum class Refusal { syntax, duplicate_key, too_deep };
Outcome<Value, Refusal> parse_strict(std::string_view text);
// The same reading and refusals, into a `Record` that keeps the text's member
// order.
Outcome<Record, Refusal> parse_strict_record(std::string_view text);

// Equality of the value model: numbers compare by kind and value (1 and 1.0
// differ; signed and unsigned integers are one kind), objects by member names
// and values regardless of order, arrays element by element.
bool equal(const Value& a, const Value& b);

// Compact or two-space pretty text. Never fails: text that is not UTF-8 is
// written with U+FFFD in place of each bad sequence.
std::string write(const Record& record, bool pretty = false);
std::string write(const Value& value, bool pretty = false);

// The text of write(), produced straight into a buffer that is wiped when
// released (for records that hold keys). Appends to `out`.
void write_to(secret::SecretBytes& out, const Record& record, bool pretty = false);

// A record member holding a value keeps the value's sorted member order.
Record to_record(const Value& value);

}  // namespace ortavi_platform::json
