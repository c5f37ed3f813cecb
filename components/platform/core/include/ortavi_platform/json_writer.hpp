// Compact JSON written straight into a growing buffer, without building a
// value first.
//
// Byte for byte what `json::write` gives: UTF-8 as is, only the escapes JSON
// requires, bytes that are not UTF-8 as U+FFFD. The caller pairs begin/end
// calls and puts a key before each member's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void null();
  // A value of the model, its members sorted.
  void value(const Value& v);

 private:
  void before_value();
  void escaped(std::string_view s);

  std::string& out_;
  // Per open container: whether the next element needs a comma.
  std::vector<bool> comma_;
  bool after_key_ = false;
};

}  // namespace ortavi_platform::json
