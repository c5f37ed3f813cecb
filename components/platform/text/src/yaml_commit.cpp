// The checked splice every edit goes through.
//
// An edit splices the text, parses the result again and checks it before
// taking it: the edited node reads back as the value written, and every
// node outside it reads exactly as before (kind, text, anchor, tag and
// parent). Anything else rolls the edit back.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml::detail {

Failure<Refusal> refused() { return {Refusal::edit_refused, "not safe to edit"}; }
Failure<Refusal> anchored() { return {Refusal::anchored, "an anchor or alias in the way"}; }

bool g_cross_check = false;

namespace {

std::size_t budget(const std::string& text) { return text.size() + (std::size_t{1} << 20); }

// json::equal, except that signed and unsigned integers of one value match:
// the reader gives non-negative integers as unsigned whatever the caller built.
bool same(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const bool ia = a.type() == T::number_integer || a.type() == T::number_unsigned;
  const bool ib = b.type() == T::number_integer || b.type() == T::number_unsigned;
  if (ia || ib) return ia && ib && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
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

// Most edits fall inside the top-level entries of a block collection at
// column 0. Those lines then parse the same on their own as inside the file
// (every entry starts a fresh line at column 0 and closes all it opened), so
// only they are parsed again and their nodes put in place of the old ones.
struct Graft {
  std::uint32_t root = 0;
  std::uint32_t first_old = 0;  // old nodes [first_old, last_old) are parsed again
  std::uint32_t last_old = 0;
  std::size_t ra = 0;  // where those lines start
  std::size_t rb = 0;  // where they end (old text)
  std::size_t doc_begin = 0;
  bool first_entry = false;  // they start with the collection's first entry
  std::ptrdiff_t delta = 0;  // bytes the text grows by
  std::string text;          // the new lines
  Parsed f;                  // and their nodes, under a root of their own
};

// libfyaml places some empty nodes short of where they stand (an empty item
// of a block sequence begun on the next line), so lines holding one are not
// parsed apart from the rest.
bool has_empty_node(const Parsed& p, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (p.nodes[i].end == p.nodes[i].begin) return true;
  }
  return false;
}

// None when the edit is of another kind; the caller then parses it all.
std::optional<Graft> graft(const TreeData& d, std::size_t a, std::size_t b, const std::string& ins) {
  const Parsed& o = d.p;
  const Text t(d.text);
  if (o.odd_breaks) return std::nullopt;  // lines here end in LF only
  for (const Document& doc : o.docs) {
    if (doc.root == kNone || doc.tag_directives) continue;
    const std::uint32_t r = doc.root;
    const NodeData& root = o.nodes[r];
    if (root.style != Style::block || root.props != 0 || t.column(root.content) != 0) continue;
    if (a < t.line_start(root.content)) continue;
    // Directives are read with the document they open: its lines are not
    // parsed apart from them.
    for (std::size_t q = doc.begin; q < root.content; q = t.line_after(q)) {
      if (t.at(q) == '%') return std::nullopt;
    }
    Layout l(d, r);
    if (!l.build()) return std::nullopt;
    const std::size_t n = l.entries.size();
    // bounds[j]: start of entry j's first line; bounds[n]: past the comment
    // and blank lines after the last entry.
    std::vector<std::size_t> bounds(n + 1);
    for (std::size_t j = 0; j < n; ++j) bounds[j] = t.line_start(l.entries[j].begin);
    std::size_t tail = std::max(t.line_after(l.entries.back().end), l.entries.back().raw_end);
    while (tail < t.size()) {
      std::size_t q = tail;
      while (q < t.size() && (t.at(q) == ' ' || t.at(q) == '\t' || t.at(q) == '\r')) ++q;
      if (q < t.size() && t.at(q) != '\n' && t.at(q) != '#') {
        // Only a document marker may follow the entries: other text there
        // lies outside every node libfyaml placed (positions of empty nodes
        // it reports short), so the lines cannot be parsed apart.
        const bool marker =
            q == tail && q + 3 <= t.size() && (d.text.compare(q, 3, "---") == 0 || d.text.compare(q, 3, "...") == 0);
        if (!marker) return std::nullopt;
        break;
      }
      tail = t.line_after(tail);
    }
    bounds[n] = tail;
    if (a > bounds[n]) continue;
    if (b > bounds[n]) return std::nullopt;
    // Text put at the start of an entry's line may continue the entry
    // before it, so that entry is parsed again too.
    std::size_t j0 = 0;
    while (j0 + 1 < n && bounds[j0 + 1] < a) ++j0;
    std::size_t j1 = j0;
    while (j1 < n && bounds[j1] < b) ++j1;
    // The byte-order mark is read with the first entry's lines.
    if (j0 == 0 && t.starts_with_bom()) return std::nullopt;
    Graft g;
    g.root = r;
    g.first_old = j0 < n ? l.entries[j0].first : root.end_index;
    g.last_old = j1 < n ? l.entries[j1].first : root.end_index;
    if (has_anchor_or_alias(o, g.first_old, g.last_old) || has_empty_node(o, g.first_old, g.last_old)) {
      return std::nullopt;
    }
    g.ra = bounds[j0];
    g.rb = bounds[j1];
    g.doc_begin = doc.begin;
    g.first_entry = j0 == 0;
    g.delta = static_cast<std::ptrdiff_t>(ins.size()) - static_cast<std::ptrdiff_t>(b - a);
    g.text.reserve(g.rb - g.ra + ins.size());
    g.text.append(d.text, g.ra, a - g.ra);
    g.text += ins;
    g.text.append(d.text, b, g.rb - b);
    auto fr = parse_text(g.text);
    if (!fr.ok() || fr->docs.size() != 1 || fr->docs[0].root != 0) return std::nullopt;
    g.f = std::move(fr).value();
    const NodeData& froot = g.f.nodes[0];
    if (froot.kind != root.kind || froot.style != Style::block || froot.props != 0) return std::nullopt;
    const auto made = static_cast<std::uint32_t>(g.f.nodes.size());
    if (has_anchor_or_alias(g.f, 0, made) || has_empty_node(g.f, 0, made)) return std::nullopt;
    std::uint32_t old_children = 0;
    for (std::uint32_t c = g.first_old; c < g.last_old; c = o.nodes[c].end_index) ++old_children;
    if (root.count - old_children + froot.count == 0) return std::nullopt;
    return g;
  }
  return std::nullopt;
}

// Node `k` of a graft's own tree as the node it becomes in the whole tree.
NodeData placed(const Graft& g, const Parsed& o, std::size_t k) {
  NodeData x = g.f.nodes[k];
  x.parent = x.parent == 0 ? g.root : g.first_old + x.parent - 1;
  x.end_index = g.first_old + x.end_index - 1;
  x.begin += static_cast<std::uint32_t>(g.ra);
  x.content += static_cast<std::uint32_t>(g.ra);
  x.end += static_cast<std::uint32_t>(g.ra);
  x.raw_end += static_cast<std::uint32_t>(g.ra);
  x.voff += static_cast<std::uint32_t>(x.in_text ? g.ra : o.values.size());
  if (x.props != 0) x.props += static_cast<std::uint32_t>(o.props.size());
  return x;
}

// Puts `with` in place of the `count` nodes from `first` and moves the nodes
// after them: their indices by the difference in count, their text by
// `delta`. Undone by the same call with the old nodes and -delta.
void splice_nodes(std::vector<NodeData>& nodes, std::uint32_t first, std::uint32_t count,
                  const std::vector<NodeData>& with, std::ptrdiff_t delta) {
  const std::uint32_t last = first + count;
  const auto added = static_cast<std::uint32_t>(with.size());
  const auto shift = [&](std::uint32_t i) { return i == kNone || i < last ? i : i - count + added; };
  const auto moved = [&](std::uint32_t pos) { return static_cast<std::uint32_t>(pos + delta); };
  if (added > count) {
    nodes.insert(nodes.begin() + last, added - count, NodeData{});
  } else if (added < count) {
    nodes.erase(nodes.begin() + first + added, nodes.begin() + last);
  }
  std::copy(with.begin(), with.end(), nodes.begin() + first);
  for (std::size_t k = first + added; k < nodes.size(); ++k) {
    NodeData& x = nodes[k];
    x.parent = shift(x.parent);
    x.end_index = shift(x.end_index);
    x.target = shift(x.target);
    x.begin = moved(x.begin);
    x.content = moved(x.content);
    x.end = moved(x.end);
    x.raw_end = moved(x.raw_end);
    if (x.in_text) x.voff = moved(x.voff);
  }
}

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

bool reads_as(const Parsed& p, std::uint32_t i, const json::Value& v, const std::string& text) {
  auto r = to_json(p, i, budget(text));
  return r.ok() && same(*r, v);
}

namespace {

// The nodes of [from, to) outside the edited range read as before: same
// kind, text, anchor, tag, parent and (for scalars) style. `old_node` and
// `new_node` give the node of an index in the old and the new tree.
template <class Old, class New>
bool unchanged(const Parsed& op, const Parsed& np, std::uint32_t from, std::uint32_t to, const EditLog& e, Old old_node,
               New new_node) {
  const auto map = [&](std::uint32_t i) -> std::uint32_t {
    if (i == kNone || i < e.at) return i;
    if (i < e.at + e.removed) return kNone;
    return i - e.removed + e.added;
  };
  for (std::uint32_t i = from; i < to; ++i) {
    if (i >= e.at && i < e.at + e.removed) continue;
    const NodeData& x = old_node(i);
    const NodeData& y = new_node(map(i));
    if (x.kind != y.kind || op.value(x) != np.value(y) || op.anchor(x) != np.anchor(y) || op.tag(x) != np.tag(y) ||
        map(x.parent) != y.parent || (x.kind == Kind::scalar && x.style != y.style)) {
      return false;
    }
  }
  return true;
}

// Takes a graft into the tree in place, or leaves the tree as it was when the
// edit's checks refuse it.
Done commit_graft(TreeData& d, std::size_t a, std::size_t b, const std::string& ins, const EditLog& e, Graft& g,
                  const std::function<bool(const Parsed&, const std::string&)>& check) {
  g.f.text = g.text;  // a short text moved with the graft left its old place
  Parsed& p = d.p;
  const std::uint32_t removed = g.last_old - g.first_old;
  const auto added = static_cast<std::uint32_t>(g.f.nodes.size() - 1);
  if (static_cast<std::size_t>(added) + e.removed != static_cast<std::size_t>(removed) + e.added) return refused();
  const bool same = unchanged(
      p, g.f, g.first_old, g.last_old, e, [&](std::uint32_t i) -> const NodeData& { return p.nodes[i]; },
      [&](std::uint32_t i) {
        NodeData x = g.f.nodes[i - g.first_old + 1];
        x.parent = x.parent == 0 ? g.root : g.first_old + x.parent - 1;
        return x;
      });
  if (!same) return refused();

  std::vector<NodeData> with;
  with.reserve(added);
  for (std::size_t k = 1; k < g.f.nodes.size(); ++k) with.push_back(placed(g, p, k));
  std::vector<NodeData> old(p.nodes.begin() + g.first_old, p.nodes.begin() + g.last_old);
  const NodeData old_root = p.nodes[g.root];
  const std::vector<Document> old_docs = p.docs;
  const std::size_t old_values = p.values.size();
  const std::size_t old_props = p.props.size();

  const std::string cut = d.text.substr(a, b - a);
  // Everything that may allocate does so before the tree changes, so that
  // taking the graft and undoing it cannot fail halfway.
  d.text.reserve(std::max(d.text.size(), d.text.size() - cut.size() + ins.size()));
  p.values.reserve(p.values.size() + g.f.values.size());
  p.props.reserve(p.props.size() + g.f.props.size());
  p.nodes.reserve(p.nodes.size() + (added > removed ? added - removed : 0));

  d.text.replace(a, b - a, ins);
  p.text = d.text;
  p.values += g.f.values;
  p.props.insert(p.props.end(), std::make_move_iterator(g.f.props.begin()), std::make_move_iterator(g.f.props.end()));
  splice_nodes(p.nodes, g.first_old, removed, with, g.delta);
  const auto shift = [&](std::uint32_t i) { return i == kNone || i < g.last_old ? i : i - removed + added; };
  const NodeData& froot = g.f.nodes[0];
  NodeData& nr = p.nodes[g.root];
  std::uint32_t old_children = 0;
  for (const NodeData& x : old) old_children += x.parent == g.root ? 1 : 0;
  nr.count = nr.count - old_children + froot.count;
  nr.end_index = shift(nr.end_index);
  if (g.first_entry) nr.begin = nr.content = static_cast<std::uint32_t>(froot.content + g.ra);
  nr.end = nr.raw_end = nr.content;
  for (std::uint32_t c = g.root + 1; c < nr.end_index; c = p.nodes[c].end_index) {
    nr.end = std::max(nr.end, p.nodes[c].end);
    nr.raw_end = std::max(nr.raw_end, p.nodes[c].raw_end);
  }
  for (Document& x : p.docs) {
    if (x.root != kNone) x.root = shift(x.root);
    if (x.begin >= g.rb && x.begin > g.doc_begin) x.begin += g.delta;
    if (x.end >= g.rb) x.end += g.delta;
  }
  if (g_cross_check) {
    auto full = parse_text(d.text);
    if (!full.ok() || !same_tree(p, *full)) std::abort();
  }
  bool accepted = false;
  try {
    accepted = check(p, d.text);
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted) {
    splice_nodes(p.nodes, g.first_old, added, old, -g.delta);
    p.nodes[g.root] = old_root;
    p.docs = old_docs;
    p.values.resize(old_values);
    p.props.resize(old_props);
    d.text.replace(a, ins.size(), cut);
    p.text = d.text;
    return refused();
  }
  d.log.push_back(e);
  ++d.generation;
  return Done();
}

}  // namespace

Done commit(TreeData& d, std::size_t a, std::size_t b, const std::string& ins, EditLog e,
            const std::function<bool(const Parsed&, const std::string&)>& check) {
  // The edits find lines by their line feeds: in a text with a carriage
  // return of its own as a line break, an entry added and removed again
  // would not give the same bytes back.
  for (std::size_t r = d.text.find('\r'); r != std::string::npos; r = d.text.find('\r', r + 1)) {
    if (r + 1 == d.text.size() || d.text[r + 1] != '\n') return refused();
  }
  // Every node outside a graft stays as it is, so only one that holds the
  // edit's own range is checked piecewise.
  if (auto g = graft(d, a, b, ins); g && e.at >= g->first_old && e.at + e.removed <= g->last_old) {
    return commit_graft(d, a, b, ins, e, *g, check);
  }
  std::string nt;
  nt.reserve(d.text.size() - (b - a) + ins.size());
  nt.append(d.text, 0, a);
  nt += ins;
  nt.append(d.text, b, std::string::npos);
  Outcome<Parsed> np = parse_text(nt);
  if (!np.ok()) return refused();
  const Parsed& o = d.p;
  const Parsed& n = *np;
  if (n.nodes.size() + e.removed != o.nodes.size() + e.added) return refused();
  if (n.docs.size() != o.docs.size()) return refused();
  const bool same = unchanged(
      o, n, 0, static_cast<std::uint32_t>(o.nodes.size()), e,
      [&](std::uint32_t i) -> const NodeData& { return o.nodes[i]; },
      [&](std::uint32_t i) -> const NodeData& { return n.nodes[i]; });
  if (!same || !check(n, nt)) return refused();
  d.text = std::move(nt);
  d.p = std::move(np).value();
  d.p.text = d.text;
  d.log.push_back(e);
  ++d.generation;
  return Done();
}

}  // namespace ortavi_platform::yaml::detail
