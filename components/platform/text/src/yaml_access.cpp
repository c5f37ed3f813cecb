// The tree's handles and read accessors.
//
// Node handles survive edits through a log of which pre-order ranges each
// edit replaced.
#include <string>
#include <utility>

#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml {

namespace detail {

// Replays each edit made since the handle's generation; log[g] describes the step from generation
// g to g + 1. With at 5, removed 3 and added 1, index 4 stays, 6 is gone and 9 becomes 7. A result
// other than kNone is a valid index into nodes.
std::uint32_t resolve(const TreeData& d, Node n) {
  if (n.generation > d.generation) return kNone;
  std::uint32_t i = n.index;
  for (std::uint32_t g = n.generation; g < d.generation && i != kNone; ++g) {
    const EditLog& e = d.log[g];
    if (i < e.at) continue;
    if (i < e.at + e.removed) {
      // With keep set, the node at the start of the replaced range retains its handle, while
      // handles to the rest of that range die.
      i = (e.keep && i == e.at) ? i : kNone;
    } else {
      i = i - e.removed + e.added;
    }
  }
  return i < d.p.nodes.size() ? i : kNone;
}

}  // namespace detail

using detail::kNone;
using detail::NodeData;
using detail::resolve;

Tree::Tree(std::unique_ptr<detail::TreeData> data) : d_(std::move(data)) {}
// A moved-from tree has no data, and the accessors dereference d_ unchecked, so only assign to it
// or destroy it.
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

// Parsing works on the tree's own copy of the text. Standard exceptions thrown on the way, such as
// a failed allocation, are turned into the invalid_text refusal.
Outcome<Tree> Tree::parse(std::string_view text) {
  try {
    auto d = std::make_unique<detail::TreeData>();
    d->text.assign(text);
    ORTAVI_ASSIGN(d->p, detail::parse_text(d->text));
    return Tree(std::move(d));
  } catch (const std::exception&) {
    return detail::invalid_text();
  }
}

// Returns the stored text itself, not a rendering of the nodes; the reference belongs to the tree.
const std::string& Tree::print() const { return d_->text; }

std::size_t Tree::documents() const { return d_->p.docs.size(); }

std::optional<Node> Tree::root(std::size_t document) const {
  if (document >= d_->p.docs.size() || d_->p.docs[document].root == kNone) return std::nullopt;
  return Node{d_->p.docs[document].root, d_->generation};
}

bool Tree::valid(Node node) const { return resolve(*d_, node) != kNone; }

namespace {
// The pointer aims into the nodes vector and is null for a dead handle, which each accessor below
// turns into a neutral default.
const NodeData* data(const detail::TreeData& d, Node n) {
  const std::uint32_t i = resolve(d, n);
  return i == kNone ? nullptr : &d.p.nodes[i];
}
}  // namespace

// A dead handle also reports scalar, so use valid() to tell the two apart.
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
  // Keys and values are counted as separate children, so a mapping with count 6 has three pairs.
  if (n->kind == Kind::mapping) return n->count / 2;
  if (n->kind == Kind::sequence) return n->count;
  return 0;
}

namespace {
// The i-th child of a collection, counting every node (keys and values).
std::uint32_t child(const detail::TreeData& d, std::uint32_t c, std::size_t i) {
  // Nodes lie in pre-order: the first child follows its parent directly, and end_index leads past
  // a whole subtree to the next sibling. The cost grows with i, and the caller must check that i
  // is in range.
  std::uint32_t k = c + 1;
  for (std::size_t j = 0; j < i; ++j) k = d.p.nodes[k].end_index;
  return k;
}
}  // namespace

Node Tree::key(Node mapping, std::size_t i) const {
  const std::uint32_t c = resolve(*d_, mapping);
  if (c == kNone || i >= size(mapping)) return Node{kNone, d_->generation};
  // Children alternate between key and value, so pair 1 has its key at child 2 and its value at
  // child 3.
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

// Returns the value of the first matching key. A key with the same text that doesn't read as a
// string is passed over, as are keys that are collections.
std::optional<Node> Tree::find(Node mapping, std::string_view key) const {
  const std::uint32_t c = resolve(*d_, mapping);
  if (c == kNone || d_->p.nodes[c].kind != Kind::mapping) return std::nullopt;
  const auto& nodes = d_->p.nodes;
  for (std::uint32_t k = c + 1; k < nodes[c].end_index;) {
    // The end of the key's subtree is where its value starts, and the end of the value's is the
    // next key.
    const std::uint32_t v = nodes[k].end_index;
    if (nodes[k].kind == Kind::scalar && d_->p.value(nodes[k]) == key && detail::reads_as_string(d_->p, nodes[k])) {
      return Node{v, d_->generation};
    }
    k = nodes[v].end_index;
  }
  return std::nullopt;
}

// Returns a position to pass to item(), not a node. Items that aren't mappings or lack a matching
// "id" are skipped but still counted, because n advances in the loop header.
std::optional<std::size_t> Tree::find_id(Node sequence, std::string_view id) const {
  const std::uint32_t c = resolve(*d_, sequence);
  if (c == kNone || d_->p.nodes[c].kind != Kind::sequence) return std::nullopt;
  const auto& nodes = d_->p.nodes;
  std::size_t n = 0;
  for (std::uint32_t i = c + 1; i < nodes[c].end_index; i = nodes[i].end_index, ++n) {
    if (nodes[i].kind != Kind::mapping) continue;
    auto v = find(Node{i, d_->generation}, "id");
    if (!v) continue;
    // The handle from find carries the current generation, so its index can be used directly
    // without resolve.
    const NodeData& s = nodes[v->index];
    if (s.kind == Kind::scalar && d_->p.value(s) == id && detail::reads_as_string(d_->p, s)) return n;
  }
  return std::nullopt;
}

}  // namespace ortavi_platform::yaml
