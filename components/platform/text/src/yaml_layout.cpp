// Where the entries of a collection stand in the text.
#include <algorithm>

#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml::detail {

// Walks the children in document order and checks that the text between them holds only what the
// editor expects. Entries found before a mismatch stay in `entries`, so use them only after true,
// and call this once per Layout, as it appends.
bool Layout::build() {
  const NodeData& c = node(c_);
  const bool map = c.kind == Kind::mapping;
  const bool flow = c.style == Style::flow;
  // A single-pair mapping inside a flow sequence has flow style but no brace of its own.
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
      // An explicit "?" stops skip_gap short of the key, which refuses the mapping.
      if (t_.skip_gap(boundary, flow) != f.begin) return false;
      e.begin = f.begin;
      std::size_t q = f.end;
      while (t_.at(q) == ' ' || t_.at(q) == '\t') ++q;
      // A flow key without a colon, as in {a, b: 1}, is refused here.
      if (t_.at(q) != ':') return false;
      e.indicator = q;
      e.end = std::max(f.end, v.end);
      e.raw_end = std::max(f.raw_end, v.raw_end);
      if (v.end > v.begin && v.begin <= q) return false;
    } else {
      e.value = i;
      e.last = f.end_index;
      std::size_t q = t_.skip_gap(boundary, flow);
      if (flow) {
        if (q != f.begin || f.end <= f.begin) return false;
        e.begin = f.begin;
      } else {
        // The dash must stand before a non-empty item; for an empty one it may also be at the
        // item's own position.
        if (t_.at(q) != '-' || q >= f.begin + (f.end > f.begin ? 0 : 1)) return false;
        e.begin = q;
        e.indicator = q;
      }
      // Keeps the dash inside the entry when the item is empty: dash at 10, item end 10, entry end
      // 11.
      e.end = std::max<std::size_t>(f.end, e.begin + 1);
      e.raw_end = std::max<std::size_t>(f.raw_end, e.end);
    }
    boundary = e.raw_end;
    entries.push_back(e);
    i = e.last;
  }
  return true;
}

// Matches only direct values or items; a key's index or a deeper node gives nullopt.
std::optional<std::size_t> entry_of(const Layout& l, std::uint32_t v) {
  for (std::size_t j = 0; j < l.entries.size(); ++j) {
    if (l.entries[j].value == v) return j;
  }
  return std::nullopt;
}

bool has_anchor_or_alias(const Parsed& p, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (p.nodes[i].kind == Kind::alias || !p.anchor(p.nodes[i]).empty()) return true;
  }
  return false;
}

// Starts at `i` itself and climbs to the root. An alias repeats the whole anchored subtree, so a
// change below an anchor shows there too.
bool anchored_above(const Parsed& p, std::uint32_t i) {
  for (; i != kNone; i = p.nodes[i].parent) {
    if (!p.anchor(p.nodes[i]).empty()) return true;
  }
  return false;
}

}  // namespace ortavi_platform::yaml::detail
