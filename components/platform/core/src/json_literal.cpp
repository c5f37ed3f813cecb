/*
 * Reads one JSON text by recursive descent and reports each value to a visitor as it is met,
 * without building a tree. The path passed along is kept in step with the nesting: `{"a":[5]}`
 * gives an object at the empty path, an array at a, a number at a, 0, then the two ends at the
 * paths their containers began with. Events go out before the rest of the text is checked, so a
 * visitor may have received some when `read` answers false, and its results count only after true.
 */
#include "ortavi_platform/json_literal.hpp"

#include <set>

#include "json_string.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::json::literal {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Serves a single text: `i_` is the next unread byte, and neither it nor `path_` is wound back
// after a failure.
class Reader {
 public:
  Reader(std::string_view text, Visitor& visitor) : s_(text), v_(visitor) {}

  bool document() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    // Anything but blanks after the value makes the text invalid.
    return i_ == s_.size();
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // `depth` is the number of containers already open. On success `i_` stands just past the value.
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        // This string ends with the case, so a visitor that needs the text later must copy it.
        std::string text;
        if (!string(text)) return false;
        v_.value(path_, Kind::string, text, false);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        v_.value(path_, Kind::boolean, {}, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        v_.value(path_, Kind::boolean, {}, false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        v_.value(path_, Kind::null, {}, false);
        return true;
      default:
        return number();
    }
  }

  bool number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    // A leading zero ends the integer part. For `01` the number read is 0, and the caller then
    // fails on the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    v_.value(path_, Kind::number, s_.substr(start, i_ - start), false);
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) { return detail::scan_string(s_, i_, &out); }

  bool object(int depth) {
    // Bounds the recursion, and with it the stack that hostile nesting could use.
    if (depth >= kMaxDepth) return false;
    // Reported before the step is pushed, so the path is the object's own, as it is again at `end`
    // after the pop.
    v_.value(path_, Kind::object, {}, false);
    ++i_;
    std::set<std::string> seen;
    path_.push_back(Step{true, {}, 0});
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        // Also reached after a comma, which is how `{"a":1,}` is refused.
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        std::string name;
        if (!string(name)) return false;
        // A repeated name within one object fails the whole read; other objects have their own
        // set.
        if (!seen.insert(name).second) return false;
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        skip_ws();
        path_.back().name = std::move(name);
        if (!value(depth + 1)) return false;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        return false;
      }
    }
    path_.pop_back();
    v_.end(path_, Kind::object);
    return true;
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    v_.value(path_, Kind::array, {}, false);
    ++i_;
    path_.push_back(Step{false, {}, 0});
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
    } else {
      for (std::size_t n = 0;; ++n) {
        skip_ws();
        // One step serves all elements; nested values pop what they pushed, so the last step is
        // this array's again.
        path_.back().index = n;
        if (!value(depth + 1)) return false;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          break;
        }
        return false;
      }
    }
    path_.pop_back();
    v_.end(path_, Kind::array);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Visitor& v_;
  Path path_;
};

}  // namespace

bool read(std::string_view text, Visitor& visitor) {
  if (!unicode::is_valid_utf8(text)) return false;
  Reader reader(text, visitor);
  return reader.document();
}

// Judges by spelling, not by value: `-0` passes, while `1.0` and `1e2` do not. It expects a valid
// number literal and does not check for one.
bool is_integer_literal(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

}  // namespace ortavi_platform::json::literal
