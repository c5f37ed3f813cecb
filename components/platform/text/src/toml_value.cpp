// TOML values: the value type, its JSON form, and the text written for a
// value or a key.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform/unicode.hpp"
#include "toml_parse.hpp"
#include "toml_scalar.hpp"
#include "toml_tree.hpp"
#include "toml_write.hpp"

namespace ortavi_platform::toml {

using detail::Doc;
using detail::Entry;
using detail::KeyVal;
using detail::Line;
using detail::Section;
using detail::Tab;
using detail::Val;
using detail::VKind;

using detail::kBadDateTime;
using detail::kExists;
using detail::kNotUtf8;
using detail::kNull;
using detail::kNumber;
using detail::kTooDeep;
using detail::write_error;

namespace {

// Works byte by byte. Bytes from 0x80 up match no case and pass through unchanged, so multi-byte
// characters come out whole. Invalid UTF-8 would pass as well, which is why check_value refuses
// it.
void string_text(std::string_view s, std::string& out) {
  static const char* hex = "0123456789ABCDEF";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void float_text(double d, std::string& out) {
  // NaN and the infinities must return early, or the last line would turn `inf` into `inf.0`. NaN
  // compares false with everything, so its sign comes from signbit.
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Without a precision, to_chars gives the shortest text that reads back as the same double. That
  // stays well below 64 characters, so `r.ec` needs no test.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  // Without a point or exponent the text would read back as an integer: 3.0 prints as `3` and
  // becomes `3.0`, while 1e22 prints as `1e+22` and stays.
  if (t.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Recurses through arrays and tables and puts everything on one line, such as `{ a = 1, b = [2, 3]
// }`. It has no way to fail and sets no limit on depth, so a value should have passed check_value
// first.
void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::String:
      string_text(v.as_string(), out);
      return;
    case Value::Kind::Integer:
      out += std::to_string(v.as_integer());
      return;
    case Value::Kind::Float:
      float_text(v.as_float(), out);
      return;
    case Value::Kind::Boolean:
      out += v.as_boolean() ? "true" : "false";
      return;
    case Value::Kind::DateTime:
      out += v.as_datetime().text;
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& it : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_value(it, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Table: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [k, m] : v.members()) {
        if (!first) out += ", ";
        first = false;
        // The key is written as a single part: `a.b` gets quotes instead of turning into a dotted
        // key.
        out += key_text(k);
        out += " = ";
        write_value(m, out);
      }
      out += " }";
      return;
    }
  }
}

}  // namespace

// ---- DateTime and Value ----------------------------------------------------

std::optional<DateTime> DateTime::parse(std::string_view text) {
  // `k` has no initial value and may be read only once classify_scalar has succeeded. That call
  // also accepts numbers and booleans, which the default branch below turns away.
  VKind k;
  if (!detail::classify_scalar(text, k)) return std::nullopt;
  DateTime dt;
  switch (k) {
    case VKind::OffsetDateTime:
      dt.kind = Kind::OffsetDateTime;
      break;
    case VKind::LocalDateTime:
      dt.kind = Kind::LocalDateTime;
      break;
    case VKind::LocalDate:
      dt.kind = Kind::LocalDate;
      break;
    case VKind::LocalTime:
      dt.kind = Kind::LocalTime;
      break;
    default:
      return std::nullopt;
  }
  dt.text = detail::normal_datetime(text);
  return dt;
}

// Each factory sets the kind and the one field that belongs to it. Reading code must switch on the
// kind first.
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.str_ = std::move(s);
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Integer;
  v.int_ = i;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Boolean;
  // Booleans share the integer field; to_json turns it back with `!= 0`.
  v.int_ = b ? 1 : 0;
  return v;
}
// The text is not checked here, so check_value parses it again before a write.
Value Value::datetime(DateTime dt) {
  Value v;
  v.kind_ = Kind::DateTime;
  v.dt_ = std::move(dt);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::table(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::Table;
  v.members_ = std::move(members);
  return v;
}

namespace {

// The depth test comes before the type switch, so scalars count as a level too. The first failure
// in an element or member ends the whole conversion.
Outcome<Value> from_json_at(const json::Value& j, int depth) {
  if (depth > kMaxDepth) return write_error(kTooDeep);
  switch (j.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return write_error(kNull);
    case json::Value::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case json::Value::value_t::number_integer:
      return Value::integer(j.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // TOML integers are signed 64-bit here. 9223372036854775807 still fits; one more is refused
      // instead of wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return write_error(kNumber);
      }
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case json::Value::value_t::number_float:
      return Value::floating(j.get<double>());
    case json::Value::value_t::string:
      return Value::string(j.get<std::string>());
    case json::Value::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) {
        ORTAVI_ASSIGN(Value v, from_json_at(e, depth + 1));
        items.push_back(std::move(v));
      }
      return Value::array(std::move(items));
    }
    case json::Value::value_t::object: {
      // This mirrors to_json, which writes a date-time as an object with this single key. The key
      // must stand alone and its string must parse.
      if (j.size() == 1 && j.begin().key() == kDateTimeKey && j.begin()->is_string()) {
        // Anything else under the marker is an ordinary table.
        if (auto dt = DateTime::parse(j.begin()->get<std::string>())) {
          return Value::datetime(std::move(*dt));
        }
      }
      std::vector<std::pair<std::string, Value>> members;
      for (auto it = j.begin(); it != j.end(); ++it) {
        ORTAVI_ASSIGN(Value v, from_json_at(*it, depth + 1));
        members.emplace_back(it.key(), std::move(v));
      }
      return Value::table(std::move(members));
    }
    case json::Value::value_t::binary:
      return write_error(kNumber);
  }
  return write_error(kNull);
}

}  // namespace

Outcome<Value> Value::from_json(const json::Value& v) { return from_json_at(v, 0); }

json::Value Value::to_json() const {
  switch (kind_) {
    case Kind::String:
      return json::Value(str_);
    case Kind::Integer:
      return json::Value(int_);
    case Kind::Float:
      return json::Value(float_);
    case Kind::Boolean:
      return json::Value(int_ != 0);
    case Kind::DateTime: {
      json::Value o = json::Value::object();
      o[kDateTimeKey] = dt_.text;
      return o;
    }
    case Kind::Array: {
      json::Value a = json::Value::array();
      for (const Value& it : items_) a.push_back(it.to_json());
      return a;
    }
    case Kind::Table: {
      json::Value o = json::Value::object();
      // Assignment by key means that a repeated member overwrites the earlier one; check_value is
      // what reports repeats.
      for (const auto& [k, m] : members_) o[k] = m.to_json();
      return o;
    }
  }
  return json::Value();
}

std::string key_text(std::string_view key) {
  // The test for an empty key is needed because all_of is true for an empty range; such a key must
  // be written as `""`.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), detail::is_bare_char);
  if (bare) return std::string(key);
  std::string out;
  string_text(key, out);
  return out;
}

std::string value_text(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

namespace detail {

// Returns the first refusal found, depth first. `depth` is the level at which the value will sit,
// so a value placed inside others has less room left.
std::optional<Refusal> check_value(const Value& v, int depth) {
  if (depth > kMaxDepth) return kTooDeep;
  switch (v.kind()) {
    case Value::Kind::String:
      if (!unicode::is_valid_utf8(v.as_string())) return kNotUtf8;
      return std::nullopt;
    case Value::Kind::DateTime:
      if (!DateTime::parse(v.as_datetime().text)) return kBadDateTime;
      return std::nullopt;
    case Value::Kind::Array:
      for (const Value& it : v.items()) {
        if (auto e = check_value(it, depth + 1)) return e;
      }
      return std::nullopt;
    case Value::Kind::Table: {
      // Views suffice because the keys live in `v` throughout. The search is linear for each key,
      // so cost grows with the square of the table's size.
      std::vector<std::string_view> seen;
      for (const auto& [k, m] : v.members()) {
        if (!unicode::is_valid_utf8(k)) return kNotUtf8;
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) return kExists;
        seen.push_back(k);
        if (auto e = check_value(m, depth + 1)) return e;
      }
      return std::nullopt;
    }
    // Integers, floats and booleans can all be written, NaN and infinities included, since
    // float_text has words for them.
    default:
      return std::nullopt;
  }
}

}  // namespace detail

}  // namespace ortavi_platform::toml
