// Printing the syntax tree back to text, and the plain reading of the
// logical tables into the JSON value model.
#include "toml_scalar.hpp"
#include "toml_tree.hpp"

namespace ortavi_platform::toml::detail {

namespace {

// The value's prefix and suffix are written here, not by print_val(), which prints the bare value.
// An inline pair is never given an `nl` by the parser, so the same order of pieces serves both
// kinds of pair.
void print_kv(const KeyVal* kv, std::string& out) {
  out += kv->lead;
  out += kv->key_raw;
  out += kv->eq;
  out += kv->value->prefix;
  print_val(kv->value, out);
  out += kv->value->suffix;
  out += kv->nl;
}

}  // namespace

// Recurses through arrays and, by way of print_kv(), inline tables. The caller writes the spacing
// around `v` itself.
void print_val(const Val* v, std::string& out) {
  switch (v->kind) {
    case VKind::Array: {
      out += '[';
      for (std::size_t i = 0; i < v->items.size(); ++i) {
        const Val* it = v->items[i];
        out += it->prefix;
        print_val(it, out);
        out += it->suffix;
        // The last item gets a comma only if the source had one. In "[1, 2, ]" the space before
        // the bracket is then the tail; without that comma it would be the last item's suffix.
        if (i + 1 < v->items.size() || v->trailing_comma) out += ',';
      }
      out += v->tail;
      out += ']';
      return;
    }
    case VKind::Inline: {
      out += '{';
      for (std::size_t i = 0; i < v->entries.size(); ++i) {
        if (i > 0) out += ',';
        print_kv(v->entries[i], out);
      }
      // The parser sets this tail only for a table with no pairs, as in "{ }"; otherwise the last
      // value's suffix holds the space.
      out += v->tail;
      out += '}';
      return;
    }
    default:
      out += v->raw;
  }
}

void Doc::print(std::string& out) const {
  out += bom;
  for (const Section* s : sections) {
    if (s->has_header) {
      out += s->header;
      out += s->nl;
    }
    for (const Line& l : s->lines) {
      if (l.kv != nullptr) {
        print_kv(l.kv, out);
      } else {
        out += l.raw;
      }
    }
  }
}

// Decodes from the raw text at each call. Results of the decoders are not tested, because the
// parser sets a kind only after the same text has passed the same checks.
json::Value val_json(const Val* v) {
  switch (v->kind) {
    case VKind::String:
      return json::Value(decode_string(v->raw));
    case VKind::Integer: {
      std::int64_t i = 0;
      decode_integer(v->raw, i);
      return json::Value(i);
    }
    case VKind::Float: {
      double d = 0;
      decode_float(v->raw, d);
      return json::Value(d);
    }
    case VKind::Boolean:
      return json::Value(v->raw == "true");
    case VKind::OffsetDateTime:
    case VKind::LocalDateTime:
    case VKind::LocalDate:
    case VKind::LocalTime: {
      json::Value o = json::Value::object();
      o[kDateTimeKey] = normal_datetime(v->raw);
      return o;
    }
    case VKind::Array: {
      json::Value a = json::Value::array();
      for (const Val* it : v->items) a.push_back(val_json(it));
      return a;
    }
    // Goes through the logical table rather than the written pairs, so { a.b = 1, a.c = 2 } gives
    // one object a with two members.
    case VKind::Inline:
      return tab_json(v->table);
  }
  return json::Value();
}

// An inline table's entry is a Value, so it reaches this function again through val_json().
json::Value tab_json(const Tab* t) {
  json::Value o = json::Value::object();
  for (const Entry* e : t->order) {
    switch (e->kind) {
      case ItemKind::Value:
        o[e->key] = val_json(e->kv->value);
        break;
      case ItemKind::Table:
        o[e->key] = tab_json(e->table);
        break;
      case ItemKind::ArrayOfTables: {
        json::Value a = json::Value::array();
        for (const Tab* el : e->elements) a.push_back(tab_json(el));
        o[e->key] = std::move(a);
        break;
      }
    }
  }
  return o;
}

}  // namespace ortavi_platform::toml::detail
