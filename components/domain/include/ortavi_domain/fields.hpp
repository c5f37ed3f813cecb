// How records and enumerations describe their JSON form.
//
// A record lists its members once, in the order of its JSON form, with a
// `fields` function found by argument-dependent lookup:
//
//   template <SelfOf<Executable> S, class F>
//   void fields(S& s, F&& f) { f("status", s.status); f("path", s.path); ... }
//
// The same function serves the writer (const S) and the strict reader
// (mutable S). A record that is read also names itself for the reader's
// faults with `static constexpr std::string_view kName`.
//
// An enumeration of the contract is contiguous from 0 and lists its strings
// with `enum_strings(E) -> std::span<const std::string_view>`, found the same
// way.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace ortavi_domain {

template <class S, class T>
concept SelfOf = std::same_as<std::remove_const_t<S>, T>;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
  { enum_strings(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The JSON string of an enumeration member.
template <Enumeration E>
constexpr std::string_view to_string(E e) {
  std::span<const std::string_view> names = enum_strings(e);
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

// The member named exactly (byte for byte) by `text`, if any.
template <Enumeration E>
constexpr std::optional<E> from_string(std::string_view text) {
  std::span<const std::string_view> names = enum_strings(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace ortavi_domain
