// YAML -> JSON value model, YAML 1.2 core schema.
//
// Plain scalars resolve to null, booleans, integers and floats by the core
// schema's patterns, everything else is a string. The core tags (!!str,
// !!int, !!float, !!bool, !!null, !!seq, !!map) and the non-specific "!" are
// resolved here; any other tag becomes {"$yamlTag": tag, "value": inner},
// the tag shortened to "!!name" for the yaml.org namespace. Keys must read as
// strings, the merge key "<<" is refused, and so is a repeated key. Alias
// expansion is bounded so a small text cannot blow up into gigabytes.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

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

Outcome<json::Value> scalar_value(std::string_view s, Style style, TagKind tag) {
  json::Value v;
  switch (tag) {
    case TagKind::str:
    case TagKind::non_specific:
      return json::Value(s);
    case TagKind::null:
      if (is_null(s)) return json::Value(nullptr);
      return bad_tagged();
    case TagKind::boolean:
      if (as_bool(s) >= 0) return json::Value(as_bool(s) == 1);
      return bad_tagged();
    case TagKind::integer:
      if (as_int(s, v)) return v;
      return bad_tagged();
    case TagKind::floating:
      if (as_int(s, v)) return json::Value(v.get<double>());
      if (as_float(s, v)) return v;
      return bad_tagged();
    case TagKind::seq:
    case TagKind::map:
      return bad_tagged();
    default:
      break;
  }
  if (style != Style::plain) return json::Value(s);
  if (is_null(s)) return json::Value(nullptr);
  if (as_bool(s) >= 0) return json::Value(as_bool(s) == 1);
  if (as_int(s, v)) return v;
  if (as_float(s, v)) return v;
  return json::Value(s);
}

bool reads_as_string(const Parsed& p, const NodeData& n) {
  if (n.kind != Kind::scalar) return false;
  TagKind tk = tag_kind(p.tag(n));
  if (tk == TagKind::merge) return false;
  if (tk == TagKind::other) tk = TagKind::none;
  auto v = scalar_value(p.value(n), n.style, tk);
  return v.ok() && v->is_string();
}

Outcome<json::Value> to_json(const Parsed& p, std::uint32_t index, std::size_t budget) {
  Converter c(p, budget);
  return c.convert(index, 0);
}

namespace {
// What aliases may add on top of the text itself: as much again as the text,
// at least 1 MiB worth of nodes and scalar bytes.
std::size_t alias_budget(std::string_view text) { return std::max<std::size_t>(text.size(), std::size_t{1} << 20); }
}  // namespace

}  // namespace detail

Outcome<std::vector<json::Value>> read_all(std::string_view text) {
  try {
    ORTAVI_ASSIGN(detail::Parsed p, detail::parse_text(text));
    std::vector<json::Value> out;
    for (const auto& d : p.docs) {
      if (d.root == detail::kNone) {
        out.emplace_back(nullptr);
        continue;
      }
      ORTAVI_ASSIGN(json::Value v, detail::to_json(p, d.root, detail::alias_budget(text)));
      out.push_back(std::move(v));
    }
    return out;
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

Outcome<json::Value> read(std::string_view text) {
  try {
    ORTAVI_ASSIGN(detail::Parsed p, detail::parse_text(text));
    if (p.docs.empty() || p.docs[0].root == detail::kNone) return json::Value(nullptr);
    return detail::to_json(p, p.docs[0].root, detail::alias_budget(text));
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

}  // namespace ortavi_platform::yaml
