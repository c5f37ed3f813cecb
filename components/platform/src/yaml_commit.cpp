// The checked splice every edit goes through.
//
// An edit splices the text, parses the result again and checks it before
// taking it: the edited node reads back as the value written, and every
// node outside it reads exactly as before (kind, text, anchor, tag and
// parent). Anything else rolls the edit back.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml::detail {

AppError refused() {
  return AppError::make("YAML_EDIT_REFUSED", "无法安全修改此 YAML 节点", false);
}
AppError anchored() {
  return AppError::make("YAML_EDIT_REFUSED", "YAML 节点含锚点或别名，无法安全修改", false);
}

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
// None when the edit is of another kind; the caller then parses it all.
std::optional<Parsed> graft(const TreeData& d, std::size_t a, std::size_t b, const std::string& ins,
                            const std::string& nt) {
  const Parsed& o = d.p;
  const Text t(d.text);
  if (o.odd_breaks) return std::nullopt;  // lines here end in LF only
  for (const Document& doc : o.docs) {
    if (doc.root == kNone || doc.tag_directives) continue;
    const std::uint32_t r = doc.root;
    const NodeData& root = o.nodes[r];
    if (root.style != Style::block || root.props != 0 || t.column(root.content) != 0) continue;
    if (a < t.line_start(root.content)) continue;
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
      if (q < t.size() && t.at(q) != '\n' && t.at(q) != '#') break;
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
    const std::uint32_t first_old = j0 < n ? l.entries[j0].first : root.end_index;
    const std::uint32_t last_old = j1 < n ? l.entries[j1].first : root.end_index;
    if (has_anchor_or_alias(o, first_old, last_old)) return std::nullopt;
    const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(ins.size()) - static_cast<std::ptrdiff_t>(b - a);
    const std::size_t ra = bounds[j0];
    const std::size_t rb = bounds[j1];
    auto fr = parse_text(std::string_view(nt).substr(ra, rb + delta - ra));
    if (!fr.ok() || fr->docs.size() != 1 || fr->docs[0].root != 0) return std::nullopt;
    const Parsed& f = *fr;
    const NodeData& froot = f.nodes[0];
    if (froot.kind != root.kind || froot.style != Style::block || froot.props != 0) return std::nullopt;
    if (has_anchor_or_alias(f, 0, static_cast<std::uint32_t>(f.nodes.size()))) return std::nullopt;

    const std::uint32_t added = static_cast<std::uint32_t>(f.nodes.size() - 1);
    const std::uint32_t removed = last_old - first_old;
    const auto shift = [&](std::uint32_t i) { return i == kNone || i < last_old ? i : i - removed + added; };
    const auto moved = [&](std::uint32_t pos) { return static_cast<std::uint32_t>(pos + delta); };
    std::uint32_t old_children = 0;
    for (std::uint32_t c = first_old; c < last_old; c = o.nodes[c].end_index) ++old_children;

    Parsed np;
    np.odd_breaks = o.odd_breaks;
    np.values = o.values;
    np.values += f.values;
    np.props = o.props;
    np.props.insert(np.props.end(), f.props.begin(), f.props.end());
    np.nodes.reserve(o.nodes.size() - removed + added);
    np.nodes.insert(np.nodes.end(), o.nodes.begin(), o.nodes.begin() + first_old);
    for (std::size_t k = 1; k < f.nodes.size(); ++k) {
      NodeData x = f.nodes[k];
      x.parent = x.parent == 0 ? r : first_old + x.parent - 1;
      x.end_index = first_old + x.end_index - 1;
      x.begin += ra;
      x.content += ra;
      x.end += ra;
      x.raw_end += ra;
      x.voff += static_cast<std::uint32_t>(o.values.size());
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
    if (j0 == 0) nr.begin = nr.content = static_cast<std::uint32_t>(froot.content + ra);
    if (nr.count == 0) return std::nullopt;
    nr.end = nr.raw_end = nr.content;
    for (std::uint32_t c = r + 1; c < nr.end_index; c = np.nodes[c].end_index) {
      nr.end = std::max(nr.end, np.nodes[c].end);
      nr.raw_end = std::max(nr.raw_end, np.nodes[c].raw_end);
    }
    for (Document x : o.docs) {
      if (x.root != kNone) x.root = shift(x.root);
      if (x.begin >= rb && x.begin > doc.begin) x.begin += delta;
      if (x.end >= rb) x.end += delta;
      np.docs.push_back(x);
    }
    return np;
  }
  return std::nullopt;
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

Status commit(TreeData& d, std::size_t a, std::size_t b, const std::string& ins, EditLog e,
              const std::function<bool(const Parsed&, const std::string&)>& check) {
  std::string nt;
  nt.reserve(d.text.size() - (b - a) + ins.size());
  nt.append(d.text, 0, a);
  nt += ins;
  nt.append(d.text, b, std::string::npos);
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
  if (n.nodes.size() + e.removed != o.nodes.size() + e.added) return refused();
  if (n.docs.size() != o.docs.size()) return refused();
  auto map = [&](std::uint32_t i) -> std::uint32_t {
    if (i == kNone || i < e.at) return i;
    if (i < e.at + e.removed) return kNone;
    return i - e.removed + e.added;
  };
  for (std::uint32_t i = 0; i < o.nodes.size(); ++i) {
    if (i >= e.at && i < e.at + e.removed) continue;
    const NodeData& x = o.nodes[i];
    const NodeData& y = n.nodes[map(i)];
    if (x.kind != y.kind || o.value(x) != n.value(y) || o.anchor(x) != n.anchor(y) || o.tag(x) != n.tag(y) ||
        map(x.parent) != y.parent || (x.kind == Kind::scalar && x.style != y.style)) {
      return refused();
    }
  }
  if (!check(n, nt)) return refused();
  d.text = std::move(nt);
  d.p = std::move(np).value();
  d.log.push_back(e);
  ++d.generation;
  return ok_status();
}


}  // namespace ortavi_platform::yaml::detail
