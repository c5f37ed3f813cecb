// The editor over the syntax tree: the operations on tables, placement of
// new text, removal, and the document.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "ortavi_platform/toml.hpp"
#include "ortavi_platform/unicode.hpp"
#include "toml_parse.hpp"
#include "toml_scalar.hpp"
#include "toml_tree.hpp"
#include "toml_write.hpp"

namespace ortavi_platform::toml {

using detail::Doc;
using detail::Entry;
using detail::kBadDecor;
using detail::kExists;
using detail::KeyVal;
using detail::kGone;
using detail::kHasHeader;
using detail::kNotUtf8;
using detail::kTooDeep;
using detail::Line;
using detail::Section;
using detail::Tab;
using detail::Val;
using detail::VKind;
using detail::write_error;

// ---- the editor ------------------------------------------------------------

namespace detail {

namespace {

// Declared ahead because the two converters call each other: a table holds values, and an inline
// table is a value that holds a table.
Value val_value(const Val* v);

// Copies the subtree into a plain Value, with members in the order of t->order. An array of tables
// becomes an ordinary array with one table value per element, so the result no longer tells which
// spelling the document used.
Value tab_value(const Tab* t) {
  std::vector<std::pair<std::string, Value>> members;
  for (const Entry* e : t->order) {
    if (e->kind == ItemKind::Value) {
      members.emplace_back(e->key, val_value(e->kv->value));
    } else if (e->kind == ItemKind::Table) {
      members.emplace_back(e->key, tab_value(e->table));
    } else {
      std::vector<Value> items;
      for (const Tab* el : e->elements) items.push_back(tab_value(el));
      members.emplace_back(e->key, Value::array(std::move(items)));
    }
  }
  return Value::table(std::move(members));
}

// Decodes from the raw source text on every call; nothing is cached in the node, so a replaced
// value shows up at once.
Value val_value(const Val* v) {
  switch (v->kind) {
    case VKind::String:
      return Value::string(decode_string(v->raw));
    case VKind::Integer: {
      std::int64_t i = 0;
      decode_integer(v->raw, i);
      return Value::integer(i);
    }
    case VKind::Float: {
      double d = 0;
      decode_float(v->raw, d);
      return Value::floating(d);
    }
    case VKind::Boolean:
      return Value::boolean(v->raw == "true");
    case VKind::OffsetDateTime:
    case VKind::LocalDateTime:
    case VKind::LocalDate:
    case VKind::LocalTime:
      // The result is dereferenced unchecked, so a node of one of these four kinds must hold text
      // that DateTime::parse accepts.
      return Value::datetime(*DateTime::parse(v->raw));
    case VKind::Array: {
      std::vector<Value> items;
      for (const Val* it : v->items) items.push_back(val_value(it));
      return Value::array(std::move(items));
    }
    case VKind::Inline:
      return tab_value(v->table);
  }
  return Value();
}

// Goes by the node and the flag, not the characters, so a line of spaces counts as blank here
// although is_line_end rejects it.
bool is_blank(const Line& l) { return l.kv == nullptr && !l.comment; }
// True just for a bare line end. remove_sections uses it to recognise the separator line that
// blank_line() makes, so a line with spaces in it is not taken for one.
bool is_line_end(std::string_view raw) { return raw == "\n" || raw == "\r\n"; }

// The editing operations over one document.
struct Editor {
  Doc& d;
  // Removing: the comments and blank lines of removed sections stay.
  bool keep_comments = false;

  // -1 for a removed section lets a search for the highest index pass over it. The positions hold
  // only after d.renumber(), so each change to d.sections is followed by that call.
  int sec_index(const Section* s) const { return s->removed ? -1 : s->pos; }

  // Keys from `owner` down to `t` (t excluded from none: its own key last).
  static std::vector<std::string> rel_path(const Tab* t, const Tab* owner) {
    // Climbs the parents and then reverses. For a table reached as a.b below the owner this gives
    // {"a", "b"}; for the owner itself it gives an empty path.
    std::vector<std::string> out;
    for (const Tab* x = t; x != owner && x != nullptr; x = x->parent) out.push_back(x->entry->key);
    std::reverse(out.begin(), out.end());
    return out;
  }

  static bool starts_with(const KeyVal* kv, const std::vector<std::string>& rel) {
    // The key must be strictly longer than the path: with rel {"a", "b"} the key a.b.c matches,
    // while a.b itself does not, since it names the table and not something in it.
    if (kv->parts.size() <= rel.size()) return false;
    for (std::size_t i = 0; i < rel.size(); ++i) {
      if (kv->parts[i] != rel[i]) return false;
    }
    return true;
  }

  // A line end for a line that is about to stop being the last one.
  void end_line(Section* s, std::size_t idx, bool& fixed) {
    // Looks at the line before idx, or at the header when idx is 0. fixed reports that a line end
    // had to be added, so the caller knows the document ended without one.
    fixed = false;
    if (idx > 0) {
      Line& l = s->lines[idx - 1];
      if (l.kv != nullptr) {
        if (l.kv->nl.empty()) {
          l.kv->nl = d.keep(d.nl);
          fixed = true;
        }
      } else if (l.raw.empty() || l.raw.back() != '\n') {
        // raw is a view, so the lengthened text has to be stored in the document before the line
        // can point at it.
        l.raw = d.keep(std::string(l.raw) + d.nl);
        fixed = true;
      }
    } else if (s->has_header && s->nl.empty()) {
      s->nl = d.keep(d.nl);
      fixed = true;
    }
  }

  bool is_last_section(const Section* s) const { return !d.sections.empty() && d.sections.back() == s; }

  std::string_view blank_line() { return d.keep(d.nl); }

  // Puts a new line holding `kv` into section `s` at `idx`.
  void put_line(Section* s, std::size_t idx, KeyVal* kv) {
    // A key-value sits either in a section or in an inline table. Setting one link and clearing
    // the other is what lets drop_kv pick the right container later.
    kv->section = s;
    kv->inline_owner = nullptr;
    bool fixed = false;
    // Only the document's last line can lack a line end, so the check is limited to appending
    // there.
    if (idx == s->lines.size() && is_last_section(s)) end_line(s, idx, fixed);
    // The new last line takes over the missing line end: adding b to a file that is just "a = 1"
    // gives "a = 1", a line end, then "b = 2" with nothing after it.
    kv->nl = fixed ? std::string_view() : d.keep(d.nl);
    s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(idx), Line{kv, {}, false});
  }

  // Where a new plain entry of the section's own table goes, and the line
  // whose indentation it copies.
  std::size_t body_point(Section* s, const KeyVal*& ref) {
    // Searches backwards for the last key-value, so a new key lands right behind it and ahead of
    // any comments and blank lines that close the section.
    ref = nullptr;
    for (std::size_t i = s->lines.size(); i-- > 0;) {
      if (s->lines[i].kv != nullptr) {
        ref = s->lines[i].kv;
        return i + 1;
      }
    }
    // With a header but no keys yet, the new key goes directly under the header, ahead of comments
    // already there.
    if (s->has_header) return 0;
    if (d.sections.size() == 1) return s->lines.size();
    // Root keys go before the first header and the comments attached to it;
    // no blank line is made up behind them, so that removing them again
    // gives back exactly the text that was there.
    std::size_t j = s->lines.size();
    while (j > 0 && s->lines[j - 1].comment) --j;
    while (j > 0 && is_blank(s->lines[j - 1])) --j;
    // Comments are stepped over first and blank lines second. For a root section of one blank line
    // and one comment above the first header, j goes 2, 1, 0 and the key becomes the first line.
    return j;
  }

  KeyVal* new_kv(std::string_view lead, const std::vector<std::string_view>& raws, Val* v) {
    // The node lives in d.kvs and its address is kept by lines and entries, so that store must not
    // move its elements. The caller still has to put the node into a section or an inline table.
    d.kvs.emplace_back();
    KeyVal* kv = &d.kvs.back();
    kv->lead = lead;
    std::string key;
    for (std::size_t i = 0; i < raws.size(); ++i) {
      if (i > 0) key += '.';
      key += raws[i];
    }
    kv->key_raw = d.keep(std::move(key));
    kv->part_raw = raws;
    kv->eq = " =";
    // A prefix already set is kept; otherwise one space follows the " =" above, giving "key =
    // value".
    if (v->prefix.empty()) v->prefix = " ";
    kv->value = v;
    return kv;
  }

  // ---- sections ----

  void subtree_sections(const Tab* t, std::vector<Section*>& out) const {
    // The root's section is left out, so no caller can mark it removed or put a header in front of
    // it. Inline tables are not entered, as they are entries of kind Value and have no section.
    if (t->section != nullptr && t->kind != Tab::Kind::Root) out.push_back(t->section);
    for (const Entry* e : t->order) {
      if (e->kind == ItemKind::Table) {
        subtree_sections(e->table, out);
      } else if (e->kind == ItemKind::ArrayOfTables) {
        for (const Tab* el : e->elements) subtree_sections(el, out);
      }
    }
  }

  std::string header_path(const Tab* t) const {
    // The chain is gathered from the table upwards and read backwards, stopping before the root,
    // which has no key. key_text spells each part, so a key that needs quotes gets them.
    std::vector<const Tab*> chain;
    for (const Tab* x = t; x->parent != nullptr; x = x->parent) chain.push_back(x);
    std::string out;
    for (std::size_t i = chain.size(); i-- > 0;) {
      out += key_text(chain[i]->entry->key);
      if (i > 0) out += '.';
    }
    return out;
  }

  // Where the tail of a section's lines begins: the blank lines at its end
  // and the comment paragraph that leads into the next header: one set off
  // by a blank line (a banner), or one standing right above that header.
  // Other comments belong to the section.
  std::size_t tail_start(const Section* s) const {
    const auto& ls = s->lines;
    // Uses s->pos against the current list, so positions must be up to date when this is called.
    const bool has_next = s->pos + 1 < static_cast<int>(d.sections.size());
    std::size_t b = ls.size();
    while (b > 0 && is_blank(ls[b - 1])) --b;
    // b is the end of the last line that is not blank and c the start of the comment run before
    // it. For key, blank, comment, blank: b is 3, c is 2, the line before c is blank, so c drops
    // to 1 and the tail is the last three lines.
    std::size_t c = b;
    while (c > 0 && ls[c - 1].comment) --c;
    if (c == b) return b;
    bool leads = (c > 0 && is_blank(ls[c - 1])) || (b == ls.size() && has_next);
    // A comment directly below a key and followed by a blank line stays with the section; just the
    // blank lines after it form the tail.
    if (!leads) return b;
    while (c > 0 && is_blank(ls[c - 1])) --c;
    return c;
  }

  // Whether the last line of the document has no line end.
  bool ends_open() const {
    // Needs at least one section, since back() has no meaning on an empty list. With no lines in
    // that section, the header's own line end decides.
    const Section* s = d.sections.back();
    if (!s->lines.empty()) {
      const Line& l = s->lines.back();
      if (l.kv != nullptr) return l.kv->nl.empty();
      return l.raw.empty() || l.raw.back() != '\n';
    }
    return s->has_header && s->nl.empty();
  }

  // Takes the line end off the document's last line.
  void open_end() {
    Section* s = d.sections.back();
    if (!s->lines.empty()) {
      Line& l = s->lines.back();
      if (l.kv != nullptr) {
        l.kv->nl = {};
      } else if (!l.raw.empty() && l.raw.back() == '\n') {
        // Both "\n" and "\r\n" are taken off whole, so no stray carriage return is left at the
        // end.
        std::string_view r = l.raw.substr(0, l.raw.size() - 1);
        if (!r.empty() && r.back() == '\r') r.remove_suffix(1);
        l.raw = r;
      }
    } else if (s->has_header) {
      s->nl = {};
    }
  }

  // Inserts section `s` after the section at `k`, behind its last own line
  // and one blank line; the tail of that section (blank lines, the comments
  // that lead into what follows) moves behind `s`. Removal undoes exactly
  // this (remove_sections).
  void insert_section_after(std::size_t k, Section* s, bool blank_after = false) {
    Section* x = d.sections[k];
    const bool has_next = k + 1 < d.sections.size();
    // Read before anything moves, because the steps below change which line is the last.
    const bool was_open = !has_next && ends_open();
    std::size_t j = tail_start(x);
    // The tail is copied first, since resize drops those lines from the section.
    std::vector<Line> tail(x->lines.begin() + static_cast<std::ptrdiff_t>(j), x->lines.end());
    x->lines.resize(j);
    // An empty root section gets no separator, so a header added to an empty document starts on
    // the first line.
    if (x->has_header || !x->lines.empty()) {
      bool fixed = false;
      // The line end has to be completed before the blank line is added; otherwise the separator
      // would merely end the open line and no blank line would show.
      end_line(x, x->lines.size(), fixed);
      x->lines.push_back(Line{nullptr, blank_line(), false});
    }
    for (Line& l : tail) {
      // Lines that change section take their key-values' back link with them, as drop_line looks a
      // node up through kv->section.
      if (l.kv) l.kv->section = s;
      s->lines.push_back(l);
    }
    if (blank_after && tail.empty() && has_next) s->lines.push_back(Line{nullptr, blank_line(), false});
    d.sections.insert(d.sections.begin() + static_cast<std::ptrdiff_t>(k + 1), s);
    d.renumber();
    // Restores a missing final line end by opening the new last line. When there was a tail, its
    // last line is still the document's last and is already open.
    if (was_open && tail.empty()) open_end();
  }

  // Text of the user's that an emptied table holds: a header spelt other
  // than the editor writes it, or lines of its own section before the tail.
  bool own_text(const Tab* t) const {
    if (t->kind != Tab::Kind::Header || t->section == nullptr) return false;
    const Section* s = t->section;
    const std::string path = header_path(t);
    const std::string_view h = s->header;
    // The length is compared first, so front(), back() and substr() are reached only with room for
    // both brackets. For path a, "[a]" has length 3 and matches, while "[ a ]" has length 5 and
    // counts as the user's own text.
    if (h.size() != path.size() + 2 || h.front() != '[' || h.back() != ']' || h.substr(1, path.size()) != path) {
      return true;
    }
    return tail_start(s) > 0;
  }

  // Gives an implied table its own header; `after` names the section it
  // follows when the caller knows a better place.
  void materialize(Tab* t, int after = -1) {
    // d.sections and t->section both keep this address, so the store must not move its elements.
    Section* s = &d.sections_store.emplace_back();
    s->has_header = true;
    std::string header(1, '[');
    header += header_path(t);
    header += ']';
    s->header = d.keep(std::move(header));
    s->nl = d.keep(d.nl);
    s->table = t;
    std::vector<Section*> own;
    // Collected while t->section is still unset, so own holds sub-table sections and not the new
    // one.
    subtree_sections(t, own);
    std::size_t k;
    if (after >= 0) {
      k = static_cast<std::size_t>(after);
    } else if (!own.empty()) {
      int first = std::numeric_limits<int>::max();
      for (Section* o : own) first = std::min(first, sec_index(o));
      // The header goes right before the first sub-table. With the root at 0, [x] at 1 and [a.b]
      // at 2, giving a its header yields k = 1, and [a] is inserted between [x] and [a.b].
      k = static_cast<std::size_t>(first - 1);
    } else {
      k = last_section_of(t->parent);
    }
    // Set only after the place is found: last_section_of walks the parent's subtree and would
    // otherwise count the new section, which has no position in d.sections yet.
    t->kind = Tab::Kind::Header;
    t->section = s;
    // In front of its own sub-tables a blank line keeps them apart.
    insert_section_after(k, s, after >= 0 || !own.empty());
  }

  // The index of the last section that holds text of `t`'s subtree, looking
  // up the parents when it has none.
  std::size_t last_section_of(const Tab* t) const {
    for (; t != nullptr; t = t->parent) {
      // Reaching the root means nothing closer has text, so the new section goes to the end of the
      // document.
      if (t->kind == Tab::Kind::Root) return d.sections.size() - 1;
      std::vector<Section*> own;
      subtree_sections(t, own);
      // A dotted table has no section of its own; its lines stand in home_section, which therefore
      // counts as a place where its text is.
      if (t->home_section != nullptr) own.push_back(t->home_section);
      int last = -1;
      for (Section* o : own) last = std::max(last, sec_index(o));
      if (last >= 0) return static_cast<std::size_t>(last);
    }
    return d.sections.size() - 1;
  }

  // ---- inline containers ----

  void put_inline(Val* node, std::size_t idx, KeyVal* kv) {
    // The mirror of put_line: the inline owner is set, the section cleared, and no line end is
    // kept because the entry stands inside another line.
    kv->inline_owner = node;
    kv->section = nullptr;
    kv->nl = {};
    auto& es = node->entries;
    // The first entry brings the space on both sides, giving "{ k = v }", and the text held
    // between the empty braces is dropped.
    if (es.empty()) {
      kv->lead = " ";
      kv->value->suffix = " ";
      node->tail = {};
    } else if (idx == es.size()) {
      // The space before "}" moves to the new last entry.
      KeyVal* last = es.back();
      kv->lead = " ";
      kv->value->suffix = last->value->suffix;
      last->value->suffix = {};
    } else {
      kv->lead = " ";
      kv->value->suffix = {};
      if (idx == 0) {
        // The new first entry takes over the spacing after "{", and the old first one gets a
        // single space since it now follows a comma. An entry written tight against the brace thus
        // hands that tightness on.
        kv->lead = es[0]->lead;
        es[0]->lead = " ";
      }
    }
    es.insert(es.begin() + static_cast<std::ptrdiff_t>(idx), kv);
  }

  void drop_inline(KeyVal* kv) {
    Val* node = kv->inline_owner;
    auto& es = node->entries;
    auto it = std::find(es.begin(), es.end(), kv);
    if (it == es.end()) return;
    // Undoes the spacing moves of put_inline: whatever stood next to a brace passes to the
    // neighbour that now touches it. Removing b from "{ a = 1, b = 2 }" gives a the space before
    // "}".
    std::size_t i = static_cast<std::size_t>(it - es.begin());
    if (es.size() == 1) {
      node->tail = {};
    } else if (i == 0) {
      es[1]->lead = kv->lead;
    } else if (i + 1 == es.size()) {
      es[i - 1]->value->suffix = kv->value->suffix;
    }
    es.erase(it);
  }

  // Takes out just the line that holds the node; comment lines around it stay. A node that is not
  // found changes nothing.
  void drop_line(KeyVal* kv) {
    Section* s = kv->section;
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
      if (it->kv == kv) {
        s->lines.erase(it);
        return;
      }
    }
  }

  void drop_kv(KeyVal* kv) {
    if (kv->inline_owner != nullptr) {
      drop_inline(kv);
    } else if (kv->section != nullptr) {
      drop_line(kv);
    }
  }

  // ---- removal ----

  // Drops many key-values in one pass per container, so that removing a
  // table with many dotted lines stays linear.
  void drop_kvs(const std::vector<KeyVal*>& kvs) {
    // For up to three nodes the direct searches are used and no sets are built.
    if (kvs.size() < 4) {
      for (KeyVal* kv : kvs) drop_kv(kv);
      return;
    }
    std::unordered_set<const KeyVal*> gone(kvs.begin(), kvs.end());
    std::unordered_set<Section*> secs;
    std::unordered_set<Val*> inlines;
    for (KeyVal* kv : kvs) {
      if (kv->inline_owner != nullptr) {
        inlines.insert(kv->inline_owner);
      } else if (kv->section != nullptr) {
        secs.insert(kv->section);
      }
    }
    for (Section* s : secs) {
      auto& ls = s->lines;
      ls.erase(std::remove_if(ls.begin(), ls.end(), [&](const Line& l) { return l.kv != nullptr && gone.count(l.kv); }),
               ls.end());
    }
    for (Val* node : inlines) {
      auto& es = node->entries;
      if (es.empty()) continue;
      // The outer spacing is saved before the erase, because several entries may go at either end
      // and the surviving first and last entries must still fit the braces.
      std::string_view first_lead = es.front()->lead;
      std::string_view last_suffix = es.back()->value->suffix;
      bool first_gone = gone.count(es.front()) != 0;
      bool last_gone = gone.count(es.back()) != 0;
      es.erase(std::remove_if(es.begin(), es.end(), [&](KeyVal* kv) { return gone.count(kv) != 0; }), es.end());
      if (es.empty()) {
        node->tail = {};
        continue;
      }
      if (first_gone) es.front()->lead = first_lead;
      if (last_gone) es.back()->value->suffix = last_suffix;
    }
  }

  // Marks the whole subtree, inline tables included, so that Table handles still pointing into it
  // answer as gone and do not edit text that is no longer in the document.
  static void detach(Tab* t) {
    t->detached = true;
    for (Entry* e : t->order) {
      if (e->table != nullptr) detach(e->table);
      for (Tab* el : e->elements) detach(el);
    }
  }

  // Unlike subtree_sections this also gathers the key-values. It does not look inside inline
  // tables, because their text goes with the key-value that holds them.
  void collect(const Tab* t, std::vector<Section*>& secs, std::vector<KeyVal*>& kvs) const {
    if (t->section != nullptr && t->kind != Tab::Kind::Root) secs.push_back(t->section);
    for (const Entry* e : t->order) {
      if (e->kind == ItemKind::Value) {
        kvs.push_back(e->kv);
      } else if (e->kind == ItemKind::Table) {
        collect(e->table, secs, kvs);
      } else {
        for (const Tab* el : e->elements) collect(el, secs, kvs);
      }
    }
  }

  // Removes the sections marked removed. The tail of each (see tail_start)
  // goes back to the section before it, which gives up the one blank line
  // that separated them: the reverse of insert_section_after. With
  // keep_comments a section that holds comments before its tail gives all
  // its comment and blank lines instead, and the blank line stays.
  void remove_sections(bool any) {
    if (!any) return;
    const bool was_open = ends_open();
    bool last_removed = d.sections.back()->removed;
    std::vector<Section*> kept;
    kept.reserve(d.sections.size());
    for (Section* s : d.sections) {
      if (!s->removed) {
        kept.push_back(s);
        continue;
      }
      // Needs a kept section in front, so the first section must not be marked removed; collect
      // ensures that by leaving out the root's. When neighbours are removed together, prev is the
      // nearest one that stays.
      Section* prev = kept.back();
      // d.sections and the positions are left alone until the loop is done, so tail_start still
      // judges each section by its old neighbours.
      std::size_t from = tail_start(s);
      if (keep_comments && std::any_of(s->lines.begin(), s->lines.begin() + static_cast<std::ptrdiff_t>(from),
                                       [](const Line& l) { return l.comment; })) {
        from = 0;
      } else if (!prev->lines.empty() && is_line_end(prev->lines.back().raw)) {
        prev->lines.pop_back();
      }
      for (std::size_t m = from; m < s->lines.size(); ++m) {
        Line l = s->lines[m];
        if (l.kv) continue;  // before the tail: the removed table's own
        prev->lines.push_back(l);
      }
    }
    d.sections = std::move(kept);
    d.renumber();
    // If the removed section held the unfinished last line, the line that is now last gives up its
    // line end in its place.
    if (last_removed && was_open && !ends_open()) open_end();
  }

  // Removes all text of a table's subtree.
  void remove_text(Tab* t) {
    std::vector<Section*> secs;
    std::vector<KeyVal*> kvs;
    collect(t, secs, kvs);
    // Marking comes before the filter below, which relies on it.
    for (Section* s : secs) s->removed = true;
    std::vector<KeyVal*> drop;
    for (KeyVal* kv : kvs) {
      // Key-values in a removed section vanish with it. What is left to drop one by one are dotted
      // lines in sections that stay and entries of inline tables.
      if (kv->section == nullptr || !kv->section->removed) drop.push_back(kv);
    }
    drop_kvs(drop);
    remove_sections(!secs.empty());
  }

  void remove_entry(Tab* t, Entry* e) {
    // A file without a final line end stays without one.
    const bool was_open = ends_open();
    remove_entry_text(t, e);
    if (was_open && !ends_open()) open_end();
  }

  void remove_entry_text(Tab* t, Entry* e) {
    // Text is removed first, while the tables are still linked; they are then marked detached, and
    // the entry leaves its parent last.
    if (e->kind == ItemKind::Value) {
      drop_kv(e->kv);
      if (e->table != nullptr) detach(e->table);
    } else if (e->kind == ItemKind::Table) {
      remove_text(e->table);
      detach(e->table);
    } else {
      for (Tab* el : e->elements) {
        remove_text(el);
        detach(el);
      }
    }
    t->erase(e);
  }

  // ---- insertion ----

  Done make_val(const Value& v, int depth, Val*& out) {
    // The value is checked, written as text and parsed again, so a value set by a caller gets the
    // same kind of nodes as one read from a file. The text is kept in the document because the
    // nodes refer to it.
    if (auto err = check_value(v, depth)) return write_error(*err);
    std::string_view text = d.keep(value_text(v));
    if (!parse_value_text(d, text, depth, out)) return write_error(kTooDeep);
    return {};
  }

  // Links a value entry `key` of `t` to its key-value node.
  Entry* link(Tab* t, const std::string& key, KeyVal* kv) {
    d.entries.emplace_back();
    Entry* e = &d.entries.back();
    e->key = key;
    e->kind = ItemKind::Value;
    e->kv = kv;
    // An inline table is reachable both as a value and as a table. Its parent and entry are set
    // here so that paths can be climbed from inside it.
    if (kv->value->kind == VKind::Inline) {
      e->table = kv->value->table;
      e->table->parent = t;
      e->table->entry = e;
    }
    t->add(e);
    return e;
  }

  // Places a new key-value for `key` of table `t` holding `v`.
  KeyVal* place(Tab* t, const std::string& key, Val* v) {
    // Chooses the place by the kind of table. The entry is not linked yet at this point; set()
    // does that with the node returned here.
    std::string_view kraw = d.keep(key_text(key));
    if (t->kind == Tab::Kind::Inline) {
      KeyVal* kv = new_kv(" ", {kraw}, v);
      put_inline(t->node, t->node->entries.size(), kv);
      return kv;
    }
    if (t->kind == Tab::Kind::Dotted) return place_dotted(t, kraw, v);
    // An implied table has no section to write into. materialize gives it one and sets t->section,
    // so the code below can treat it like a table that had a header.
    if (t->kind == Tab::Kind::Implicit) materialize(t);
    Section* s = t->section;
    const KeyVal* ref = nullptr;
    std::size_t idx = body_point(s, ref);
    KeyVal* kv = new_kv(ref ? ref->lead : std::string_view(), {kraw}, v);
    put_line(s, idx, kv);
    return kv;
  }

  // A dotted line: after the last line of the nearest dotted table (itself
  // or a parent) that has one, with that line's spelling of the shared keys.
  KeyVal* place_dotted(Tab* t, std::string_view kraw, Val* v) {
    Tab* owner = t->owner;
    std::vector<std::string> rel_t = rel_path(t, owner);
    // Climbs from t to its owner until some line is found to stand behind. The owner must be an
    // ancestor of t, as reaching it is what ends the loop: at that point the line is placed
    // without a model.
    for (Tab* x = t;; x = x->parent) {
      std::vector<std::string> rel = rel_path(x, owner);
      const KeyVal* ref = nullptr;
      std::size_t idx = 0;
      if (x != owner) {
        if (t->home_inline != nullptr) {
          auto& es = t->home_inline->entries;
          for (std::size_t i = es.size(); i-- > 0;) {
            if (starts_with(es[i], rel)) {
              ref = es[i];
              idx = i + 1;
              break;
            }
          }
        } else {
          auto& ls = t->home_section->lines;
          for (std::size_t i = ls.size(); i-- > 0;) {
            if (ls[i].kv != nullptr && starts_with(ls[i].kv, rel)) {
              ref = ls[i].kv;
              idx = i + 1;
              break;
            }
          }
        }
        if (ref == nullptr) continue;
      }
      std::vector<std::string_view> raws;
      for (std::size_t i = 0; i < rel_t.size(); ++i) {
        // Parts shared with the model line keep its spelling, the rest are written afresh. With
        // the line "a".b.x in place, adding y to a new table a.c finds no line for a.c, takes the
        // one for a, and writes "a".c.y.
        raws.push_back(i < rel.size() && ref ? ref->part_raw[i] : d.keep(key_text(rel_t[i])));
      }
      raws.push_back(kraw);
      if (t->home_inline != nullptr) {
        KeyVal* kv = new_kv(" ", raws, v);
        put_inline(t->home_inline, x == owner ? t->home_inline->entries.size() : idx, kv);
        return kv;
      }
      // No dotted line could serve as a model, so the key goes where a plain key of that section
      // would, with the same indentation.
      if (x == owner) {
        const KeyVal* r2 = nullptr;
        idx = body_point(t->home_section, r2);
        ref = r2;
      }
      KeyVal* kv = new_kv(ref ? ref->lead : std::string_view(), raws, v);
      put_line(t->home_section, idx, kv);
      return kv;
    }
  }
};

}  // namespace

}  // namespace detail

// ---- Table -----------------------------------------------------------------

namespace {

// Treats a detached table as having no entries, so lookups through an old handle find nothing.
Entry* find_entry(const Tab* t, std::string_view key) {
  if (t == nullptr || t->detached) return nullptr;
  return t->find(key);
}

}  // namespace

bool Table::is_inline() const { return t_->kind == Tab::Kind::Inline; }
bool Table::is_dotted() const { return t_->kind == Tab::Kind::Dotted; }
bool Table::is_implicit() const { return t_->kind == Tab::Kind::Implicit; }
bool Table::is_array_element() const { return t_->kind == Tab::Kind::Element; }
bool Table::empty() const { return t_->order.empty(); }
// Checks for detachment as well, so a handle to a removed table does not claim a header.
bool Table::has_header() const { return !t_->detached && t_->kind == Tab::Kind::Header; }
bool Table::has_own_text() const {
  detail::Editor ed{*doc_};
  return !t_->detached && ed.own_text(t_);
}

std::vector<std::string> Table::keys() const {
  std::vector<std::string> out;
  if (t_->detached) return out;
  for (const Entry* e : t_->order) out.push_back(e->key);
  return out;
}

std::optional<ItemKind> Table::kind(std::string_view key) const {
  const Entry* e = find_entry(t_, key);
  if (e == nullptr) return std::nullopt;
  return e->kind;
}

std::optional<Value> Table::value(std::string_view key) const {
  const Entry* e = find_entry(t_, key);
  if (e == nullptr || e->kind != ItemKind::Value) return std::nullopt;
  return detail::val_value(e->kv->value);
}

// Works for inline tables too, since link and set point e->table at the table inside the value.
std::optional<Table> Table::table(std::string_view key) const {
  const Entry* e = find_entry(t_, key);
  if (e == nullptr || e->table == nullptr) return std::nullopt;
  return Table(doc_, e->table);
}

std::vector<Table> Table::array_of_tables(std::string_view key) const {
  std::vector<Table> out;
  const Entry* e = find_entry(t_, key);
  if (e == nullptr) return out;
  for (Tab* el : e->elements) out.push_back(Table(doc_, el));
  return out;
}

Done Table::set(std::string_view key, const Value& value) {
  if (t_->detached) return write_error(kGone);
  if (!unicode::is_valid_utf8(key)) return write_error(kNotUtf8);
  detail::Editor ed{*doc_};
  std::string k(key);
  Entry* e = t_->find(k);
  Val* v = nullptr;
  // The new value is complete before the tree is touched, so a value that is refused leaves the
  // existing entry and its text as they were.
  ORTAVI_TRY(ed.make_val(value, t_->depth + 1, v));
  if (e != nullptr && e->kind == ItemKind::Value) {
    KeyVal* kv = e->kv;
    // The spacing around the old value moves to the new one, and with it a comment after the
    // value, which is part of the suffix.
    v->prefix = kv->value->prefix;
    v->suffix = kv->value->suffix;
    if (e->table != nullptr) ed.detach(e->table);
    kv->value = v;
    // Cleared first, so that replacing an inline table with a plain value does not leave the entry
    // pointing at the detached table.
    e->table = nullptr;
    if (v->kind == VKind::Inline) {
      e->table = v->table;
      e->table->parent = t_;
      e->table->entry = e;
    }
    return {};
  }
  if (e != nullptr && e->kind == ItemKind::Table && e->table->kind == Tab::Kind::Dotted) {
    // The value takes the place of the dotted table's first line.
    Tab* x = e->table;
    // With the lines a.b = 1 and a.c = 2, setting a to 5 has rel {"a"}, finds the first line at
    // idx, drops both and puts a = 5 there, with the user's spelling of the key.
    std::vector<std::string> rel = ed.rel_path(x, x->owner);
    std::vector<std::string_view> raws;
    std::size_t idx = 0;
    bool found = false;
    if (x->home_inline != nullptr) {
      auto& es = x->home_inline->entries;
      for (std::size_t i = 0; i < es.size() && !found; ++i) {
        if (ed.starts_with(es[i], rel)) {
          idx = i;
          found = true;
          raws.assign(es[i]->part_raw.begin(), es[i]->part_raw.begin() + rel.size());
        }
      }
    } else {
      auto& ls = x->home_section->lines;
      for (std::size_t i = 0; i < ls.size() && !found; ++i) {
        if (ls[i].kv != nullptr && ed.starts_with(ls[i].kv, rel)) {
          idx = i;
          found = true;
          raws.assign(ls[i].kv->part_raw.begin(), ls[i].kv->part_raw.begin() + rel.size());
        }
      }
    }
    if (found) {
      // Copied now, because remove_entry erases the line that idx refers to.
      std::string_view lead = x->home_inline ? std::string_view(" ") : x->home_section->lines[idx].kv->lead;
      Tab* parent = t_;
      ed.remove_entry(parent, e);
      KeyVal* kv = ed.new_kv(lead, raws, v);
      if (x->home_inline != nullptr) {
        ed.put_inline(x->home_inline, std::min(idx, x->home_inline->entries.size()), kv);
      } else {
        // Removal can leave fewer lines than idx, for instance when a separator goes along with a
        // sub-table's section, so the position is capped at the end.
        ed.put_line(x->home_section, std::min(idx, x->home_section->lines.size()), kv);
      }
      ed.link(parent, k, kv);
      return {};
    }
  }
  if (e != nullptr) {
    // A table replaced by a value under an implied parent: the parent's new
    // header goes where the table was.
    std::vector<Section*> own;
    if (e->table != nullptr) ed.subtree_sections(e->table, own);
    for (Tab* el : e->elements) ed.subtree_sections(el, own);
    int first = std::numeric_limits<int>::max();
    // The positions have to be read before the removal, as a removed section reports -1.
    for (Section* o : own) first = std::min(first, ed.sec_index(o));
    ed.remove_entry(t_, e);
    if (t_->kind == Tab::Kind::Implicit && first != std::numeric_limits<int>::max()) {
      // If the first removed section was at 2, the parent's header goes in after section 1. The
      // table then has a section of its own, and place() below writes the key into it.
      ed.materialize(t_, first - 1);
    }
  }
  ed.link(t_, k, ed.place(t_, k, v));
  return {};
}

// Returns false for a missing key and for a detached table. Handles to tables below the removed
// key are detached by this.
bool Table::remove(std::string_view key, Comments comments) {
  Entry* e = find_entry(t_, key);
  if (e == nullptr) return false;
  detail::Editor ed{*doc_, comments == Comments::keep};
  ed.remove_entry(t_, e);
  return true;
}

Outcome<Table> Table::insert_table(std::string_view key) {
  if (t_->detached) return write_error(kGone);
  if (!unicode::is_valid_utf8(key)) return write_error(kNotUtf8);
  if (t_->find(key) != nullptr) return write_error(kExists);
  if (t_->depth + 1 > kMaxDepth) return write_error(kTooDeep);
  // A dotted table inside braces counts as inline too, because a header cannot stand there.
  bool in_inline = t_->kind == Tab::Kind::Inline || (t_->kind == Tab::Kind::Dotted && t_->home_inline != nullptr);
  if (in_inline) {
    // Inside braces a table must have text at once, so it is set as an empty inline value and its
    // handle is fetched from the new entry.
    ORTAVI_TRY(set(key, Value::table()));
    return Table(doc_, t_->find(key)->table);
  }
  doc_->tabs.emplace_back();
  Tab* t = &doc_->tabs.back();
  t->parent = t_;
  t->depth = t_->depth + 1;
  // A table under a dotted one stays dotted and shares its section and owner, so its keys are
  // written as longer dotted lines there.
  if (t_->kind == Tab::Kind::Dotted) {
    t->kind = Tab::Kind::Dotted;
    t->home_section = t_->home_section;
    t->owner = t_->owner;
  } else {
    // No text is written yet: the table stays implied until place() gives it a header for its
    // first key, or set_implicit(false) asks for one.
    t->kind = Tab::Kind::Implicit;
  }
  doc_->entries.emplace_back();
  Entry* e = &doc_->entries.back();
  e->key = std::string(key);
  e->kind = ItemKind::Table;
  e->table = t;
  t->entry = e;
  t_->add(e);
  return Table(doc_, t);
}

Done Table::set_implicit(bool implicit) {
  if (t_->detached) return write_error(kGone);
  // Asking for the state the table is already in succeeds without a change. Past this point an
  // implied table gains its header, and any other request is refused.
  if (implicit == (t_->kind == Tab::Kind::Implicit)) return {};
  if (!implicit && t_->kind == Tab::Kind::Implicit) {
    detail::Editor ed{*doc_};
    ed.materialize(t_);
    return {};
  }
  return write_error(kHasHeader);
}

std::optional<Decor> Table::decor(std::string_view key) const {
  const Entry* e = find_entry(t_, key);
  if (e == nullptr || e->kind != ItemKind::Value) return std::nullopt;
  return Decor{std::string(e->kv->value->prefix), std::string(e->kv->value->suffix)};
}

Done Table::set_decor(std::string_view key, const Decor& decor) {
  Entry* e = find_entry(t_, key);
  if (e == nullptr || e->kind != ItemKind::Value) return write_error(kGone);
  auto blanks = [](std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; };
  bool ok = blanks(decor.prefix);
  std::string_view suf = decor.suffix;
  std::size_t c = suf.find('#');
  // In an inline table a comment would swallow the rest of the line, closing brace included, so
  // the suffix may hold just spaces and tabs. On a line of its own, "  # note" is accepted.
  if (e->kv->inline_owner != nullptr || c == std::string_view::npos) {
    ok = ok && blanks(suf);
  } else {
    ok = ok && blanks(suf.substr(0, c)) && unicode::is_valid_utf8(suf);
    for (char ch : suf.substr(c)) {
      unsigned char u = static_cast<unsigned char>(ch);
      // Refuses control characters other than tab. That covers line ends, so a comment cannot
      // spill onto a following line.
      if ((u < 0x20 && u != '\t') || u == 0x7f) ok = false;
    }
  }
  if (!ok) return write_error(kBadDecor);
  e->kv->value->prefix = doc_->keep(decor.prefix);
  e->kv->value->suffix = doc_->keep(decor.suffix);
  return {};
}

json::Value Table::to_json() const {
  if (t_->detached) return json::Value::object();
  return detail::tab_json(t_);
}

// ---- Document --------------------------------------------------------------

Document::Document(std::unique_ptr<detail::Doc> d) : doc_(std::move(d)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Outcome<Document> Document::parse(std::string_view text) {
  auto d = detail::parse_doc(text);
  if (!d.ok()) return std::move(d).error();
  return Document(std::move(d).value());
}

// The handle holds a plain pointer to the document's data, so it must not be used after the
// document is gone.
Table Document::root() { return Table(doc_.get(), doc_->root); }

std::string Document::print() const {
  std::string out;
  // Room for the source plus some added text; the string still grows if the edits need more.
  out.reserve(doc_->src.size() + 256);
  doc_->print(out);
  return out;
}

json::Value Document::to_json() const { return detail::tab_json(doc_->root); }

}  // namespace ortavi_platform::toml
