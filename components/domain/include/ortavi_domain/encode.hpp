// Writing records in their JSON form.
//
// `to_text(x)` writes compact JSON straight into a string (no intermediate
// JSON value); `to_json(x)` builds an ordered `json::Record` for callers that
// embed a record in a larger document. Both give the same bytes when written:
// record keys in declaration order, every key present, absent optionals as
// null, lists always present, enumerations as their strings, and any
// `json::Value` held inside with its object keys sorted.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ortavi_domain/errors.hpp"
#include "ortavi_domain/fields.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/json_writer.hpp"

namespace ortavi_domain::encode {

namespace json = ortavi_platform::json;

// Compact JSON into a growing buffer: the platform's streaming writer, as a
// type of this namespace so that `put(w, x)` finds the overloads below.
class Writer : public ortavi_platform::json::Writer {
 public:
  using ortavi_platform::json::Writer::Writer;
};

namespace detail {
struct NoVisit {
  template <class V>
  void operator()(std::string_view, const V&) const {}
};
}  // namespace detail

// A record with a `fields` function.
template <class T>
concept Described = requires(const T& t) {
  fields(t, detail::NoVisit{});
};

// --- streaming form ---------------------------------------------------------

inline void put(Writer& w, std::string_view s) { w.string(s); }
inline void put(Writer& w, const std::string& s) { w.string(s); }
inline void put(Writer& w, const char* s) { w.string(s); }
inline void put(Writer& w, bool b) { w.boolean(b); }
template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) void put(Writer& w, U n) { w.number(static_cast<std::uint64_t>(n)); }
template <std::signed_integral I>
void put(Writer& w, I n) {
  w.number(static_cast<std::int64_t>(n));
}
inline void put(Writer& w, std::nullptr_t) { w.null(); }
inline void put(Writer& w, std::monostate) { w.null(); }
inline void put(Writer& w, const json::Value& v) { w.value(v); }
void put(Writer& w, const json::Value::object_t& members);
void put(Writer& w, const AppError& e);
template <Enumeration E>
void put(Writer& w, E e) {
  w.string(ortavi_domain::to_string(e));
}

template <class T>
void put(Writer& w, const std::optional<T>& v);
template <class T>
void put(Writer& w, const std::vector<T>& list);
template <Described T>
void put(Writer& w, const T& record);

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  if (v)
    put(w, *v);
  else
    w.null();
}
template <class T>
void put(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) put(w, item);
  w.end_array();
}
template <Described T>
void put(Writer& w, const T& record) {
  w.begin_object();
  fields(record, [&w](std::string_view k, const auto& v) {
    w.key(k);
    put(w, v);
  });
  w.end_object();
}

// Room for a small answer before the first growth.
inline constexpr std::size_t kInitialBuffer = 128;

// Compact JSON text of a record, list, enumeration or scalar.
template <class T>
std::string to_text(const T& x) {
  std::string out;
  out.reserve(kInitialBuffer);
  Writer w(out);
  put(w, x);
  return out;
}

// --- value form ---------------------------------------------------------------

inline json::Record make(std::string_view s) { return json::Record(std::string(s)); }
inline json::Record make(const std::string& s) { return json::Record(s); }
inline json::Record make(const char* s) { return json::Record(std::string(s)); }
inline json::Record make(bool b) { return json::Record(b); }
template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) json::Record make(U n) { return json::Record(static_cast<std::uint64_t>(n)); }
template <std::signed_integral I>
json::Record make(I n) {
  return json::Record(static_cast<std::int64_t>(n));
}
inline json::Record make(std::nullptr_t) { return json::Record(nullptr); }
inline json::Record make(std::monostate) { return json::Record(nullptr); }
inline json::Record make(const json::Value& v) { return json::to_record(v); }
json::Record make(const json::Value::object_t& members);
json::Record make(const AppError& e);
template <Enumeration E>
json::Record make(E e) {
  return json::Record(std::string(ortavi_domain::to_string(e)));
}

template <class T>
json::Record make(const std::optional<T>& v);
template <class T>
json::Record make(const std::vector<T>& list);
template <Described T>
json::Record make(const T& record);

template <class T>
json::Record make(const std::optional<T>& v) {
  return v ? make(*v) : json::Record(nullptr);
}
template <class T>
json::Record make(const std::vector<T>& list) {
  json::Record out = json::Record::array();
  for (const T& item : list) out.push_back(make(item));
  return out;
}
template <Described T>
json::Record make(const T& record) {
  json::Record out = json::Record::object();
  fields(record, [&out](std::string_view k, const auto& v) { out[std::string(k)] = make(v); });
  return out;
}

// The ordered JSON form of a record (or of any writable value).
template <class T>
json::Record to_json(const T& x) {
  return make(x);
}

}  // namespace ortavi_domain::encode

namespace ortavi_domain {
using encode::to_json;
using encode::to_text;
}  // namespace ortavi_domain
