// Reading JSON with comments straight into the value model: the tree's
// grammar step for step, with nothing of the layout kept.
#include <cmath>
#include <string>

#include "json_string.hpp"
#include "jsonc_internal.hpp"

namespace ortavi_platform::jsonc {
namespace detail {
namespace {

// A recursive descent parser with one cursor, p_. Each reading method leaves p_ just past what it
// accepted. value(), object() and array() return false with the reason already in err_, but
// trivia() and string() return a bare false, so their callers choose the refusal.
class Reader {
 public:
  Reader(std::string_view text, Names names) : t_(text), unique_(names == Names::unique) {}

  Outcome<std::optional<json::Value>, Refusal> run() {
    // The whole text is checked before any parsing. A stray verdict is only remembered here,
    // because end_refusal() weighs it together with how the text ended.
    const TextCheck bytes = check_text(t_, unique_ ? Names::unique : Names::any);
    if (bytes == TextCheck::invalid) return invalid_text();
    stray_ = bytes == TextCheck::stray;
    if (!trivia()) return invalid_text();
    std::optional<json::Value> out;
    TextEnd end;
    // Text with only white space and comments leaves `out` empty, which keeps a missing root
    // distinct from a literal null.
    if (p_ < t_.size()) {
      out.emplace();
      if (!value(*out, 0)) return err_;
      end.root = true;
      // Trouble after the root is recorded, not refused on the spot. For "1 2" the root takes one
      // byte, trivia() stops at the 2, and at_end is false.
      end.trailing_read = trivia();
      end.open_comment = open_comment_;
      end.at_end = p_ == t_.size();
    }
    end.stray = stray_;
    if (auto refused = end_refusal(end, unique_ ? Names::unique : Names::any)) return *refused;
    return out;
  }

 private:
  // Skips white space, line ends and comments; false at a broken comment.
  bool trivia() {
    const std::size_t n = t_.size();
    while (p_ < n) {
      const char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (c == '/') {
        if (p_ + 1 < n && t_[p_ + 1] == '/') {
          const std::size_t e = t_.find_first_of("\r\n", p_ + 2);
          p_ = e == std::string_view::npos ? n : e;
        } else if (p_ + 1 < n && t_[p_ + 1] == '*') {
          const std::size_t e = t_.find("*/", p_ + 2);
          if (e == std::string_view::npos) {
            // Tells an unterminated comment from a lone slash, which also makes trivia() return
            // false.
            open_comment_ = true;
            return false;
          }
          p_ = e + 2;
        } else {
          return false;
        }
      } else {
        return true;
      }
    }
    return true;
  }

  // Returns false every time, so a caller can store the reason and leave in one statement.
  bool fail(Failure<Refusal> e) {
    err_ = std::move(e);
    return false;
  }

  // Decodes the string literal at p_ into `out`.
  bool string(std::string& out) {
    std::size_t i = p_;
    if (!json::detail::scan_string(t_, i, &out)) return false;
    p_ = i;
    return true;
  }

  // `depth`: arrays and objects enclosing the value.
  bool value(json::Value& out, int depth) {
    if (p_ >= t_.size()) return fail(invalid_text());
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      // The root has depth 0, so exactly kMaxDepth nested containers pass. The test comes before
      // the recursion and so bounds the stack.
      if (depth + 1 > kMaxDepth) return fail(too_deep());
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      // The value becomes an empty string first, so the literal is decoded straight into its
      // storage.
      out = json::Value(json::Value::value_t::string);
      if (!string(out.get_ref<std::string&>())) return fail(invalid_text());
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t e = scan_number(t_, p_);
      if (e == std::string_view::npos) return fail(invalid_text());
      out = number_value(t_.substr(p_, e - p_));
      if (out.is_number_float() && !std::isfinite(out.get<double>())) return fail(invalid_text());
      p_ = e;
      return true;
    }
    // Only the prefix is compared. In "[truex]" this accepts true, and array() then refuses the x
    // because it is neither a comma nor a bracket.
    if (t_.compare(p_, 4, "true") == 0) {
      out = true;
      p_ += 4;
    } else if (t_.compare(p_, 5, "false") == 0) {
      out = false;
      p_ += 5;
    } else if (t_.compare(p_, 4, "null") == 0) {
      out = nullptr;
      p_ += 4;
    } else {
      return fail(invalid_text());
    }
    return true;
  }

  // Under Names::unique a comma that opens a container is let through (and
  // remembered) when the closing bracket follows it.
  bool allow_lone_comma(bool seen) {
    // So "[,]" passes under unique names, while "[1,,]" fails because `seen` is already set.
    if (!unique_ || seen) return false;
    stray_ = true;
    return true;
  }

  bool object(json::Value& out, int depth) {
    out = json::Value(json::Value::value_t::object);
    auto& members = out.get_ref<json::Value::object_t&>();
    ++p_;
    bool after_member = false;
    bool lone_comma = false;
    bool seen = false;  // a comma or a member so far
    for (;;) {
      if (!trivia()) return fail(invalid_text());
      if (p_ >= t_.size()) return fail(invalid_text());
      const char c = t_[p_];
      if (c == '}') {
        // The bracket is tested before lone_comma and after_member, which is what lets a trailing
        // comma as in {"a":1,} through.
        ++p_;
        return true;
      }
      if (lone_comma) return fail(invalid_text());
      if (c == ',') {
        if (!after_member && !allow_lone_comma(seen)) return fail(invalid_text());
        lone_comma = !after_member;
        seen = true;
        ++p_;
        after_member = false;
        continue;
      }
      if (after_member) return fail(invalid_text());
      // Nested objects share name_. That works because the name is copied into `members` before
      // value() recurses.
      name_.clear();
      if (c == '"') {
        if (!string(name_)) return fail(invalid_text());
      } else {
        if (unique_) return fail(invalid_text());
        std::size_t e = p_;
        while (e < t_.size() && is_name_byte(static_cast<unsigned char>(t_[e]))) ++e;
        if (e == p_) return fail(invalid_text());
        name_.assign(t_.substr(p_, e - p_));
        p_ = e;
      }
      // Every earlier member of this object is in already.
      auto at = members.lower_bound(name_);
      const bool repeated = at != members.end() && at->first == name_;
      // Refused before the colon is looked at, so a repeated name is reported even when broken
      // text follows it.
      if (unique_ && repeated) return fail({Refusal::repeated_name, "a member name repeated in one object"});
      if (!trivia()) return fail(invalid_text());
      if (p_ >= t_.size() || t_[p_] != ':') return fail(invalid_text());
      ++p_;
      if (!trivia()) return fail(invalid_text());
      // A repeated name takes the later value.
      if (!repeated) at = members.emplace_hint(at, name_, json::Value());
      if (!value(at->second, depth)) return false;
      after_member = true;
      seen = true;
    }
  }

  bool array(json::Value& out, int depth) {
    out = json::Value(json::Value::value_t::array);
    auto& items = out.get_ref<json::Value::array_t&>();
    ++p_;
    bool after_element = false;
    bool lone_comma = false;
    bool seen = false;
    for (;;) {
      if (!trivia()) return fail(invalid_text());
      if (p_ >= t_.size()) return fail(invalid_text());
      const char c = t_[p_];
      if (c == ']') {
        ++p_;
        return true;
      }
      if (lone_comma) return fail(invalid_text());
      if (c == ',') {
        if (!after_element && !allow_lone_comma(seen)) return fail(invalid_text());
        lone_comma = !after_element;
        seen = true;
        ++p_;
        after_element = false;
        continue;
      }
      if (after_element) return fail(invalid_text());
      // The reference to the new element holds during the recursion, since nested reads never grow
      // this array.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      after_element = true;
      seen = true;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
  bool unique_;
  bool open_comment_ = false;
  bool stray_ = false;
  std::string name_;  // the member name being read
  Failure<Refusal> err_ = invalid_text();
};

}  // namespace
}  // namespace detail

Outcome<std::optional<json::Value>, Refusal> read(std::string_view text, Names names) {
  return detail::Reader(text, names).run();
}

}  // namespace ortavi_platform::jsonc
