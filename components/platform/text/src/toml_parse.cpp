// The lossless parse: the grammar of toml_parse.hpp over a builder of the
// text nodes and the logical tables, in one pass.
#include "toml_parse.hpp"

namespace ortavi_platform::toml::detail {

// An empty index means the table is still small, and the scan over `order` gives the answer. Once
// the index is filled it holds every entry of `order`, so a miss there is final.
Entry* Tab::find(std::string_view key) const {
  if (!index.empty()) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }
  for (Entry* e : order) {
    if (e->key == key) return e;
  }
  return nullptr;
}

// Does not look for a duplicate, so callers must find() the key first. Eight entries are only
// scanned; the ninth makes the size 9 and the loop then indexes all nine, the new one included.
void Tab::add(Entry* e) {
  order.push_back(e);
  if (!index.empty()) {
    index.emplace(e->key, e);
  } else if (order.size() > 8) {
    for (Entry* x : order) index.emplace(x->key, x);
  }
}

// Takes the entry out of `order` and the index together, since find() trusts whichever of them it
// uses. The key must still be the one it was added under, or the index keeps a stale pointer. The
// entry itself is not destroyed here.
void Tab::erase(Entry* e) {
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (*it == e) {
      order.erase(it);
      break;
    }
  }
  if (!index.empty()) index.erase(e->key);
}

namespace {

// Builds the lossless tree: text nodes in document order and the logical
// tables over them.
struct TreeBuilder {
  using V = Val*;
  using T = Tab*;
  using E = Entry*;
  using Pair = KeyVal;

  // Nodes are made in this document's stores and linked by plain pointers, so those stores must
  // not move their elements as they grow.
  Doc& d;
  // The section that takes the next lines, set by begin_document() and then by each header. It
  // stays null under parse_value_text(), where only values and inline pairs are built and nothing
  // touches it.
  Section* sec = nullptr;

  Tab* new_tab(Tab::Kind kind, Tab* parent, int depth) {
    Tab* t = &d.tabs.emplace_back();
    t->kind = kind;
    t->parent = parent;
    t->depth = depth;
    return t;
  }
  Entry* new_entry(Tab* t, std::string key, ItemKind kind) {
    Entry* e = &d.entries.emplace_back();
    e->key = std::move(key);
    e->kind = kind;
    t->add(e);
    return e;
  }

  // ---- text ----

  Tab* begin_document() {
    // The root section takes the lines before the first header, so `sec` is valid even for a file
    // that opens with a pair.
    Section* root_sec = &d.sections_store.emplace_back();
    d.root = new_tab(Tab::Kind::Root, nullptr, 0);
    d.root->section = root_sec;
    root_sec->table = d.root;
    d.sections.push_back(root_sec);
    sec = root_sec;
    return d.root;
  }
  void bom(std::string_view b) { d.bom = b; }
  // A null pair marks the line as plain text, which printing copies from `raw`.
  void text_line(std::string_view raw, bool comment) { sec->lines.push_back(Line{nullptr, raw, comment}); }
  void section(Tab* t, bool array, std::string_view header, std::string_view nl) {
    Section* s = &d.sections_store.emplace_back();
    s->has_header = true;
    s->array = array;
    s->header = header;
    s->nl = nl;
    t->section = s;
    s->table = t;
    d.sections.push_back(s);
    sec = s;
  }
  KeyVal& line_pair() {
    KeyVal& kv = d.kvs.emplace_back();
    kv.section = sec;
    return kv;
  }
  KeyVal& inline_pair(Val* owner, int) {
    KeyVal& kv = d.kvs.emplace_back();
    kv.inline_owner = owner;
    return kv;
  }
  void add_line(KeyVal& kv) { sec->lines.push_back(Line{&kv, {}, false}); }
  void prefix(Val* v, std::string_view s) { v->prefix = s; }
  void suffix(Val* v, std::string_view s) { v->suffix = s; }

  // ---- values: scalars keep their text, decoded when read ----

  void new_value(Val*& out) { out = &d.vals.emplace_back(); }
  // With no buffer scan_string() only checks the string and steps over it; the raw text is kept,
  // and decode_string() scans it again when the value is read.
  std::string* string_buffer() { return nullptr; }
  void string(Val* v, std::string_view raw) {
    v->kind = VKind::String;
    v->raw = raw;
  }
  bool scalar(Val* v, std::string_view tok) {
    v->raw = tok;
    return classify_scalar(tok, v->kind);
  }
  void begin_array(Val* v) { v->kind = VKind::Array; }
  void add_item(Val* v, Val* item, std::string_view prefix, std::string_view suffix) {
    item->prefix = prefix;
    item->suffix = suffix;
    v->items.push_back(item);
  }
  void end_array(Val* v, bool trailing_comma, std::string_view tail) {
    v->trailing_comma = trailing_comma;
    v->tail = tail;
  }
  Tab* begin_inline(Val* v, int depth) {
    v->kind = VKind::Inline;
    // The parent is not known yet: add_value() links the table once the pair holding it is
    // defined. An inline table that is an array item gets no such link.
    Tab* t = new_tab(Tab::Kind::Inline, nullptr, depth);
    t->node = v;
    v->table = t;
    return t;
  }
  void inline_entry(Val* v, KeyVal& kv) { v->entries.push_back(&kv); }
  void inline_tail(Val* v, std::string_view tail) { v->tail = tail; }

  // ---- the table model ----

  static Entry* find(const Tab* t, const std::string& key) { return t->find(key); }
  // Root only fills the field for an entry without a table. An inline table's entry has a table
  // but its kind is Value, which is why the rules test the item kind first and refuse to extend
  // it.
  static Slot slot(const Entry* e) { return Slot{e->kind, e->table != nullptr ? e->table->kind : Tab::Kind::Root}; }
  static Tab* table_of(const Entry* e) { return e->table; }
  // `elements` is not empty here, because define_header() adds an element straight after it makes
  // the array.
  static Tab* last_element(const Entry* e) { return e->elements.back(); }
  Tab* add_table(Tab* parent, const std::string& key, Tab::Kind kind, int depth) {
    Tab* t = new_tab(kind, parent, depth);
    Entry* e = new_entry(parent, key, ItemKind::Table);
    e->table = t;
    t->entry = e;
    return t;
  }
  Entry* add_array(Tab* parent, const std::string& key) { return new_entry(parent, key, ItemKind::ArrayOfTables); }
  Tab* add_element(Entry* e, Tab* parent, int depth) {
    Tab* t = new_tab(Tab::Kind::Element, parent, depth);
    e->elements.push_back(t);
    t->entry = e;
    return t;
  }
  static void set_kind(Tab* t, Tab::Kind kind) { t->kind = kind; }
  // `owner` is the table the pair is written in, not the parent: for a.b.c = 1 under [t], both a
  // and b have owner t, while b's parent is a.
  Tab* add_dotted(Tab* parent, const std::string& key, Tab* owner, const KeyVal& kv, int depth) {
    Tab* t = add_table(parent, key, Tab::Kind::Dotted, depth);
    t->home_section = kv.section;
    t->home_inline = kv.inline_owner;
    t->owner = owner;
    return t;
  }
  // Turns an implied table into a dotted one, keeping its parent, depth and entries. After
  // [a.b.c], the line b.x = 1 under [a] does this to a.b, and a later [a.b] is then refused
  // because the table is no longer Implicit.
  static void make_dotted(Tab* t, Tab* owner, const KeyVal& kv) {
    t->kind = Tab::Kind::Dotted;
    t->home_section = kv.section;
    t->owner = owner;
  }
  bool add_value(Tab* t, KeyVal& kv) {
    const std::string& last = kv.parts.back();
    if (t->find(last) != nullptr) return false;
    Entry* e = new_entry(t, last, ItemKind::Value);
    e->kv = &kv;
    // The entry stays a Value but also points to the inline table, and the table gets the parent
    // and entry that begin_inline() could not give it.
    if (kv.value->kind == VKind::Inline) {
      e->table = kv.value->table;
      e->table->parent = t;
      e->table->entry = e;
    }
    return true;
  }
};

}  // namespace

Outcome<std::unique_ptr<Doc>> parse_doc(std::string_view text) {
  auto d = std::make_unique<Doc>();
  // The parser must run over this copy, not over `text`: the views it hands to the nodes point
  // into `src`.
  d->src.assign(text);
  if (d->src.find("\r\n") != std::string::npos) d->nl = "\r\n";
  TreeBuilder b{*d};
  Parser<TreeBuilder> p(b, d->src.data(), d->src.data() + d->src.size());
  if (!p.document()) return parse_error();
  d->renumber();
  return d;
}

// Parses one value and accepts it only if nothing follows, so "1 2" and " 1" both fail. `out` is
// set before the text is checked, so use it only on true; nodes made before a failure stay in
// `doc`. The views given to the nodes point into `text`, not into `doc.src`.
bool parse_value_text(Doc& doc, std::string_view text, int depth, Val*& out) {
  TreeBuilder b{doc};
  Parser<TreeBuilder> p(b, text.data(), text.data() + text.size());
  return p.value(depth, out) && p.at_end();
}

Failure<Refusal> parse_error() { return {Refusal::invalid, "not TOML"}; }

}  // namespace ortavi_platform::toml::detail
