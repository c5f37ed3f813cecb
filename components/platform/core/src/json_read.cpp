#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {
namespace {

// The same words for every text refused the same way.
Failure<Refusal> refused(Refusal why) {
  switch (why) {
    case Refusal::duplicate_key:
      return {why, "a member name repeated in one object"};
    case Refusal::too_deep:
      return {why, "nested too deep"};
    case Refusal::syntax:
      break;
  }
  return {why, "not JSON"};
}

// Builds the value while refusing repeated member names and deep nesting;
// nlohmann's own lexer refuses invalid UTF-8, lone surrogates and, with strict
// parsing, trailing text.
class StrictSax : public nlohmann::json_sax<Value> {
 public:
  Value root;
  Refusal refusal = Refusal::syntax;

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
    // The object under construction holds every name seen so far.
    if (f.value.contains(k)) {
      refusal = Refusal::duplicate_key;
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
  };

  bool open(Value v) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      refusal = Refusal::too_deep;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Value::array_t&>().push_back(std::move(v));
    } else {
      f.value.get_ref<Value::object_t&>().emplace(std::move(f.pending_key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

// Signed and unsigned integers as one kind.
__int128 integer_value(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

}  // namespace

Outcome<Value, Refusal> parse_strict(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refused(Refusal::syntax);
  // nlohmann's lexer ends the input at a NUL byte and ignores what follows;
  // JSON text never holds a raw NUL, so any NUL is refused.
  if (text.find('\0') != std::string_view::npos) return refused(Refusal::syntax);
  StrictSax sax;
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    ok = false;
  }
  if (!ok) return refused(sax.refusal);
  return std::move(sax.root);
}

bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  if (a.is_number_integer() && b.is_number_integer()) return integer_value(a) == integer_value(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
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
