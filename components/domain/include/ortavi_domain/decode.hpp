// The strict reader of request records.
//
// A record is read from a JSON object or from an array of its values in
// declaration order (the sequence form). Reading refuses a key the record
// does not declare, a missing required key, a value of the wrong kind, an
// unsigned integer written with a sign, fraction or exponent, and an unknown
// enumeration string; the first fault ends the reading and nothing partial is
// kept. Members are visited in the value model's (sorted) key order, so the
// fault at the key that sorts first is the one reported.
//
// `std::optional<T>` members are the optional keys: left out or null, they
// hold no value. Every other member is required, and null is a wrong kind.
// Enumerations read from their exact string or from a one-member object
// {"site": null}. Faults are INPUT_INVALID errors whose text names the key
// and its place but never quotes a value.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ortavi_domain/errors.hpp"
#include "ortavi_domain/fields.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_domain::decode {

namespace json = ortavi_platform::json;
using ortavi_platform::Result;
using ortavi_platform::Status;

// The place being read, for fault texts ("payload.patch.locale").
class Context {
 public:
  void enter(std::string_view key) { path_.push_back(key); }
  void leave() { path_.pop_back(); }
  AppError fault(std::string what) const;

 private:
  std::vector<std::string_view> path_;
};

namespace detail {
struct NoVisit {
  template <class V>
  void operator()(std::string_view, V&) const {}
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What a JSON value is, for fault texts.
std::string_view kind_of(const json::Value& v);

Status unknown_key(const Context& cx, std::string_view record, std::string_view key,
                   std::span<const std::string_view> keys);
Status missing_key(const Context& cx, std::string_view key);
Status wrong_length(const Context& cx, std::string_view record, std::size_t got, std::size_t want);
Status wrong_kind(const Context& cx, const json::Value& v, std::string_view expected);
Status read_enum(const Context& cx, const json::Value& v, std::span<const std::string_view> names, std::size_t& index);
}  // namespace detail

// A record that can be read: it has mutable `fields` and a `kName`.
template <class T>
concept Readable = std::default_initializable<T> && requires(T& t) {
  fields(t, detail::NoVisit{});
  { T::kName } -> std::convertible_to<std::string_view>;
};

Status read_value(Context& cx, const json::Value& v, std::string& out);
Status read_value(Context& cx, const json::Value& v, bool& out);
Status read_value(Context& cx, const json::Value& v, std::uint64_t& out);
Status read_value(Context& cx, const json::Value& v, json::Value::object_t& out);

template <Enumeration E>
Status read_value(Context& cx, const json::Value& v, E& out) {
  std::size_t index = 0;
  ORTAVI_TRY(detail::read_enum(cx, v, enum_strings(E{}), index));
  out = static_cast<E>(index);
  return {};
}

template <class T>
Status read_value(Context& cx, const json::Value& v, std::optional<T>& out);
template <Readable T>
Status read_value(Context& cx, const json::Value& v, T& out);

template <class T>
Status read_value(Context& cx, const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  ORTAVI_TRY(read_value(cx, v, value));
  out = std::move(value);
  return {};
}

template <Readable T>
Status read_value(Context& cx, const json::Value& v, T& out) {
  T record{};
  std::vector<std::string_view> keys;
  std::vector<bool> required;
  fields(record, [&](std::string_view k, auto& member) {
    keys.push_back(k);
    required.push_back(!detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value);
  });

  auto read_member = [&](std::size_t index, const json::Value& item) -> Status {
    Status status;
    std::size_t i = 0;
    fields(record, [&](std::string_view k, auto& member) {
      if (i++ != index) return;
      cx.enter(k);
      status = read_value(cx, item, member);
      cx.leave();
    });
    return status;
  };

  if (v.is_object()) {
    std::vector<bool> seen(keys.size(), false);
    for (const auto& [name, item] : v.items()) {
      std::size_t index = 0;
      while (index < keys.size() && keys[index] != name) ++index;
      if (index == keys.size()) return detail::unknown_key(cx, T::kName, name, keys);
      ORTAVI_TRY(read_member(index, item));
      seen[index] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (required[i] && !seen[i]) return detail::missing_key(cx, keys[i]);
    }
  } else if (v.is_array()) {
    if (v.size() != keys.size()) return detail::wrong_length(cx, T::kName, v.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) ORTAVI_TRY(read_member(i, v[i]));
  } else {
    return detail::wrong_kind(cx, v, std::string("struct ") + std::string(T::kName));
  }
  out = std::move(record);
  return {};
}

// Reads a whole record (or any readable value) from a JSON value.
template <class T>
Result<T> read(const json::Value& v) {
  Context cx;
  T out{};
  ORTAVI_TRY(read_value(cx, v, out));
  return out;
}

// Reads from JSON text through the strict parser, which also refuses a key
// repeated inside one object (the command channel's arguments arrive parsed).
// Refused text is "INPUT_INVALID" "JSON 文本无效".
template <class T>
Result<T> read_text(std::string_view text) {
  auto v = ortavi_platform::json::parse_strict(text);
  if (!v.ok()) return AppError::make("INPUT_INVALID", "JSON 文本无效", false);
  return read<T>(*v);
}

}  // namespace ortavi_domain::decode
