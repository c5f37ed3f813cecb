// The plain reading: the grammar of toml_parse.hpp over a builder that puts
// each value straight into the JSON value model, without the text nodes.
#include <memory>
#include <unordered_map>

#include "ortavi_platform/toml.hpp"
#include "toml_parse.hpp"

namespace ortavi_platform::toml {

namespace detail {

namespace {

using Object = json::Value::object_t;
using Array = json::Value::array_t;

// A key-value being read; the text members only mirror KeyVal's.
struct JsonPair {
  std::string_view lead, key_raw, eq, nl;
  std::vector<std::string_view> part_raw;
  std::vector<std::string> parts;
  json::Value value;

  void reset() {
    parts.clear();
    part_raw.clear();
  }
};

struct JsonBuilder {
  using V = json::Value;
  using T = Object*;
  using E = json::Value*;
  using Pair = JsonPair;

  json::Value root = json::Value::object();
  // How each table that is not a plain value was made, and which arrays are
  // arrays of tables (marked Element); objects and arrays not here are
  // values (inline tables, date-times, arrays).
  std::unordered_map<const void*, Tab::Kind> kinds;
  JsonPair line;
  std::vector<std::unique_ptr<JsonPair>> inline_pairs;  // one per depth
  std::string buf;

  // ---- text: nothing is kept ----

  Object* begin_document() { return root.get_ptr<Object*>(); }
  void bom(std::string_view) {}
  void text_line(std::string_view, bool) {}
  void section(Object*, bool, std::string_view, std::string_view) {}
  JsonPair& line_pair() {
    line.reset();
    return line;
  }
  JsonPair& inline_pair(json::Value&, int depth) {
    const auto d = static_cast<std::size_t>(depth);
    while (inline_pairs.size() <= d) inline_pairs.push_back(std::make_unique<JsonPair>());
    JsonPair& kv = *inline_pairs[d];
    kv.reset();
    return kv;
  }
  void add_line(JsonPair&) {}
  void prefix(json::Value&, std::string_view) {}
  void suffix(json::Value&, std::string_view) {}

  // ---- values ----

  void new_value(json::Value&) {}
  std::string* string_buffer() {
    buf.clear();
    return &buf;
  }
  void string(json::Value& v, std::string_view) { v = json::Value(std::move(buf)); }
  bool scalar(json::Value& v, std::string_view tok) {
    VKind kind;
    std::int64_t i = 0;
    double d = 0;
    if (!classify_scalar(tok, kind, &i, &d)) return false;
    switch (kind) {
      case VKind::Boolean:
        v = tok == "true";
        break;
      case VKind::Integer:
        v = i;
        break;
      case VKind::Float:
        v = d;
        break;
      default: {
        v = json::Value::object();
        v.get_ptr<Object*>()->try_emplace(kDateTimeKey, normal_datetime(tok));
      }
    }
    return true;
  }
  void begin_array(json::Value& v) { v = json::Value::array(); }
  void add_item(json::Value& v, json::Value& item, std::string_view, std::string_view) {
    v.get_ptr<Array*>()->push_back(std::move(item));
  }
  void end_array(json::Value&, bool, std::string_view) {}
  Object* begin_inline(json::Value& v, int) {
    v = json::Value::object();
    return v.get_ptr<Object*>();
  }
  void inline_entry(json::Value&, JsonPair&) {}
  void inline_tail(json::Value&, std::string_view) {}

  // ---- the table model over the objects being built ----

  // Where the key last looked for goes in its table: the new entry that
  // usually follows costs no second search.
  Object* hint_table = nullptr;
  Object::iterator hint;

  json::Value* find(Object* t, const std::string& key) {
    auto it = t->lower_bound(key);
    hint_table = t;
    hint = it;
    return it != t->end() && it->first == key ? &it->second : nullptr;
  }
  json::Value* insert(Object* t, const std::string& key, json::Value::value_t type) {
    auto it = t == hint_table ? t->emplace_hint(hint, key, type) : t->try_emplace(key, type).first;
    hint_table = nullptr;
    return &it->second;
  }
  Slot slot(const json::Value* e) const {
    const void* p = e->is_object()  ? static_cast<const void*>(e->get_ptr<const Object*>())
                    : e->is_array() ? static_cast<const void*>(e->get_ptr<const Array*>())
                                    : nullptr;
    if (p == nullptr) return Slot{};
    auto it = kinds.find(p);
    if (it == kinds.end()) return Slot{};
    if (it->second == Tab::Kind::Element) return Slot{ItemKind::ArrayOfTables};
    return Slot{ItemKind::Table, it->second};
  }
  static Object* table_of(json::Value* e) { return e->get_ptr<Object*>(); }
  static Object* last_element(json::Value* e) { return e->get_ptr<Array*>()->back().get_ptr<Object*>(); }
  Object* add_table(Object* parent, const std::string& key, Tab::Kind kind, int) {
    Object* t = insert(parent, key, json::Value::value_t::object)->get_ptr<Object*>();
    kinds[t] = kind;
    return t;
  }
  json::Value* add_array(Object* parent, const std::string& key) {
    json::Value* e = insert(parent, key, json::Value::value_t::array);
    kinds[e->get_ptr<Array*>()] = Tab::Kind::Element;
    return e;
  }
  static Object* add_element(json::Value* e, Object*, int) {
    Array* a = e->get_ptr<Array*>();
    a->emplace_back(json::Value::value_t::object);
    return a->back().get_ptr<Object*>();
  }
  void set_kind(Object* t, Tab::Kind kind) { kinds[t] = kind; }
  Object* add_dotted(Object* parent, const std::string& key, Object*, const JsonPair&, int depth) {
    return add_table(parent, key, Tab::Kind::Dotted, depth);
  }
  void make_dotted(Object* t, Object*, const JsonPair&) { kinds[t] = Tab::Kind::Dotted; }
  bool add_value(Object* t, JsonPair& kv) {
    hint_table = nullptr;
    return t->try_emplace(std::move(kv.parts.back()), std::move(kv.value)).second;
  }
};

}  // namespace

}  // namespace detail

Outcome<json::Value> read(std::string_view text) {
  detail::JsonBuilder b;
  detail::Parser<detail::JsonBuilder> p(b, text.data(), text.data() + text.size());
  if (!p.document()) return detail::parse_error();
  return std::move(b.root);
}

}  // namespace ortavi_platform::toml
