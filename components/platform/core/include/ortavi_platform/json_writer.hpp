// JSON written straight into a growing buffer, without building a value
// first.
//
// Byte for byte what `json::write` gives, compact or pretty: UTF-8 as is,
// only the escapes JSON requires, bytes that are not UTF-8 as U+FFFD. The
// caller pairs begin/end calls and puts a key before each member's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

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
  // A record, its members in their order.
  void value(const Record& r);

  // Whether a string or key written so far was not UTF-8 (and so was
  // written with U+FFFD in its place).
  bool replaced() const { return replaced_; }

 private:
  void before_value();
  void line_break();
  template <class J>
  void walk(const J& v);
  void escaped(std::string_view s);

  std::string& out_;
  bool pretty_ = false;
  bool replaced_ = false;
  // Per open container: whether the next element needs a comma.
  std::vector<bool> comma_;
  bool after_key_ = false;
};

}  // namespace ortavi_platform::json
