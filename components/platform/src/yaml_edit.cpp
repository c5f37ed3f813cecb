// The editable tree: accessors and text-splicing edits.
//
// Every edit splices the text, parses the result again and checks it before
// taking it: the edited node reads back as the value written, and every
// node outside it reads exactly as before (kind, text, anchor, tag and
// parent). Anything else rolls the edit back. Node handles survive edits
// through a log of which pre-order ranges each edit replaced.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ortavi_platform/unicode.hpp"
#include "yaml_impl.hpp"

namespace ortavi_platform::yaml {
namespace detail {

// Turns each change of a YAML tree into one replaced byte range of its text plus one record of the
// nodes it touched. Public Tree methods first resolve a handle to a current pre-order index;
// replace_at(), insert() or remove_entry() then pick the byte range with Layout and Text, and
// commit() installs text, nodes and record together. In pre-order a node's first child follows it
// directly and `end_index` is one past its subtree, so following `end_index` steps over a whole
// subtree. Record g of the log leads from generation g to g + 1, which lets older handles be
// carried forward.
struct EditLog {
  std::uint32_t at = 0;       // first pre-order index replaced
  std::uint32_t removed = 0;  // old nodes from `at`
  std::uint32_t added = 0;    // new nodes from `at`
  bool keep = false;          // the node at `at` stays (it was replaced)
};

// Offsets in `p` point into `text`, so the two may only change together. `generation` equals
// `log.size()`; resolve() indexes the log by generation and depends on that.
struct TreeData {
  std::string text;
  Parsed p;
  std::uint32_t generation = 0;
  std::vector<EditLog> log;
};

namespace {

AppError refused() {
  return AppError::make("YAML_EDIT_REFUSED", "无法安全修改此 YAML 节点", false);
}
// Carries the same code as refused(), so a caller that tests only the code cannot tell them apart;
// the message alone names anchors as the cause.
AppError anchored() {
  return AppError::make("YAML_EDIT_REFUSED", "YAML 节点含锚点或别名，无法安全修改", false);
}

// ---- new text from a JSON value ------------------------------------------------

void hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out += digits[(v >> s) & 0xF];
}

// Double-quoted, escaping what YAML does not allow raw in a quoted scalar or
// would read as a line break. False for text that is not UTF-8.
bool quote(std::string_view s, std::string& out) {
  // Appends to `out` as it goes, so a false return leaves a half-written scalar there and the
  // caller has to drop the whole string.
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto d = unicode::decode_at(s, i);
    if (!d) return false;
    const char32_t cp = d->ch;
    const std::size_t len = d->length;
    // ASCII was handled above, so the first test covers 0x80 to 0x9F, among them the next-line
    // character 0x85. 0x2028 and 0x2029 are line and paragraph separators and 0xFEFF is the byte
    // order mark. Each value caught here fits the four digits hex4() writes.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      hex4(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return true;
}

// Writes the value in flow form on a single line, since quote() escapes line breaks inside
// strings. That is why the same text can go into block and flow collections alike. After a false
// return `out` holds partial text.
bool emit(const json::Value& v, std::string& out) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "null"; return true;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: out += v.dump(); return true;
    case json::Value::value_t::number_float:
      // The JSON library dumps NaN and infinity as null, which would write a different value from
      // the one asked for.
      if (!std::isfinite(v.get<double>())) return false;
      out += v.dump();
      return true;
    case json::Value::value_t::string: return quote(v.get_ref<const std::string&>(), out);
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!emit(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!quote(it.key(), out)) return false;
        // No space is needed after this colon because the key is quoted. After a plain key, `a:1`
        // would read as a single scalar.
        out += ':';
        if (!emit(it.value(), out)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

// Has to agree with the nodes the parser makes from emit()'s text, because commit() compares
// totals. Keys are nodes too: {"a": [1, 2]} gives 1 for the mapping, 1 for the key and 3 for the
// sequence, 5 in all.
std::uint32_t node_count(const json::Value& v) {
  std::uint32_t n = 1;
  if (v.is_array()) {
    for (const auto& e : v) n += node_count(e);
  } else if (v.is_object()) {
    for (const auto& e : v) n += 1 + node_count(e);
  }
  return n;
}

// A key is written plain when it cannot read as anything but that string.
bool key_text(std::string_view key, std::string& out) {
  // Requiring a letter or underscore in front keeps out keys that could read as numbers or dates,
  // such as 12 or 2024-01-01. An empty key has to be quoted, and the emptiness test also guards
  // key[0].
  bool plain = !key.empty() && key.size() <= 128 &&
               (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) plain = false;
  }
  if (plain) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // YAML readers may take these words as booleans or null. The comparison is on the lower-case
    // form, so `No` and `NO` are quoted as well.
    for (const char* w : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"}) {
      if (lower == w) plain = false;
    }
  }
  if (plain) {
    out += key;
    return true;
  }
  return quote(key, out);
}

// ---- geometry of the text ------------------------------------------------------

class Text {
 public:
  explicit Text(const std::string& t) : t_(t) {}
  std::size_t size() const { return t_.size(); }
  // The '\0' past the end matches none of the characters the scanners look for, so their loops
  // stop there without a bounds check of their own.
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }
  // In "a: 1\nb: 2" position 7 gives 5. A line break belongs to the line it ends, so position 4
  // gives 0.
  std::size_t line_start(std::size_t p) const {
    while (p > 0 && t_[p - 1] != '\n') --p;
    return p;
  }
  // Past the line break ending the line that holds `p`.
  std::size_t line_after(std::size_t p) const {
    const std::size_t nl = t_.find('\n', p);
    return nl == std::string::npos ? t_.size() : nl + 1;
  }
  // Counts bytes, so it equals the indentation only where nothing but spaces comes before `p`.
  std::size_t column(std::size_t p) const { return p - line_start(p); }
  bool blank_before(std::size_t p) const {
    for (std::size_t q = line_start(p); q < p; ++q) {
      if (t_[q] != ' ' && t_[q] != '\t') return false;
    }
    return true;
  }
  // Indentation of the comment-only line starting at `ls`, or npos.
  std::size_t comment_indent(std::size_t ls) const {
    // Only spaces count as indentation. A blank line gives npos like any other line without a
    // comment, which is what ends the runs of comment lines gathered by insert() and
    // remove_entry().
    std::size_t q = ls;
    while (q < t_.size() && t_[q] == ' ') ++q;
    return at(q) == '#' ? q - ls : std::string::npos;
  }
  // Accepts line breaks as well, unlike blank_before(), and holds for an empty range.
  bool only_space(std::size_t a, std::size_t b) const {
    for (std::size_t q = a; q < b; ++q) {
      if (t_[q] != ' ' && t_[q] != '\t' && t_[q] != '\r' && t_[q] != '\n') return false;
    }
    return true;
  }
  // From `p`, past white space, line breaks, comments and (flow) commas.
  std::size_t skip_gap(std::size_t p, bool commas) const {
    // A `#` starts a comment only at the start of the text or after white space or a line feed;
    // the one in `a#b` is content and ends the skip.
    for (;;) {
      const char c = at(p);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || (commas && c == ',')) {
        ++p;
      } else if (c == '#' && (p == 0 || t_[p - 1] == ' ' || t_[p - 1] == '\t' || t_[p - 1] == '\n')) {
        while (p < t_.size() && t_[p] != '\n') ++p;
      } else {
        return p;
      }
    }
  }
  // Judges by the first line break alone; text without one gets "\n".
  std::string newline() const {
    const std::size_t nl = t_.find('\n');
    return nl != std::string::npos && nl > 0 && t_[nl - 1] == '\r' ? "\r\n" : "\n";
  }

 private:
  // A reference, so positions found through this object describe the old text once commit() has
  // taken a new one.
  const std::string& t_;
};

// Entries of one collection with the text positions an edit needs.
struct Entry {
  // For `a: [1, 2]` as the whole document the mapping is node 0, so first is 1, value is 2 and
  // last is 5. In a sequence first and value are the same node.
  std::uint32_t first = 0;  // key (mapping) or item
  std::uint32_t value = 0;  // value (mapping) or item
  std::uint32_t last = 0;   // one past the entry's nodes
  std::size_t begin = 0;    // key, or the item's "-" in a block sequence
  std::size_t end = 0;
  // The furthest raw_end among the entry's nodes; build() starts looking for the next entry from
  // here.
  std::size_t raw_end = 0;
  // Stays npos for items of a flow sequence, which have no mark in front of them.
  std::size_t indicator = std::string::npos;  // ":" or "-" before the value
};

// Finds where each child of one collection stands in the text, and at the same time proves that
// only white space, comments and commas lie between them. Call build() first and use `entries`
// only if it returned true, since a failed build leaves the entries found so far.
class Layout {
 public:
  Layout(const TreeData& d, std::uint32_t c) : d_(d), t_(d.text), c_(c) {}

  // False when the collection has a shape the editor does not rewrite:
  // explicit "?" keys, keys that are not scalars, single-pair mappings
  // inside flow sequences.
  bool build() {
    const NodeData& c = node(c_);
    const bool map = c.kind == Kind::mapping;
    const bool flow = c.style == Style::flow;
    // A single pair inside a flow sequence, as in `[a: 1]`, is a flow mapping without a brace and
    // is turned away here.
    if (flow && t_.at(c.content) != (map ? '{' : '[')) return false;
    std::size_t boundary = flow ? c.content + 1 : c.content;
    for (std::uint32_t i = c_ + 1; i < c.end_index;) {
      Entry e;
      e.first = i;
      const NodeData& f = node(i);
      if (map) {
        e.value = f.end_index;
        const NodeData& v = node(e.value);
        e.last = v.end_index;
        if (f.kind != Kind::scalar || f.end <= f.begin) return false;
        // The gap after the previous entry must lead straight to this key. An explicit `?` stops
        // skip_gap() early, so the positions differ and the build fails.
        if (t_.skip_gap(boundary, flow) != f.begin) return false;
        e.begin = f.begin;
        std::size_t q = f.end;
        while (t_.at(q) == ' ' || t_.at(q) == '\t') ++q;
        if (t_.at(q) != ':') return false;
        e.indicator = q;
        e.end = std::max(f.end, v.end);
        e.raw_end = std::max(f.raw_end, v.raw_end);
        // A value that has text must start after the colon. An empty value may be placed anywhere,
        // so it is not tested.
        if (v.end > v.begin && v.begin <= q) return false;
      } else {
        e.value = i;
        e.last = f.end_index;
        std::size_t q = t_.skip_gap(boundary, flow);
        if (flow) {
          if (q != f.begin || f.end <= f.begin) return false;
          e.begin = f.begin;
        } else {
          // The dash must stand before an item that has text. An empty item may be recorded at the
          // dash itself, hence the extra 1 in the bound.
          if (t_.at(q) != '-' || q >= f.begin + (f.end > f.begin ? 0 : 1)) return false;
          e.begin = q;
          e.indicator = q;
        }
        // An empty item may end before its dash does, so the entry reaches at least one past the
        // dash: a dash at 4 gives an end of 5 or more.
        e.end = std::max<std::size_t>(f.end, e.begin + 1);
        e.raw_end = std::max<std::size_t>(f.raw_end, e.end);
      }
      boundary = e.raw_end;
      entries.push_back(e);
      i = e.last;
    }
    return true;
  }

  const NodeData& node(std::uint32_t i) const { return d_.p.nodes[i]; }

  std::vector<Entry> entries;

 private:
  const TreeData& d_;
  Text t_;
  std::uint32_t c_;
};

// Looks at the half-open index range [from, to), so an empty range gives false.
bool has_anchor_or_alias(const Parsed& p, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (p.nodes[i].kind == Kind::alias || !p.anchor(p.nodes[i]).empty()) return true;
  }
  return false;
}

// Starts at `i` itself and climbs to the root. A change anywhere below an anchored node also
// changes what its aliases stand for, and commit() does not compare alias targets.
bool anchored_above(const Parsed& p, std::uint32_t i) {
  for (; i != kNone; i = p.nodes[i].parent) {
    if (!p.anchor(p.nodes[i]).empty()) return true;
  }
  return false;
}

// The limit given to to_json() grows with the text: 100 bytes give 1048676.
std::size_t budget(const std::string& text) { return text.size() + (std::size_t{1} << 20); }

// json::equal, except that signed and unsigned integers of one value match:
// the reader gives non-negative integers as unsigned whatever the caller built.
bool same(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const bool ia = a.type() == T::number_integer || a.type() == T::number_unsigned;
  const bool ib = b.type() == T::number_integer || b.type() == T::number_unsigned;
  // An integer does not match a float: for 1 against 1.0 `ia` is true and `ib` false, so the
  // result is false.
  if (ia || ib) return ia && ib && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough to show that the key sets match.
    // Key order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !same(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return json::equal(a, b);
}

// A node that cannot be converted counts as a mismatch, so the edit is refused in both cases.
bool reads_as(const Parsed& p, std::uint32_t i, const json::Value& v, const std::string& text) {
  auto r = to_json(p, i, budget(text));
  return r.ok() && same(*r, v);
}

}  // namespace


// When set, commit() also parses the full text after each graft and aborts the process if the two
// trees differ. It costs the time graft() is there to save.
bool g_cross_check = false;

namespace {

// Most edits fall inside the top-level entries of a block collection at
// column 0. Those lines then parse the same on their own as inside the file
// (every entry starts a fresh line at column 0 and closes all it opened), so
// only they are parsed again and their nodes put in place of the old ones.
// None when the edit is of another kind; the caller then parses it all.
std::optional<Parsed> graft(const TreeData& d, std::size_t a, std::size_t b, const std::string& ins,
                            const std::string& nt) {
  const Parsed& o = d.p;
  const Text t(d.text);
  if (o.odd_breaks) return std::nullopt;  // lines here end in LF only
  for (const Document& doc : o.docs) {
    // Tag directives stand outside the lines that would be parsed alone, so tags there could
    // resolve differently.
    if (doc.root == kNone || doc.tag_directives) continue;
    const std::uint32_t r = doc.root;
    const NodeData& root = o.nodes[r];
    // Properties of the root also lie outside the slice, and entries away from column 0 would not
    // stand on their own.
    if (root.style != Style::block || root.props != 0 || t.column(root.content) != 0) continue;
    if (a < t.line_start(root.content)) continue;
    Layout l(d, r);
    if (!l.build()) return std::nullopt;
    const std::size_t n = l.entries.size();
    // bounds[j]: start of entry j's first line; bounds[n]: past the comment
    // and blank lines after the last entry.
    std::vector<std::size_t> bounds(n + 1);
    for (std::size_t j = 0; j < n; ++j) bounds[j] = t.line_start(l.entries[j].begin);
    // back() needs at least one entry. A block collection has one, since YAML can write an empty
    // collection only in flow form.
    std::size_t tail = std::max(t.line_after(l.entries.back().end), l.entries.back().raw_end);
    while (tail < t.size()) {
      std::size_t q = tail;
      while (q < t.size() && (t.at(q) == ' ' || t.at(q) == '\t' || t.at(q) == '\r')) ++q;
      // Any other line, such as `---` or `...`, ends the region of this collection.
      if (q < t.size() && t.at(q) != '\n' && t.at(q) != '#') break;
      tail = t.line_after(tail);
    }
    bounds[n] = tail;
    // The edit lies beyond this document's entries, so a later document may hold it. An edit that
    // straddles the end is left to the full parse.
    if (a > bounds[n]) continue;
    if (b > bounds[n]) return std::nullopt;
    // Text put at the start of an entry's line may continue the entry
    // before it, so that entry is parsed again too.
    std::size_t j0 = 0;
    while (j0 + 1 < n && bounds[j0 + 1] < a) ++j0;
    // Take bounds 0, 5, 10, 15 and an insertion at a = b = 10. The strict comparison stops j0 at
    // 1, since bounds[2] is not below 10, and j1 ends at 2. So the entry in [5, 10) is parsed
    // again together with the new text.
    std::size_t j1 = j0;
    while (j1 < n && bounds[j1] < b) ++j1;
    const std::uint32_t first_old = j0 < n ? l.entries[j0].first : root.end_index;
    const std::uint32_t last_old = j1 < n ? l.entries[j1].first : root.end_index;
    // An alias parsed apart from its anchor cannot be resolved, and aliases elsewhere may point at
    // anchors in here.
    if (has_anchor_or_alias(o, first_old, last_old)) return std::nullopt;
    // Signed because an edit may shrink the text: replacing 5 bytes by 2 gives -3.
    const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(ins.size()) - static_cast<std::ptrdiff_t>(b - a);
    const std::size_t ra = bounds[j0];
    const std::size_t rb = bounds[j1];
    // The slice starts at the same offset in old and new text because the edit begins at or after
    // `ra`. Its end lies at or after `b` and so moves by delta.
    auto fr = parse_text(std::string_view(nt).substr(ra, rb + delta - ra));
    // Fails, for example, when the slice has become empty because its only entry was removed; the
    // full parse then decides.
    if (!fr.ok() || fr->docs.size() != 1 || fr->docs[0].root != 0) return std::nullopt;
    const Parsed& f = *fr;
    const NodeData& froot = f.nodes[0];
    if (froot.kind != root.kind || froot.style != Style::block || froot.props != 0) return std::nullopt;
    if (has_anchor_or_alias(f, 0, static_cast<std::uint32_t>(f.nodes.size()))) return std::nullopt;

    // The fragment's own root is not copied; its children are hung under `r` instead.
    const std::uint32_t added = static_cast<std::uint32_t>(f.nodes.size() - 1);
    const std::uint32_t removed = last_old - first_old;
    // With last_old 7, 3 nodes removed and 5 added, old index 9 becomes 11. Indices below last_old
    // stay, and kNone must pass through untouched.
    const auto shift = [&](std::uint32_t i) { return i == kNone || i < last_old ? i : i - removed + added; };
    const auto moved = [&](std::uint32_t pos) { return static_cast<std::uint32_t>(pos + delta); };
    std::uint32_t old_children = 0;
    // Counts direct children only, by hopping over subtrees. In a mapping the keys and the values
    // are counted separately, as in `count`.
    for (std::uint32_t c = first_old; c < last_old; c = o.nodes[c].end_index) ++old_children;

    Parsed np;
    np.odd_breaks = o.odd_breaks;
    np.values = o.values;
    // The new values go after the old ones and nothing is taken out, so the offsets of all kept
    // nodes remain right. Text of replaced nodes stays behind in the pool.
    np.values += f.values;
    np.props = o.props;
    np.props.insert(np.props.end(), f.props.begin(), f.props.end());
    np.nodes.reserve(o.nodes.size() - removed + added);
    // These nodes need no index changes: apart from `r`, which is mended below, their subtrees end
    // at or before first_old.
    np.nodes.insert(np.nodes.end(), o.nodes.begin(), o.nodes.begin() + first_old);
    for (std::size_t k = 1; k < f.nodes.size(); ++k) {
      NodeData x = f.nodes[k];
      // Fragment index k lands at first_old + k - 1 because its root was left out. With first_old
      // 4, a parent of 3 becomes 6.
      x.parent = x.parent == 0 ? r : first_old + x.parent - 1;
      x.end_index = first_old + x.end_index - 1;
      x.begin += ra;
      x.content += ra;
      x.end += ra;
      x.raw_end += ra;
      x.voff += static_cast<std::uint32_t>(o.values.size());
      // Zero means that the node has no properties, so it must not be shifted.
      if (x.props != 0) x.props += static_cast<std::uint32_t>(o.props.size());
      np.nodes.push_back(x);
    }
    for (std::size_t k = last_old; k < o.nodes.size(); ++k) {
      NodeData x = o.nodes[k];
      x.parent = shift(x.parent);
      x.end_index = shift(x.end_index);
      x.target = shift(x.target);
      x.begin = moved(x.begin);
      x.content = moved(x.content);
      x.end = moved(x.end);
      x.raw_end = moved(x.raw_end);
      np.nodes.push_back(x);
    }
    NodeData& nr = np.nodes[r];
    nr.count = nr.count - old_children + froot.count;
    nr.end_index = shift(nr.end_index);
    // Only a change that includes the first entry can move the start of the collection.
    if (j0 == 0) nr.begin = nr.content = static_cast<std::uint32_t>(froot.content + ra);
    if (nr.count == 0) return std::nullopt;
    // The old ends may lie in replaced text, so both are built up again from the direct children.
    nr.end = nr.raw_end = nr.content;
    for (std::uint32_t c = r + 1; c < nr.end_index; c = np.nodes[c].end_index) {
      nr.end = std::max(nr.end, np.nodes[c].end);
      nr.raw_end = std::max(nr.raw_end, np.nodes[c].raw_end);
    }
    for (Document x : o.docs) {
      if (x.root != kNone) x.root = shift(x.root);
      // The second test keeps the edited document's own start in place when text is inserted
      // exactly there; only later documents move.
      if (x.begin >= rb && x.begin > doc.begin) x.begin += delta;
      if (x.end >= rb) x.end += delta;
      np.docs.push_back(x);
    }
    return np;
  }
  return std::nullopt;
}

// Compares values, anchors and tags by content and leaves out the pool offsets, which differ
// rightly: graft() appends to the old pools while a full parse builds new ones.
bool same_tree(const Parsed& x, const Parsed& y) {
  if (x.nodes.size() != y.nodes.size() || x.docs.size() != y.docs.size()) return false;
  for (std::size_t i = 0; i < x.nodes.size(); ++i) {
    const NodeData& a = x.nodes[i];
    const NodeData& b = y.nodes[i];
    if (a.kind != b.kind || a.style != b.style || a.in_flow != b.in_flow || a.parent != b.parent ||
        a.end_index != b.end_index || a.count != b.count || a.target != b.target || a.begin != b.begin ||
        a.content != b.content || a.end != b.end || a.raw_end != b.raw_end || x.value(a) != y.value(b) ||
        x.anchor(a) != y.anchor(b) || x.tag(a) != y.tag(b)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < x.docs.size(); ++i) {
    if (x.docs[i].root != y.docs[i].root) return false;
  }
  return true;
}

}  // namespace

// Splices [a, b) with `ins`, parses again and keeps the result only when
// nothing outside the logged range changed and `check` accepts the new tree.
Status commit(TreeData& d, std::size_t a, std::size_t b, const std::string& ins, EditLog e,
              const std::function<bool(const Parsed&, const std::string&)>& check) {
  std::string nt;
  nt.reserve(d.text.size() - (b - a) + ins.size());
  nt.append(d.text, 0, a);
  nt += ins;
  nt.append(d.text, b, std::string::npos);
  // Result needs some state before either branch fills it, so it starts out as an error.
  Result<Parsed> np = invalid_text();
  if (auto g = graft(d, a, b, ins, nt)) {
    np = std::move(*g);
    if (g_cross_check) {
      auto full = parse_text(nt);
      if (!full.ok() || !same_tree(*np, *full)) std::abort();
    }
  } else {
    np = parse_text(nt);
  }
  if (!np.ok()) return refused();
  const Parsed& o = d.p;
  const Parsed& n = *np;
  // Written as sums so the unsigned counts cannot wrap. Replacing 1 of 10 nodes by 5 must give 14,
  // as 14 + 1 == 10 + 5. It catches text that was read as more or fewer nodes than the caller
  // logged.
  if (n.nodes.size() + e.removed != o.nodes.size() + e.added) return refused();
  if (n.docs.size() != o.docs.size()) return refused();
  // Old index to new index, with kNone for nodes that were replaced. For at 4, removed 1 and added
  // 5, index 6 becomes 10. The count check above keeps the results inside the new tree.
  auto map = [&](std::uint32_t i) -> std::uint32_t {
    if (i == kNone || i < e.at) return i;
    if (i < e.at + e.removed) return kNone;
    return i - e.removed + e.added;
  };
  for (std::uint32_t i = 0; i < o.nodes.size(); ++i) {
    if (i >= e.at && i < e.at + e.removed) continue;
    const NodeData& x = o.nodes[i];
    const NodeData& y = n.nodes[map(i)];
    // Style is compared for scalars only, because insert() may turn an empty flow collection into
    // a block one and remove_entry() may do the reverse.
    if (x.kind != y.kind || o.value(x) != n.value(y) || o.anchor(x) != n.anchor(y) || o.tag(x) != n.tag(y) ||
        map(x.parent) != y.parent || (x.kind == Kind::scalar && x.style != y.style)) {
      return refused();
    }
  }
  // The check runs while `d` still holds the old text and tree, so a refusal here leaves nothing
  // to undo.
  if (!check(n, nt)) return refused();
  d.text = std::move(nt);
  d.p = std::move(np).value();
  // The record and the generation go up together, which keeps older handles resolvable.
  d.log.push_back(e);
  ++d.generation;
  return ok_status();
}

}  // namespace detail

using detail::kNone;
using detail::NodeData;

namespace {

// Carries a handle through each edit made since it was issued and gives kNone once its node is
// gone. The cost grows with the number of edits in between.
std::uint32_t resolve(const detail::TreeData& d, Node n) {
  if (n.generation > d.generation) return kNone;
  std::uint32_t i = n.index;
  for (std::uint32_t g = n.generation; g < d.generation && i != kNone; ++g) {
    const detail::EditLog& e = d.log[g];
    if (i < e.at) continue;
    if (i < e.at + e.removed) {
      // A replaced node keeps its handle, but handles to its old descendants end. With at 4,
      // removed 3, added 5 and keep set, 4 stays 4, 5 is lost and 9 becomes 11.
      i = (e.keep && i == e.at) ? i : kNone;
    } else {
      i = i - e.removed + e.added;
    }
  }
  return i < d.p.nodes.size() ? i : kNone;
}

}  // namespace

Tree::Tree(std::unique_ptr<detail::TreeData> data) : d_(std::move(data)) {}
// Defined here, where TreeData is complete, because unique_ptr must be able to delete it. A
// moved-from Tree holds a null pointer and may only be assigned to or destroyed.
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

Result<Tree> Tree::parse(std::string_view text) {
  try {
    // The tree keeps its own copy, so the caller's text may go away after the call.
    auto d = std::make_unique<detail::TreeData>();
    d->text.assign(text);
    ORTAVI_ASSIGN(d->p, detail::parse_text(d->text));
    return Tree(std::move(d));
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

const std::string& Tree::print() const { return d_->text; }

std::size_t Tree::documents() const { return d_->p.docs.size(); }

std::optional<Node> Tree::root(std::size_t document) const {
  // An empty document has no root node, so it gives the same answer as an index past the end.
  if (document >= d_->p.docs.size() || d_->p.docs[document].root == kNone) return std::nullopt;
  return Node{d_->p.docs[document].root, d_->generation};
}

bool Tree::valid(Node node) const { return resolve(*d_, node) != kNone; }

namespace {
// The pointer leads into the node vector and must not be kept across an edit, which replaces that
// vector.
const NodeData* data(const detail::TreeData& d, Node n) {
  const std::uint32_t i = resolve(d, n);
  return i == kNone ? nullptr : &d.p.nodes[i];
}
}  // namespace

// A dead handle reads as a scalar here, as plain in style() and as empty text in scalar(), so use
// valid() where the difference matters.
Kind Tree::kind(Node node) const {
  const NodeData* n = data(*d_, node);
  return n ? n->kind : Kind::scalar;
}

Style Tree::style(Node node) const {
  const NodeData* n = data(*d_, node);
  return n ? n->style : Style::plain;
}

std::string_view Tree::scalar(Node node) const {
  const NodeData* n = data(*d_, node);
  // The view points into the tree's own storage; take a copy if it is needed after an edit.
  return n ? d_->p.value(*n) : std::string_view();
}

bool Tree::is_string(Node node) const {
  const NodeData* n = data(*d_, node);
  return n != nullptr && detail::reads_as_string(d_->p, *n);
}

std::string_view Tree::tag(Node node) const {
  const NodeData* n = data(*d_, node);
  return n ? std::string_view(d_->p.tag(*n)) : std::string_view();
}

std::string_view Tree::anchor(Node node) const {
  const NodeData* n = data(*d_, node);
  return n ? std::string_view(d_->p.anchor(*n)) : std::string_view();
}

std::size_t Tree::size(Node c) const {
  const NodeData* n = data(*d_, c);
  if (n == nullptr) return 0;
  // Keys and values are counted as separate children, so a count of 6 means 3 pairs.
  if (n->kind == Kind::mapping) return n->count / 2;
  if (n->kind == Kind::sequence) return n->count;
  return 0;
}

namespace {
// The i-th child of a collection, counting every node (keys and values).
std::uint32_t child(const detail::TreeData& d, std::uint32_t c, std::size_t i) {
  // The first child directly follows its parent, and each step jumps over one subtree. The walk is
  // linear in `i` and has no bounds check, so callers compare with size() first.
  std::uint32_t k = c + 1;
  for (std::size_t j = 0; j < i; ++j) k = d.p.nodes[k].end_index;
  return k;
}
}  // namespace

Node Tree::key(Node mapping, std::size_t i) const {
  const std::uint32_t c = resolve(*d_, mapping);
  // An index past the end gives a handle holding kNone, which valid() rejects.
  if (c == kNone || i >= size(mapping)) return Node{kNone, d_->generation};
  // Keys are the even children and values the odd ones: pair 2 is made of children 4 and 5.
  return Node{child(*d_, c, 2 * i), d_->generation};
}

Node Tree::value(Node mapping, std::size_t i) const {
  const std::uint32_t c = resolve(*d_, mapping);
  if (c == kNone || i >= size(mapping)) return Node{kNone, d_->generation};
  return Node{child(*d_, c, 2 * i + 1), d_->generation};
}

Node Tree::item(Node sequence, std::size_t i) const {
  const std::uint32_t c = resolve(*d_, sequence);
  if (c == kNone || i >= size(sequence)) return Node{kNone, d_->generation};
  return Node{child(*d_, c, i), d_->generation};
}

std::optional<Node> Tree::find(Node mapping, std::string_view key) const {
  const std::uint32_t c = resolve(*d_, mapping);
  if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return std::nullopt;
  const auto& nodes = d_->p.nodes;
  for (std::uint32_t k = c + 1; k < nodes[c].end_index;) {
    const std::uint32_t v = nodes[k].end_index;
    // Matching text is not enough: the key must also read as a string. With duplicate keys the
    // first one wins.
    if (nodes[k].kind == Kind::scalar && d_->p.value(nodes[k]) == key && detail::reads_as_string(d_->p, nodes[k])) {
      return Node{v, d_->generation};
    }
    k = nodes[v].end_index;
  }
  return std::nullopt;
}

std::optional<std::size_t> Tree::find_id(Node sequence, std::string_view id) const {
  const std::uint32_t c = resolve(*d_, sequence);
  if (c == kNone || d_->p.nodes[c].kind != Kind::sequence) return std::nullopt;
  const auto& nodes = d_->p.nodes;
  std::size_t n = 0;
  for (std::uint32_t i = c + 1; i < nodes[c].end_index; i = nodes[i].end_index, ++n) {
    // Items that are not mappings are passed over but still counted, so the result is a true
    // position that item() and remove_item() accept.
    if (nodes[i].kind != Kind::mapping) continue;
    auto v = find(Node{i, d_->generation}, "id");
    if (!v) continue;
    const NodeData& s = nodes[v->index];
    if (s.kind == Kind::scalar && d_->p.value(s) == id && detail::reads_as_string(d_->p, s)) return n;
  }
  return std::nullopt;
}

// ---- edits ------------------------------------------------------------------------

namespace {

using detail::anchored;
using detail::EditLog;
using detail::Entry;
using detail::Layout;
using detail::refused;
using detail::Text;

// The entry of `c` whose value (or item) is node `v`.
std::optional<std::size_t> entry_of(const Layout& l, std::uint32_t v) {
  // Key nodes match no entry, and replace_at() relies on that to refuse replacing a key.
  for (std::size_t j = 0; j < l.entries.size(); ++j) {
    if (l.entries[j].value == v) return j;
  }
  return std::nullopt;
}

Status replace_at(detail::TreeData& d, std::uint32_t i, const json::Value& v) {
  const auto& p = d.p;
  const NodeData& n = p.nodes[i];
  // Looks both ways: upwards because an enclosing anchor shares the changed content, and inside
  // because replaced nodes may be referred to from elsewhere.
  if (detail::anchored_above(p, i) || detail::has_anchor_or_alias(p, i, n.end_index)) return anchored();
  std::string s;
  if (!detail::emit(v, s)) return refused();
  Text t(d.text);
  std::size_t a = n.begin;
  std::size_t b = n.end;
  std::string ins = s;
  if (n.parent != kNone) {
    Layout l(d, n.parent);
    if (!l.build()) return refused();
    auto j = entry_of(l, i);
    if (!j) return refused();  // a key
    const std::size_t ind = l.entries[*j].indicator;
    if (n.end == n.begin) {
      // An empty node has no text to replace, so the value goes right after the mark: `key:`
      // becomes `key: 5`. The max keeps it from landing before the colon or dash.
      a = b = std::max<std::size_t>(n.begin, ind == std::string::npos ? n.begin : ind + 1);
      ins = " " + s;
    } else if (ind != std::string::npos && t.only_space(ind + 1, n.begin) &&
               d.text.find('\n', ind + 1) < n.begin) {
      a = ind + 1;  // "key:\n  block" becomes "key: flow"
      ins = " " + s;
    }
  } else if (n.end == n.begin) {
    const char prev = a == 0 ? '\n' : d.text[a - 1];
    // Directly after a document marker the value would merge with it, as in `---5`, so a space is
    // put between.
    if (prev != ' ' && prev != '\t' && prev != '\n') ins = " " + s;
  }
  // `keep` is set so that the caller's handle to the replaced node goes on working.
  EditLog e{i, n.end_index - i, detail::node_count(v), true};
  const std::uint32_t parent = n.parent;
  return detail::commit(d, a, b, ins, e, [&](const detail::Parsed& np, const std::string& nt) {
    return np.nodes[i].parent == parent && detail::reads_as(np, i, v, nt);
  });
}

// Adds at the end of the collection. `key` may be null only for a sequence; for a mapping it is
// dereferenced, and set() has already made sure the key is absent.
Status insert(detail::TreeData& d, std::uint32_t c, const std::string* key, const json::Value& v) {
  const auto& p = d.p;
  const NodeData& n = p.nodes[c];
  const bool map = n.kind == Kind::mapping;
  if (detail::anchored_above(p, c)) return anchored();
  Layout l(d, c);
  if (!l.build()) return refused();
  std::string s;
  if (!detail::emit(v, s)) return refused();
  std::string kt;
  if (map && !detail::key_text(*key, kt)) return refused();
  Text t(d.text);
  const std::string nl = t.newline();
  // The value is in flow form even in a block collection, so an entry takes exactly one line, as
  // in `b: {"x":1}`.
  const std::string block_entry = map ? kt + ": " + s : "- " + s;
  std::size_t a = 0;
  std::size_t b = 0;
  std::string ins;
  if (n.style == Style::flow) {
    // Going in right after the last entry leaves a trailing comma behind the new one: `[1, 2,]`
    // becomes `[1, 2, 3,]`. This flow text is also what stays when none of the block cases below
    // applies.
    a = b = l.entries.empty() ? n.content + 1 : l.entries.back().end;
    ins = (l.entries.empty() ? "" : ", ") + (map ? kt + ": " + s : s);
    // An empty "{}" or "[]" in block context turns into a block collection.
    if (l.entries.empty() && n.props == 0 && n.end == n.content + 2) {
      const NodeData* parent = n.parent == kNone ? nullptr : &p.nodes[n.parent];
      if (parent == nullptr) {
        // After `--- ` on the same line a block mapping cannot start, so only a root at column 0
        // is rewritten.
        if (t.column(n.content) == 0) {
          a = n.content;
          b = n.end;
          ins = block_entry;
        }
      } else if (parent->style == Style::block) {
        Layout pl(d, n.parent);
        auto j = pl.build() ? entry_of(pl, c) : std::nullopt;
        if (j) {
          const Entry& pe = pl.entries[*j];
          // True also when there is no further line break, since npos is greater than any
          // position.
          const bool same_line = d.text.find('\n', pe.begin) > n.content;
          if (parent->kind == Kind::mapping && same_line) {
            a = pe.indicator + 1;
            b = n.end;
            // `key: {}` becomes `key:` with the entry on the next line, two columns deeper than
            // the key: a key at column 2 puts it at column 4. The range starts after the colon, so
            // no trailing space is left.
            ins = nl + std::string(t.column(pe.begin) + 2, ' ') + block_entry;
          } else if (parent->kind == Kind::sequence && same_line) {
            a = n.content;
            b = n.end;
            // `- {}` becomes `- a: 1`; the entry sits where the bracket was, so no line break is
            // needed.
            ins = block_entry;
          }
        }
      }
    }
  } else {
    const Entry& last = l.entries.back();
    // The first entry sets the column, since block entries of one collection must all line up.
    const std::size_t col = t.column(l.entries.front().begin);
    a = std::max(t.line_after(last.end), last.raw_end);
    // Comment lines that close the block stay above the new entry.
    while (a < t.size()) {
      const std::size_t ci = t.comment_indent(a);
      // A comment further left than the entries belongs to an outer level, so the new entry goes
      // above it.
      if (ci == std::string::npos || ci < col) break;
      a = t.line_after(a);
    }
    b = a;
    ins = std::string(col, ' ') + block_entry + nl;
    // Without a line break at the end of the text, the new entry would run on from the last line.
    if (a == t.size() && (a == 0 || d.text[a - 1] != '\n')) ins = nl + ins;
  }
  // The new nodes take the index just past the collection's subtree, so handles to the nodes
  // behind it move up and none are lost.
  const std::uint32_t at = n.end_index;
  const std::uint32_t added = detail::node_count(v) + (map ? 1 : 0);
  return detail::commit(d, a, b, ins, EditLog{at, 0, added, false},
                        [&](const detail::Parsed& np, const std::string& nt) {
                          // Wrong indentation would hang the node under some other parent, which
                          // this catches.
                          if (at >= np.nodes.size() || np.nodes[at].parent != c) return false;
                          if (map && (np.value(np.nodes[at]) != *key || !detail::reads_as_string(np, np.nodes[at]))) {
                            return false;
                          }
                          return detail::reads_as(np, map ? np.nodes[at].end_index : at, v, nt);
                        });
}

// `j` counts entries, so for a mapping it is the number of a pair. The cases below differ in what
// has to go along with the entry: brackets, commas, whole lines or the line break before the next
// one.
Status remove_entry(detail::TreeData& d, std::uint32_t c, std::size_t j) {
  const auto& p = d.p;
  const NodeData& n = p.nodes[c];
  if (detail::anchored_above(p, c)) return anchored();
  Layout l(d, c);
  if (!l.build() || j >= l.entries.size()) return refused();
  const Entry& e = l.entries[j];
  if (detail::has_anchor_or_alias(p, e.first, e.last)) return anchored();
  const bool map = n.kind == Kind::mapping;
  const std::uint32_t old_count = n.count;
  const std::uint32_t less = map ? 2 : 1;
  Text t(d.text);
  std::size_t a = 0, b = 0;
  std::string ins;
  EditLog log{e.first, e.last - e.first, 0, false};
  // Where the parent's ":" or "-" stands before this collection.
  std::size_t parent_indicator = std::string::npos;
  // If the parent's layout cannot be read the mark stays unknown, and the removal goes on without
  // using it.
  if (n.parent != kNone) {
    Layout pl(d, n.parent);
    if (pl.build()) {
      if (auto pj = entry_of(pl, c)) parent_indicator = pl.entries[*pj].indicator;
    }
  }
  if (l.entries.size() == 1 && n.style == Style::flow) {
    a = n.content;
    b = n.end;
    ins = map ? "{}" : "[]";
    // The log starts at c + 1, so the emptied collection itself keeps its handle.
    log = EditLog{c + 1, n.end_index - (c + 1), 0, false};
  } else if (l.entries.size() == 1) {
    // The last entry goes, with its comment lines: the collection prints as
    // an empty flow one, on its parent's line when nothing else is between.
    const std::size_t col = t.column(e.begin);
    a = n.content;
    if (t.blank_before(a)) {
      // The upward search for comments must not go past the line that holds the parent's mark.
      const std::size_t lower = parent_indicator == std::string::npos ? t.line_start(a)
                                                                      : t.line_after(parent_indicator);
      std::size_t ls = t.line_start(a);
      while (ls > lower) {
        const std::size_t prev = t.line_start(ls - 1);
        const std::size_t ci = prev < lower ? std::string::npos : t.comment_indent(prev);
        if (ci == std::string::npos || ci > col) break;
        ls = prev;
      }
      if (ls < t.line_start(a)) a = ls + col;
    }
    b = n.end;
    for (std::size_t q = t.line_after(b); q < t.size(); q = t.line_after(q)) {
      const std::size_t ci = t.comment_indent(q);
      if (ci == std::string::npos || ci <= col) break;
      b = t.line_after(q) - 1;
    }
    ins = map ? "{}" : "[]";
    if (n.props == 0 && parent_indicator != std::string::npos && t.only_space(parent_indicator + 1, a)) {
      // Nothing but white space is left after the mark, so `key:` with its only entry on the next
      // line becomes `key: {}` on one line.
      a = parent_indicator + 1;
      ins = map ? " {}" : " []";
    }
    log = EditLog{c + 1, n.end_index - (c + 1), 0, false};
  } else if (n.style == Style::flow) {
    if (j + 1 < l.entries.size()) {
      // Cutting up to the next entry takes the comma along: removing item 0 of `[1, 2, 3]` leaves
      // `[2, 3]`.
      a = e.begin;
      b = l.entries[j + 1].begin;
    } else {
      // The last entry has no comma behind it, so the one before it goes: `[1, 2]` becomes `[1]`.
      // Single entries were handled above, so j is at least 1.
      a = l.entries[j - 1].end;
      b = e.end;
    }
  } else if (t.blank_before(e.begin)) {
    const std::size_t col = t.column(e.begin);
    // Comment lines right above (no blank line between) go with the entry,
    // so do the deeper-indented comment lines right below it.
    std::size_t lower = t.line_start(e.begin);
    if (j > 0) {
      // Stops the search for comments at the end of the previous entry, whose own lines must stay.
      lower = std::max(t.line_after(l.entries[j - 1].end), l.entries[j - 1].raw_end);
    } else if (parent_indicator != std::string::npos) {
      lower = t.line_after(parent_indicator);
    }
    a = t.line_start(e.begin);
    while (a > lower) {
      const std::size_t prev = t.line_start(a - 1);
      if (prev < lower) break;
      const std::size_t ci = t.comment_indent(prev);
      // A deeper comment is taken to belong to the entry above and stays.
      if (ci == std::string::npos || ci > col) break;
      a = prev;
    }
    b = std::max(t.line_after(e.end), e.raw_end);
    while (b < t.size()) {
      const std::size_t ci = t.comment_indent(b);
      // For an entry at column 2, a comment below it at column 4 goes too, while one at column 2
      // stays for the next entry.
      if (ci == std::string::npos || ci <= col) break;
      b = t.line_after(b);
    }
  } else if (j + 1 < l.entries.size()) {
    // First entry on the line of its parent's "- ": the next one moves up.
    a = e.begin;
    // `- a: 1` with `b: 2` on the next line becomes `- b: 2`: the cut takes the line break and the
    // indentation, so the dash keeps its place.
    b = l.entries[j + 1].begin;
  } else {
    return refused();
  }
  return detail::commit(d, a, b, ins, log, [&](const detail::Parsed& np, const std::string&) {
    // `less` is 2 for a pair and 1 for an item. The sum avoids unsigned wrap-around, and the
    // second test allows for a collection that was emptied.
    return np.nodes[c].count + less == old_count || (l.entries.size() == 1 && np.nodes[c].count == 0);
  });
}

}  // namespace

Status Tree::set(Node mapping, std::string_view key, const json::Value& value) {
  try {
    const std::uint32_t c = resolve(*d_, mapping);
    if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return refused();
    // An existing key is left as written and only its value is replaced, so the pair keeps its
    // position.
    if (auto v = find(mapping, key)) return replace_at(*d_, v->index, value);
    const std::string k(key);
    return insert(*d_, c, &k, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Status Tree::remove(Node mapping, std::string_view key) {
  try {
    const std::uint32_t c = resolve(*d_, mapping);
    if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return refused();
    const auto& nodes = d_->p.nodes;
    std::size_t j = 0;
    // Hops over the key and then its value, so `j` counts pairs as remove_entry() expects.
    for (std::uint32_t k = c + 1; k < nodes[c].end_index; k = nodes[nodes[k].end_index].end_index, ++j) {
      if (nodes[k].kind == Kind::scalar && d_->p.value(nodes[k]) == key && detail::reads_as_string(d_->p, nodes[k])) {
        return remove_entry(*d_, c, j);
      }
    }
    // Removing a key that is not there succeeds and leaves text and generation unchanged.
    return ok_status();
  } catch (const std::exception&) {
    return refused();
  }
}

// Works for a root as well as for values and items; a mapping key is refused further down in
// replace_at().
Status Tree::replace(Node node, const json::Value& value) {
  try {
    const std::uint32_t i = resolve(*d_, node);
    if (i == kNone) return refused();
    return replace_at(*d_, i, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Status Tree::append(Node sequence, const json::Value& value) {
  try {
    const std::uint32_t c = resolve(*d_, sequence);
    // The kind test is what makes the null key below valid, since insert() reads the key for
    // mappings.
    if (c == kNone || d_->p.nodes[c].kind != Kind::sequence) return refused();
    return insert(*d_, c, nullptr, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Status Tree::remove_item(Node sequence, std::size_t i) {
  try {
    const std::uint32_t c = resolve(*d_, sequence);
    // remove_entry() takes mappings too, where the same index would mean a whole pair, so the kind
    // has to be tested here.
    if (c == kNone || d_->p.nodes[c].kind != Kind::sequence || i >= d_->p.nodes[c].count) return refused();
    return remove_entry(*d_, c, i);
  } catch (const std::exception&) {
    return refused();
  }
}

}  // namespace ortavi_platform::yaml
