/*
 * Parses JSON text into a Value under stricter rules than the library's defaults, and compares two
 * values by type and content. The library's parser sends events to a handler that keeps a stack of
 * open containers; a finished container is popped and placed in the one below, or becomes the
 * root. A handler method that returns false stops the parse, and every failure reaches the caller
 * as the same error.
 */
#include <set>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {
namespace {

AppError invalid() {
  return AppError::make("INPUT_INVALID", "JSON 文本无效", false);
}

// Builds the value while refusing repeated member names and deep nesting;
// nlohmann's own lexer refuses invalid UTF-8 and, with strict parsing,
// trailing text.
class StrictSax : public nlohmann::json_sax<Value> {
 public:
  // Set by put when a value finishes with no container open; meaningful only if the whole parse
  // succeeded.
  Value root;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // The set takes a copy, because k is moved into pending_key next. A repeat within the same
    // object stops the parse, while nested objects have their own sets.
    if (!f.keys.insert(k).second) return false;
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    Value value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool open(Value v) {
    // The stack holds the containers still open, so exactly kMaxDepth levels are accepted and the
    // next opening bracket is refused.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return false;
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }

  bool close() {
    // The frame must be popped before put runs, so that the value lands in its parent and not in
    // itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
    } else {
      // The parser reports a member's name before its value, so pending_key already belongs to v,
      // even after a nested container has closed.
      f.value[f.pending_key] = std::move(v);
    }
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  StrictSax sax;
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    ok = false;
  }
  if (!ok) return invalid();
  return std::move(sax.root);
}

bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  // Types must match exactly, so 1 and 1.0 differ here although the library's own comparison
  // converts between number types. Signed and unsigned integers differ too.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      // Names are unique and the counts match, so looking up each member of a in b is enough;
      // member order has no effect.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !equal(*it, *jt)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

}  // namespace ortavi_platform::json
