// A strict JSON reader that keeps every number as the literal text it was
// written with, for answers whose numbers may exceed 64 bits (the value
// model's reader turns -0 into 0 and refuses numbers beyond a double).
//
// It hands each value to a visitor together with its path instead of
// building a tree, so an 8 MiB answer costs no more than the facts the
// visitor keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ortavi_platform::json::literal {

enum class Kind { null, boolean, number, string, object, array };

// One step of a path: a member name inside an object or an index inside an
// array.
struct Step {
  bool is_member = false;
  std::string name;
  std::size_t index = 0;
};
using Path = std::vector<Step>;

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Every value as it starts. `text` is the number's literal or the string's
  // decoded text; `flag` the boolean's value.
  virtual void value(const Path& path, Kind kind, std::string_view text, bool flag) = 0;
  // An object or array as it ends.
  virtual void end(const Path& /*path*/, Kind /*kind*/) {}
};

// As deep as the value model's reader goes.
inline constexpr int kMaxDepth = 127;

// True when `text` is exactly one JSON document: valid UTF-8, no member name
// repeated within an object, at most kMaxDepth nested containers, nothing
// but whitespace around it: anything left over, a NUL byte included, refuses
// the text. The visitor may have seen part of a refused text.
bool read(std::string_view text, Visitor& visitor);

// A number literal without fraction or exponent.
bool is_integer_literal(std::string_view literal);

}  // namespace ortavi_platform::json::literal
