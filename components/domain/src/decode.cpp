/*
 * Turns parsed JSON values into typed fields, reporting the first mismatch as an INPUT_INVALID
 * error. Each reader checks the JSON type, hands a mismatch to a helper in `detail` that words it,
 * and writes its output only on success. All those helpers end in `Context::fault`, which adds the
 * place in the input, so the path held by the context must be current when a reader is called.
 */
#include "ortavi_domain/decode.hpp"

namespace ortavi_domain::decode {

// Joins the path with dots, so {"a", "b"} appends " at `a.b`"; an empty path, meaning the top
// level, adds nothing. The error is marked not retryable, since the same input would fail again.
AppError Context::fault(std::string what) const {
  if (!path_.empty()) {
    what += " at `";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) what += '.';
      what += path_[i];
    }
    what += '`';
  }
  return AppError::make("INPUT_INVALID", std::move(what), false);
}

namespace detail {
namespace {

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Number kinds are named apart so that reading -1 as unsigned says "signed integer, expected an
// unsigned 64-bit integer".
std::string_view kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "boolean";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::number_unsigned:
      return "unsigned integer";
    case json::Value::value_t::number_integer:
      return "signed integer";
    case json::Value::value_t::number_float:
      return "floating point";
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Status unknown_key(const Context& cx, std::string_view record, std::string_view key,
                   std::span<const std::string_view> keys) {
  std::string what = "unknown field `" + std::string(key) + "` of " + std::string(record) + ", ";
  // With no keys, "expected one of" would be followed by nothing, hence the separate wording.
  what += keys.empty() ? "there are no fields" : "expected one of " + quoted_list(keys);
  return cx.fault(std::move(what));
}

Status missing_key(const Context& cx, std::string_view key) {
  return cx.fault("missing field `" + std::string(key) + "`");
}

Status wrong_length(const Context& cx, std::string_view record, std::size_t got, std::size_t want) {
  return cx.fault("invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
                  std::to_string(want) + " elements");
}

Status wrong_kind(const Context& cx, const json::Value& v, std::string_view expected) {
  return cx.fault("invalid type: " + std::string(kind_of(v)) + ", expected " + std::string(expected));
}

// On success `index` is the position of the name in `names`, so the order of `names` carries
// meaning for the caller. On failure `index` is left as it was.
Status read_enum(const Context& cx, const json::Value& v, std::span<const std::string_view> names, std::size_t& index) {
  // Borrows the string held inside `v`, so it is valid only while `v` is.
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // The externally tagged form of a unit variant: {"site": null}.
    if (v.size() != 1 || !v.begin().value().is_null()) {
      // The size test above has to come first: an empty map has no first member to look at.
      return cx.fault("invalid enum: expected one of " + quoted_list(names) +
                      " as a string or as the only key of a map holding null");
    }
    text = &v.begin().key();
  } else {
    return wrong_kind(cx, v, "a string, one of " + quoted_list(names));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) {
      index = i;
      return {};
    }
  }
  // Lists the choices but does not repeat the text that was given.
  return cx.fault("unknown variant, expected one of " + quoted_list(names));
}

}  // namespace detail

Status read_value(Context& cx, const json::Value& v, std::string& out) {
  if (!v.is_string()) return detail::wrong_kind(cx, v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// No conversion is made: 0, 1 and "true" are all refused.
Status read_value(Context& cx, const json::Value& v, bool& out) {
  if (!v.is_boolean()) return detail::wrong_kind(cx, v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Only plain decimal digits read as an unsigned integer: the value model
// keeps 7 unsigned, while -0, 7.0, 7e0 and anything above 2^64-1 come out as
// signed or floating-point numbers.
Status read_value(Context& cx, const json::Value& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return detail::wrong_kind(cx, v, "an unsigned 64-bit integer");
  out = v.get<std::uint64_t>();
  return {};
}

Status read_value(Context& cx, const json::Value& v, json::Value::object_t& out) {
  if (!v.is_object()) return detail::wrong_kind(cx, v, "a map");
  // Copies the whole map, replacing what `out` held, so the result doesn't depend on `v` staying
  // alive.
  out = v.get_ref<const json::Value::object_t&>();
  return {};
}

}  // namespace ortavi_domain::decode
