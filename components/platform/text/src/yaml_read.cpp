// YAML -> JSON value model, YAML 1.2 core schema.
//
// Plain scalars resolve to null, booleans, integers and floats by the core
// schema's patterns, everything else is a string. The core tags (!!str,
// !!int, !!float, !!bool, !!null, !!seq, !!map) and the non-specific "!" are
// resolved here; any other tag becomes {"$yamlTag": tag, "value": inner},
// the tag shortened to "!!name" for the yaml.org namespace. Keys must read as
// strings, the merge key "<<" is refused, and so is a repeated key. Alias
// expansion is bounded so a small text cannot blow up into gigabytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "yaml_impl.hpp"

namespace ortavi_platform::yaml {
namespace detail {
namespace {

constexpr std::string_view kCore = "tag:yaml.org,2002:";

Failure<Refusal> too_deep() { return {Refusal::too_deep, "nested too deep"}; }
Failure<Refusal> too_large() { return {Refusal::too_large, "aliases expand too far"}; }
Failure<Refusal> bad_key() { return {Refusal::non_string_key, "a key that is not a string"}; }
Failure<Refusal> merge_key() { return {Refusal::merge_key, "a merge key"}; }
Failure<Refusal> repeated_key() { return {Refusal::repeated_key, "a repeated key"}; }
Failure<Refusal> bad_tagged() { return {Refusal::tag_mismatch, "a tag its value does not fit"}; }

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

int as_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

bool all_of(std::string_view s, bool (*f)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!f(c)) return false;
  }
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Integer forms: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. Values past 64 bits
// fall back to the nearest double, as the JSON reader does.
// Non-negative integers are unsigned and negative ones signed, like the
// JSON reader's, so that values compare equal across the two.
bool as_int(std::string_view s, json::Value& out) {
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), oct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), hex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      digits = s.substr(1);
    }
    if (!all_of(digits, dec)) return false;
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
    if (!neg) {
      out = u;  // unsigned, as the JSON reader gives a non-negative integer
      return true;
    }
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out = u == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - u);
      return true;
    }
  }
  double d = 0;
  for (char c : digits) {
    const int v = dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    d = d * base + v;
  }
  out = neg ? -d : d;
  return true;
}

// Float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the
// infinities and NaN.
bool as_float(std::string_view s, json::Value& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && dec(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t e = 0;
    while (i < body.size() && dec(body[i])) ++i, ++e;
    if (e == 0) return false;
  }
  if (i != body.size()) return false;
  std::string norm(body);
  if (norm[0] == '.') norm.insert(norm.begin(), '0');
  double d = 0;
  auto r = std::from_chars(norm.data(), norm.data() + norm.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = neg ? -d : d;
  return true;
}

std::string display_tag(const std::string& tag) {
  if (tag.compare(0, kCore.size(), kCore) == 0) return "!!" + tag.substr(kCore.size());
  return tag;
}

class Converter {
 public:
  Converter(const Parsed& p, std::size_t budget) : p_(p), budget_(budget) {}

  Outcome<json::Value> convert(std::uint32_t i, int depth) {
    if (depth > kMaxDepth) return too_deep();
    const NodeData* n = &p_.nodes[i];
    if (n->kind == Kind::alias) {
      ++in_alias_;
      auto r = convert(n->target, depth);
      --in_alias_;
      return r;
    }
    if (in_alias_ > 0) {
      const std::size_t cost = 1 + n->vlen;
      if (cost > budget_ - spent_) return too_large();
      spent_ += cost;
    }
    const std::string& tag = p_.tag(*n);
    const TagKind tk = tag_kind(tag);
    if (tk == TagKind::other || tk == TagKind::merge) {
      ORTAVI_ASSIGN(json::Value inner, untagged(i, depth + 1, TagKind::none));
      json::Value v = json::Value::object();
      v["$yamlTag"] = display_tag(tag);
      v["value"] = std::move(inner);
      return v;
    }
    return untagged(i, depth, tk);
  }

 private:
  Outcome<json::Value> untagged(std::uint32_t i, int depth, TagKind tk) {
    if (depth > kMaxDepth) return too_deep();
    const NodeData& n = p_.nodes[i];
    switch (n.kind) {
      case Kind::scalar:
        return scalar_value(p_.value(n), n.style, tk);
      case Kind::sequence: {
        if (tk != TagKind::none && tk != TagKind::non_specific && tk != TagKind::seq) return bad_tagged();
        json::Value arr = json::Value::array();
        for (std::uint32_t c = i + 1; c < n.end_index; c = p_.nodes[c].end_index) {
          ORTAVI_ASSIGN(json::Value item, convert(c, depth + 1));
          arr.push_back(std::move(item));
        }
        return arr;
      }
      case Kind::mapping: {
        if (tk != TagKind::none && tk != TagKind::non_specific && tk != TagKind::map) return bad_tagged();
        json::Value obj = json::Value::object();
        for (std::uint32_t k = i + 1; k < n.end_index;) {
          const std::uint32_t v = p_.nodes[k].end_index;
          ORTAVI_ASSIGN(std::string key, key_text(k));
          if (obj.contains(key)) return repeated_key();
          ORTAVI_ASSIGN(json::Value val, convert(v, depth + 1));
          obj.emplace(std::move(key), std::move(val));
          k = p_.nodes[v].end_index;
        }
        return obj;
      }
      case Kind::alias:
        break;
    }
    return invalid_text();
  }

  Outcome<std::string> key_text(std::uint32_t k) {
    const NodeData* n = &p_.nodes[k];
    if (n->kind == Kind::alias) n = &p_.nodes[n->target];
    if (n->kind != Kind::scalar) return bad_key();
    const TagKind tk = tag_kind(p_.tag(*n));
    if (tk == TagKind::merge) return merge_key();
    if (tk == TagKind::none && n->style == Style::plain && p_.value(*n) == "<<") return merge_key();
    ORTAVI_ASSIGN(json::Value v, scalar_value(p_.value(*n), n->style, tk == TagKind::other ? TagKind::none : tk));
    if (!v.is_string()) return bad_key();
    return v.get<std::string>();
  }

  const Parsed& p_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  int in_alias_ = 0;
};

}  // namespace

TagKind tag_kind(std::string_view tag) {
  if (tag.empty()) return TagKind::none;
  if (tag == "!") return TagKind::non_specific;
  if (tag.substr(0, kCore.size()) != kCore) return TagKind::other;
  const std::string_view name = tag.substr(kCore.size());
  if (name == "str") return TagKind::str;
  if (name == "int") return TagKind::integer;
  if (name == "float") return TagKind::floating;
  if (name == "bool") return TagKind::boolean;
  if (name == "null") return TagKind::null;
  if (name == "seq") return TagKind::seq;
  if (name == "map") return TagKind::map;
  if (name == "merge") return TagKind::merge;
  return TagKind::other;
}

namespace {

// Whether a plain scalar may read as null, a boolean or a number: every
// such form starts with one of these.
bool maybe_typed(std::string_view s) {
  return s.empty() || std::string_view("~nNtTfF0123456789+-.").find(s[0]) != std::string_view::npos;
}

// scalar_value into `out`; false for a tag the text does not fit.
bool resolve_scalar(std::string_view s, Style style, TagKind tag, json::Value& out) {
  switch (tag) {
    case TagKind::str:
    case TagKind::non_specific:
      out = s;
      return true;
    case TagKind::null:
      out = nullptr;
      return is_null(s);
    case TagKind::boolean:
      out = as_bool(s) == 1;
      return as_bool(s) >= 0;
    case TagKind::integer:
      return as_int(s, out);
    case TagKind::floating:
      if (as_int(s, out)) {
        out = out.get<double>();
        return true;
      }
      return as_float(s, out);
    case TagKind::seq:
    case TagKind::map:
      return false;
    default:
      break;
  }
  if (style != Style::plain || !maybe_typed(s)) {
    out = s;
  } else if (is_null(s)) {
    out = nullptr;
  } else if (as_bool(s) >= 0) {
    out = as_bool(s) == 1;
  } else if (!as_int(s, out) && !as_float(s, out)) {
    out = s;
  }
  return true;
}

}  // namespace

Outcome<json::Value> scalar_value(std::string_view s, Style style, TagKind tag) {
  json::Value v;
  if (!resolve_scalar(s, style, tag, v)) return bad_tagged();
  return v;
}

bool reads_as_string(const Parsed& p, const NodeData& n) {
  if (n.kind != Kind::scalar) return false;
  TagKind tk = tag_kind(p.tag(n));
  if (tk == TagKind::merge) return false;
  if (tk == TagKind::other) tk = TagKind::none;
  if (tk == TagKind::none && n.style == Style::plain && !maybe_typed(p.value(n))) return true;
  json::Value v;
  return resolve_scalar(p.value(n), n.style, tk, v) && v.is_string();
}

Outcome<json::Value> to_json(const Parsed& p, std::uint32_t index, std::size_t budget) {
  Converter c(p, budget);
  return c.convert(index, 0);
}

// What aliases may add on top of the text itself: as much again as the text,
// at least 1 MiB worth of nodes and scalar bytes.
std::size_t alias_budget(std::string_view text) { return std::max<std::size_t>(text.size(), std::size_t{1} << 20); }

Outcome<std::vector<json::Value>> tree_read_all(std::string_view text) {
  try {
    ORTAVI_ASSIGN(Parsed p, parse_text(text));
    std::vector<json::Value> out;
    for (const auto& d : p.docs) {
      if (d.root == kNone) {
        out.emplace_back(nullptr);
        continue;
      }
      ORTAVI_ASSIGN(json::Value v, to_json(p, d.root, alias_budget(text)));
      out.push_back(std::move(v));
    }
    return out;
  } catch (const std::exception&) {
    return invalid_text();
  }
}

Outcome<json::Value> tree_read(std::string_view text) {
  try {
    ORTAVI_ASSIGN(Parsed p, parse_text(text));
    if (p.docs.empty() || p.docs[0].root == kNone) return json::Value(nullptr);
    return to_json(p, p.docs[0].root, alias_budget(text));
  } catch (const std::exception&) {
    return invalid_text();
  }
}

namespace {

// The tree's reading (to_json over parse_text) done as the parser goes, with
// no tree: the same values, and the same refusal, the first in document
// order, unless the text is not YAML at all, which decides first. An alias
// whose expansion goes past the depth or the budget leaves the text to the
// tree's reading, which tells which limit it met first.
class Reader final : public Events {
 public:
  Reader(std::size_t budget, bool all) : budget_(budget), all_(all) {}

  bool fallback() const { return fallback_; }
  const std::optional<Failure<Refusal>>& failure() const { return err_; }
  std::vector<json::Value>& documents() { return docs_; }

  void document() override {
    stack_.clear();
    anchors_.clear();
    spent_ = 0;
    converting_ = !err_ && !fallback_ && (all_ || docs_.empty());
    if (converting_) docs_.emplace_back(nullptr);
  }

  // Each value is built in its place in the collection holding it, which
  // takes nothing else while the value is open.
  void node(const Parsed& p, const NodeData& n) override {
    if (!converting_) return;
    if (!stack_.empty() && stack_.back().map && stack_.back().want_key) {
      key(p, n);
      return;
    }
    const int depth = stack_.empty() ? 0 : stack_.back().depth + stack_.back().wrapped + 1;
    if (depth > kMaxDepth) return fail(too_deep());
    if (n.kind == Kind::alias) return alias(std::string(p.value(n)), depth);
    const std::string& tag = p.tag(n);
    const TagKind tk = tag_kind(tag);
    const bool wrapped = tk == TagKind::other || tk == TagKind::merge;
    if (wrapped && depth + 1 > kMaxDepth) return fail(too_deep());
    if (n.kind == Kind::scalar) {
      const std::string_view text = p.value(n);
      json::Value& outer = slot();
      if (!resolve_scalar(text, n.style, wrapped ? TagKind::none : tk, wrapped ? wrap(outer, tag) : outer)) {
        return fail(bad_tagged());
      }
      const std::string& anchor = p.anchor(n);
      if (!anchor.empty()) anchors_[anchor] = Anchored{true, std::string(text), n.style, tag, {}, 0, 0};
      placed(1 + text.size(), wrapped ? 1 : 0);
      return;
    }
    const bool map = n.kind == Kind::mapping;
    if (!wrapped && tk != TagKind::none && tk != TagKind::non_specific && tk != (map ? TagKind::map : TagKind::seq)) {
      return fail(bad_tagged());
    }
    json::Value& outer = slot();
    json::Value& v = wrapped ? wrap(outer, tag) : outer;
    v = map ? json::Value::object() : json::Value::array();
    Frame& f = stack_.emplace_back();
    f.outer = &outer;
    f.v = &v;
    f.map = map;
    f.wrapped = wrapped;
    f.anchor = p.anchor(n);
    f.depth = depth;
  }

  void end() override {
    if (!converting_) return;
    const Frame& f = stack_.back();
    const int height = (f.wrapped ? 1 : 0) + f.below;
    const std::size_t cost = f.cost;
    if (!f.anchor.empty()) anchors_[f.anchor] = Anchored{false, {}, Style::plain, {}, *f.outer, cost, height};
    stack_.pop_back();
    placed(cost, height);
  }

 private:
  struct Frame {
    json::Value* outer = nullptr;  // the value in its place, wrapped in its tag
    json::Value* v = nullptr;      // the object or array itself
    bool map = false;
    bool wrapped = false;
    bool want_key = true;
    int depth = 0;
    std::string anchor;                  // empty for none
    std::string key;                     // of the entry being read
    json::Value::object_t::iterator at;  // where it goes
    std::size_t cost = 1;
    int below = 0;  // the deepest level under it, relative to its own
  };

  // An anchored node as aliases repeat it: a scalar by its text (as a key
  // it reads another way than as a value), a collection by its value.
  struct Anchored {
    bool scalar;
    std::string text;
    Style style;
    std::string tag;
    json::Value value;
    std::size_t cost;  // nodes and scalar bytes an expansion adds
    int height;        // levels it reaches below its own
  };

  void fail(Failure<Refusal> e) {
    err_ = std::move(e);
    converting_ = false;
  }

  // Makes `outer` the tag's wrapping; its inner value is left to fill in.
  static json::Value& wrap(json::Value& outer, const std::string& tag) {
    outer = json::Value::object();
    auto& members = outer.get_ref<json::Value::object_t&>();
    members.emplace("$yamlTag", display_tag(tag));
    return members.emplace("value", nullptr).first->second;
  }

  // The place of the next value: the document's root, the entry of the key
  // just read or a new last item.
  json::Value& slot() {
    if (stack_.empty()) return docs_.back();
    Frame& top = stack_.back();
    if (top.map)
      return top.v->get_ref<json::Value::object_t&>().emplace_hint(top.at, std::move(top.key), nullptr)->second;
    return top.v->get_ref<json::Value::array_t&>().emplace_back();
  }

  // The value in the last slot is complete.
  void placed(std::size_t cost, int height) {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    top.want_key = true;
    top.cost += cost;
    top.below = std::max(top.below, 1 + height);
  }

  void alias(const std::string& name, int depth) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      fallback_ = true;
      converting_ = false;
      return;
    }
    const Anchored& a = it->second;
    if (a.scalar) {
      const TagKind tk = tag_kind(a.tag);
      const bool wrapped = tk == TagKind::other || tk == TagKind::merge;
      const std::size_t cost = 1 + a.text.size();
      if (cost > budget_ - spent_) return fail(too_large());
      spent_ += cost;
      if (wrapped && depth + 1 > kMaxDepth) return fail(too_deep());
      json::Value& outer = slot();
      if (!resolve_scalar(a.text, a.style, wrapped ? TagKind::none : tk, wrapped ? wrap(outer, a.tag) : outer)) {
        return fail(bad_tagged());
      }
      placed(cost, wrapped ? 1 : 0);
      return;
    }
    if (depth + a.height > kMaxDepth || a.cost > budget_ - spent_) {
      fallback_ = true;
      converting_ = false;
      return;
    }
    spent_ += a.cost;
    slot() = a.value;
    placed(a.cost, a.height);
  }

  // Whether a key's text reads as itself without a look at the core
  // schema's patterns.
  static bool plainly_string(std::string_view text, Style style, TagKind tk) {
    if (tk == TagKind::str || tk == TagKind::non_specific) return true;
    if (tk != TagKind::none && tk != TagKind::other) return false;
    return style != Style::plain || !maybe_typed(text);
  }

  void key(const Parsed& p, const NodeData& n) {
    Frame& top = stack_.back();
    std::string_view text;
    Style style = n.style;
    const std::string* tag = &p.tag(n);
    if (n.kind == Kind::alias) {
      auto it = anchors_.find(std::string(p.value(n)));
      if (it == anchors_.end()) {
        fallback_ = true;
        converting_ = false;
        return;
      }
      if (!it->second.scalar) return fail(bad_key());
      text = it->second.text;
      style = it->second.style;
      tag = &it->second.tag;
    } else if (n.kind != Kind::scalar) {
      return fail(bad_key());
    } else {
      text = p.value(n);
    }
    const TagKind tk = tag_kind(*tag);
    if (tk == TagKind::merge) return fail(merge_key());
    if (tk == TagKind::none && style == Style::plain && text == "<<") return fail(merge_key());
    if (plainly_string(text, style, tk)) {
      top.key.assign(text);
    } else {
      json::Value v;
      if (!resolve_scalar(text, style, tk == TagKind::other ? TagKind::none : tk, v)) return fail(bad_tagged());
      if (!v.is_string()) return fail(bad_key());
      top.key = std::move(v.get_ref<std::string&>());
    }
    auto& members = top.v->get_ref<json::Value::object_t&>();
    top.at = members.lower_bound(top.key);
    if (top.at != members.end() && top.at->first == top.key) return fail(repeated_key());
    if (n.kind == Kind::scalar && !p.anchor(n).empty()) {
      anchors_[p.anchor(n)] = Anchored{true, std::string(text), style, *tag, {}, 0, 0};
    }
    top.want_key = false;
  }

  std::size_t budget_;
  bool all_;
  bool converting_ = false;
  bool fallback_ = false;
  std::optional<Failure<Refusal>> err_;
  std::size_t spent_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::vector<json::Value> docs_;
};

// The documents the reader took (all, or only the first), or a refusal;
// none when the tree's reading is to decide.
std::optional<Outcome<std::vector<json::Value>>> read_documents(std::string_view text, bool all) {
  Reader r(alias_budget(text), all);
  auto p = parse_text(text, &r);
  if (!p.ok()) return Outcome<std::vector<json::Value>>(p.failure());
  if (r.fallback()) return std::nullopt;
  if (r.failure()) return Outcome<std::vector<json::Value>>(*r.failure());
  return Outcome<std::vector<json::Value>>(std::move(r.documents()));
}

}  // namespace

}  // namespace detail

Outcome<std::vector<json::Value>> read_all(std::string_view text) {
  try {
    auto r = detail::read_documents(text, true);
    if (!r) return detail::tree_read_all(text);
    return std::move(*r);
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

Outcome<json::Value> read(std::string_view text) {
  try {
    auto r = detail::read_documents(text, false);
    if (!r) return detail::tree_read(text);
    if (!r->ok()) return r->failure();
    if ((*r)->empty()) return json::Value(nullptr);
    return std::move((**r)[0]);
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

}  // namespace ortavi_platform::yaml
