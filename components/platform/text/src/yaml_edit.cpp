// Edits of the tree: replace, insert and remove entries by splicing text.
#include <algorithm>
#include <string>

#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml {

using detail::kNone;
using detail::NodeData;
using detail::resolve;

namespace {

using detail::anchored;
using detail::EditLog;
using detail::Entry;
using detail::entry_of;
using detail::Layout;
using detail::refused;
using detail::Text;

// Puts `v` as emitted text in place of node `i` and all below it. [a, b) starts as the node's own
// bytes and is moved or widened where the text would not parse at that spot. A document's root has
// no parent entry to look at.
Done replace_at(detail::TreeData& d, std::uint32_t i, const json::Value& v) {
  const auto& p = d.p;
  const NodeData& n = p.nodes[i];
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
      // An empty node has no bytes to replace, so the text goes in behind the indicator at the
      // earliest: in "key:" the colon is at 3, a = b = 4, giving "key: 5". Without the blank,
      // "key:5" would read as one scalar.
      a = b = std::max<std::size_t>(n.begin, ind == std::string::npos ? n.begin : ind + 1);
      ins = " " + s;
    } else if (ind != std::string::npos && t.only_space(ind + 1, n.begin) && d.text.find('\n', ind + 1) < n.begin) {
      a = ind + 1;  // "key:\n  block" becomes "key: flow"
      ins = " " + s;
    } else if (ind != std::string::npos && d.text.find('\n', ind + 1) < n.begin &&
               t.column(n.begin) <= t.column(l.entries[*j].begin)) {
      // A sequence at its key's column after comment lines: the flow value
      // taking its place must stand past the key's column.
      ins = std::string(t.column(l.entries[*j].begin) + 2 - t.column(n.begin), ' ') + s;
    }
  } else if (n.end == n.begin) {
    // An empty root may stand right behind a document marker: "---" followed by 5 without a blank
    // would read as the scalar "---5".
    const char prev = a == 0 ? '\n' : d.text[a - 1];
    if (prev != ' ' && prev != '\t' && prev != '\n') ins = " " + s;
  }
  // The removed count takes in the whole subtree: {a: 1, b: 2} is 5 nodes (the mapping, two keys,
  // two values), so a scalar in its place logs 5 removed and 1 added. commit refuses a parse whose
  // node count differs from that.
  EditLog e{i, n.end_index - i, detail::node_count(v), true};
  // Copied because commit may change the node array in place before it calls the check; `n` must
  // not be read in there.
  const std::uint32_t parent = n.parent;
  return detail::commit(d, a, b, ins, e, [&](const detail::Parsed& np, const std::string& nt) {
    return np.nodes[i].parent == parent && detail::reads_as(np, i, v, nt);
  });
}

// Adds an entry behind the last one of collection `c`. `key` must be set for a mapping and is not
// read for a sequence. No entry already there is rewritten, so anchors inside them are not looked
// for.
Done insert(detail::TreeData& d, std::uint32_t c, const std::string* key, const json::Value& v) {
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
  const std::string block_entry = map ? kt + ": " + s : "- " + s;
  std::size_t a = 0;
  std::size_t b = 0;
  std::string ins;
  if (n.style == Style::flow) {
    // Going in at the last entry's end, not at the bracket, keeps a trailing comma or blank valid:
    // "[1, 2]" takes ", 3" at offset 5.
    a = b = l.entries.empty() ? n.content + 1 : l.entries.back().end;
    ins = (l.entries.empty() ? "" : ", ") + (map ? kt + ": " + s : s);
    // An empty "{}" or "[]" in block context turns into a block collection.
    if (l.entries.empty() && n.props == 0 && n.end == n.content + 2) {
      // Only the bare two characters get here; "{ }" is longer and stays flow. Where no case below
      // applies, the flow text set above is used.
      const NodeData* parent = n.parent == kNone ? nullptr : &p.nodes[n.parent];
      if (parent == nullptr) {
        // In "--- {}" the braces are at column 4 and stay flow, since a block collection cannot
        // begin on the marker's line.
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
          // On a last line without a line break find gives npos, which is greater than any offset,
          // so that counts as the same line too.
          const bool same_line = d.text.find('\n', pe.begin) > n.content;
          if (parent->kind == Kind::mapping && same_line) {
            // "key: {}" becomes "key:" with "  a: 1" on the next line; starting behind the colon
            // drops the blank before the braces.
            a = pe.indicator + 1;
            b = n.end;
            ins = nl + std::string(t.column(pe.begin) + 2, ' ') + block_entry;
          } else if (parent->kind == Kind::sequence && same_line) {
            // "- {}" becomes "- a: 1": only the brackets are replaced, and the entry's column is
            // the one later entries line up with.
            a = n.content;
            b = n.end;
            ins = block_entry;
          }
        }
      }
    }
  } else {
    const Entry& last = l.entries.back();
    const std::size_t col = t.column(l.entries.front().begin);
    a = std::max(t.line_after(last.end), last.raw_end);
    // Comment lines that close the block stay above the new entry.
    while (a < t.size()) {
      const std::size_t ci = t.comment_indent(a);
      // With entries at column 2, a comment at column 2 or deeper is passed over; one at column 0
      // belongs to what encloses the block and stays below the new entry.
      if (ci == std::string::npos || ci < col) break;
      a = t.line_after(a);
    }
    b = a;
    ins = std::string(col, ' ') + block_entry + nl;
    // A file without a final line break keeps it that way, so that removing
    // the entry again gives back the same bytes.
    if (a == t.size() && a > 0 && d.text[a - 1] != '\n') {
      ins = nl + std::string(col, ' ') + block_entry;
    } else if (a == t.size() && a == 0) {
      ins = nl + ins;
    }
  }
  // Nodes are stored parent first, so the index just past the collection's subtree is where a new
  // last child lands.
  const std::uint32_t at = n.end_index;
  const std::uint32_t added = detail::node_count(v) + (map ? 1 : 0);
  return detail::commit(d, a, b, ins, EditLog{at, 0, added, false},
                        [&](const detail::Parsed& np, const std::string& nt) {
                          if (at >= np.nodes.size() || np.nodes[at].parent != c) return false;
                          // The text alone is not enough: a key such as 12 must read back as a
                          // string, not as a number.
                          if (map && (np.value(np.nodes[at]) != *key || !detail::reads_as_string(np, np.nodes[at]))) {
                            return false;
                          }
                          return detail::reads_as(np, map ? np.nodes[at].end_index : at, v, nt);
                        });
}

// `j` counts entries, not nodes. Each case below picks the bytes to cut so that the separators
// left over still parse.
Done remove_entry(detail::TreeData& d, std::uint32_t c, std::size_t j, Tree::Removal how) {
  const bool comments = how == Tree::Removal::with_comments;
  const auto& p = d.p;
  const NodeData& n = p.nodes[c];
  if (detail::anchored_above(p, c)) return anchored();
  Layout l(d, c);
  if (!l.build() || j >= l.entries.size()) return refused();
  const Entry& e = l.entries[j];
  if (detail::has_anchor_or_alias(p, e.first, e.last)) return anchored();
  const bool map = n.kind == Kind::mapping;
  // Read now, since the node may already hold its new count when the check runs. A mapping counts
  // keys and values apart, so one entry is 2 there.
  const std::uint32_t old_count = n.count;
  const std::uint32_t less = map ? 2 : 1;
  Text t(d.text);
  std::size_t a = 0, b = 0;
  std::string ins;
  EditLog log{e.first, e.last - e.first, 0, false};
  // Where the parent's ":" or "-" stands before this collection.
  std::size_t parent_indicator = std::string::npos;
  if (n.parent != kNone) {
    Layout pl(d, n.parent);
    if (pl.build()) {
      if (auto pj = entry_of(pl, c)) parent_indicator = pl.entries[*pj].indicator;
    }
  }
  if (l.entries.size() == 1 && n.style == Style::flow && !comments) {
    // The undo of an insertion into an empty flow collection: the entry's
    // own bytes only, so the blanks around it stay as they stood.
    a = e.begin;
    b = e.end;
  } else if (l.entries.size() == 1 && n.style == Style::flow) {
    a = n.content;
    b = n.end;
    ins = map ? "{}" : "[]";
    log = EditLog{c + 1, n.end_index - (c + 1), 0, false};
  } else if (l.entries.size() == 1) {
    // The last entry goes, with its comment lines: the collection prints as
    // an empty flow one, on its parent's line when nothing else is between.
    const std::size_t col = t.column(e.begin);
    a = n.content;
    if (comments && t.blank_before(a)) {
      // Comments are taken up to the line after the parent's indicator. Without a parent the bound
      // is the collection's own line, so comments above it stay.
      const std::size_t lower =
          parent_indicator == std::string::npos ? t.line_start(a) : t.line_after(parent_indicator);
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
    for (std::size_t q = t.line_after(b); comments && q < t.size(); q = t.line_after(q)) {
      const std::size_t ci = t.comment_indent(q);
      if (ci == std::string::npos || ci <= col) break;
      b = t.line_after(q) - 1;
    }
    // Node `c` itself must survive with its kind, hence "{}" or "[]" by kind; commit compares
    // style for scalars only, so block may turn into flow.
    ins = map ? "{}" : "[]";
    if (n.props == 0 && parent_indicator != std::string::npos && t.only_space(parent_indicator + 1, a)) {
      a = parent_indicator + 1;
      ins = map ? " {}" : " []";
    }
    log = EditLog{c + 1, n.end_index - (c + 1), 0, false};
  } else if (n.style == Style::flow) {
    // The comma goes with the entry: from "[1, 2, 3]" item 1 takes "2, " and the last item takes
    // ", 3". There are at least two entries here, so j - 1 exists.
    if (j + 1 < l.entries.size()) {
      a = e.begin;
      b = l.entries[j + 1].begin;
    } else {
      a = l.entries[j - 1].end;
      b = e.end;
    }
  } else if (t.blank_before(e.begin)) {
    const std::size_t col = t.column(e.begin);
    // Comment lines right above (no blank line between) go with the entry,
    // so do the deeper-indented comment lines right below it.
    std::size_t lower = t.line_start(e.begin);
    // The search upwards stops at the previous entry's end. For the first entry of a root
    // collection it does not start at all, which leaves the comments at the top of a document
    // alone.
    if (j > 0) {
      lower = std::max(t.line_after(l.entries[j - 1].end), l.entries[j - 1].raw_end);
    } else if (parent_indicator != std::string::npos) {
      lower = t.line_after(parent_indicator);
    }
    a = t.line_start(e.begin);
    while (comments && a > lower) {
      const std::size_t prev = t.line_start(a - 1);
      if (prev < lower) break;
      const std::size_t ci = t.comment_indent(prev);
      // The two loops split comments by depth: with entries at column 2, one at column 4 belongs
      // to the entry above it, one at column 2 or less to the entry below.
      if (ci == std::string::npos || ci > col) break;
      a = prev;
    }
    b = std::max(t.line_after(e.end), e.raw_end);
    while (comments && b < t.size()) {
      const std::size_t ci = t.comment_indent(b);
      if (ci == std::string::npos || ci <= col) break;
      b = t.line_after(b);
    }
    // The last line of a file without a final line break takes the line
    // break before it, which is the one its insertion added.
    if (b == t.size() && a > 0 && d.text.back() != '\n' && d.text[a - 1] == '\n') {
      // In "a: 1\nb: 2", removing b starts with a = 5 and b = 9; stepping back to 4 leaves "a: 1",
      // again without a final line break.
      a -= (a >= 2 && d.text[a - 2] == '\r') ? 2 : 1;
    }
  } else if (j + 1 < l.entries.size()) {
    // First entry on the line of its parent's "- ": the next one moves up.
    a = e.begin;
    b = l.entries[j + 1].begin;
  } else {
    return refused();
  }
  return detail::commit(d, a, b, ins, log, [&](const detail::Parsed& np, const std::string&) {
    return np.nodes[c].count + less == old_count || (l.entries.size() == 1 && np.nodes[c].count == 0);
  });
}

}  // namespace

Done Tree::set(Node mapping, std::string_view key, const json::Value& value) {
  try {
    const std::uint32_t c = resolve(*d_, mapping);
    if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return refused();
    if (auto v = find(mapping, key)) return replace_at(*d_, v->index, value);
    // The copy also keeps the key readable in insert's check if the view points into the text
    // being edited.
    const std::string k(key);
    return insert(*d_, c, &k, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Done Tree::remove(Node mapping, std::string_view key, Removal how) {
  try {
    const std::uint32_t c = resolve(*d_, mapping);
    if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return refused();
    const auto& nodes = d_->p.nodes;
    std::size_t j = 0;
    // Steps from key to key over the value between them, with `j` kept as the entry index
    // remove_entry expects.
    for (std::uint32_t k = c + 1; k < nodes[c].end_index; k = nodes[nodes[k].end_index].end_index, ++j) {
      if (nodes[k].kind == Kind::scalar && d_->p.value(nodes[k]) == key && detail::reads_as_string(d_->p, nodes[k])) {
        return remove_entry(*d_, c, j, how);
      }
    }
    // A key that is not there counts as removed, whereas remove_item refuses an index out of
    // range.
    return Done();
  } catch (const std::exception&) {
    return refused();
  }
}

Done Tree::replace(Node node, const json::Value& value) {
  try {
    const std::uint32_t i = resolve(*d_, node);
    if (i == kNone) return refused();
    return replace_at(*d_, i, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Done Tree::append(Node sequence, const json::Value& value) {
  try {
    const std::uint32_t c = resolve(*d_, sequence);
    if (c == kNone || d_->p.nodes[c].kind != Kind::sequence) return refused();
    return insert(*d_, c, nullptr, value);
  } catch (const std::exception&) {
    return refused();
  }
}

Done Tree::remove_item(Node sequence, std::size_t i, Removal how) {
  try {
    const std::uint32_t c = resolve(*d_, sequence);
    if (c == kNone || d_->p.nodes[c].kind != Kind::sequence || i >= d_->p.nodes[c].count) return refused();
    return remove_entry(*d_, c, i, how);
  } catch (const std::exception&) {
    return refused();
  }
}

}  // namespace ortavi_platform::yaml
