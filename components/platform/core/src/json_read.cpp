#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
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
// parsing, trailing text. `V` is a `Value` (members sorted) or a `Record`
// (members in the text's order).
template <typename V>
class StrictSax : public nlohmann::json_sax<V> {
  using Base = nlohmann::json_sax<V>;

 public:
  V root;
  Refusal refusal = Refusal::syntax;

  bool null() override { return put(V(nullptr)); }
  bool boolean(bool v) override { return put(V(v)); }
  bool number_integer(typename Base::number_integer_t v) override { return put(V(v)); }
  bool number_unsigned(typename Base::number_unsigned_t v) override { return put(V(v)); }
  bool number_float(typename Base::number_float_t v, const typename Base::string_t&) override { return put(V(v)); }
  bool string(typename Base::string_t& v) override { return put(V(std::move(v))); }
  bool binary(typename Base::binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(V::object()); }
  bool key(typename Base::string_t& k) override {
    Frame& f = stack_.back();
    if (repeated(f, k)) {
      refusal = Refusal::duplicate_key;
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(V::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr bool kSorted = std::is_same_v<V, Value>;
  // Up to this many members a record's names are compared one by one.
  static constexpr std::size_t kScanned = 16;

  struct Frame {
    V value;
    std::string pending_key;
    // A record object's members until it closes: the ordered map's own
    // elements have a const name, so its vector would copy whole subtrees
    // each time it grew.
    std::vector<std::pair<std::string, V>> members;
    std::unordered_set<std::string> names;  // a large record object's, once it is large
  };

  // The object under construction holds every name seen so far.
  static bool repeated(Frame& f, const std::string& k) {
    if constexpr (kSorted) {
      return f.value.contains(k);
    } else {
      const auto& members = f.members;
      if (members.size() < kScanned) {
        return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      }
      if (f.names.empty()) {
        for (const auto& m : members) f.names.insert(m.first);
      }
      return !f.names.insert(k).second;
    }
  }

  bool open(V v) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      refusal = Refusal::too_deep;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, {}, {}});
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
    V v = std::move(f.value);
    if constexpr (!kSorted) {
      if (v.is_object() && !f.members.empty()) {
        // The name is new (key() made sure): no search for it again.
        auto& members = static_cast<typename V::object_t::Container&>(v.template get_ref<typename V::object_t&>());
        members.reserve(f.members.size());
        for (auto& m : f.members) members.emplace_back(std::move(m.first), std::move(m.second));
      }
    }
    stack_.pop_back();
    return put(std::move(v));
  }

  bool put(V v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.template get_ref<typename V::array_t&>().push_back(std::move(v));
    } else if constexpr (kSorted) {
      f.value.template get_ref<typename V::object_t&>().emplace(std::move(f.pending_key), std::move(v));
    } else {
      f.members.emplace_back(std::move(f.pending_key), std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

template <typename V>
Outcome<V, Refusal> strict(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refused(Refusal::syntax);
  // nlohmann's lexer ends the input at a NUL byte and ignores what follows;
  // JSON text never holds a raw NUL, so any NUL is refused.
  if (text.find('\0') != std::string_view::npos) return refused(Refusal::syntax);
  StrictSax<V> sax;
  bool ok = false;
  try {
    ok = V::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    ok = false;
  }
  if (!ok) return refused(sax.refusal);
  return std::move(sax.root);
}

// Signed and unsigned integers as one kind.
__int128 integer_value(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

}  // namespace

Outcome<Value, Refusal> parse_strict(std::string_view text) { return strict<Value>(text); }

Outcome<Record, Refusal> parse_strict_record(std::string_view text) { return strict<Record>(text); }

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
