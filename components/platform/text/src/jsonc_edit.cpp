// Edits of the JSONC tree that keep every untouched byte.
#include "jsonc_internal.hpp"

namespace ortavi_platform::jsonc {

using detail::Access;
using detail::Piece;
using detail::PieceKind;
using Pieces = std::vector<Piece>;

namespace {

// Adds, replaces and removes object members in a parsed tree by changing as few pieces of a
// container as possible, so text that is not touched prints as it was read. An edit first reads
// its surroundings: the nesting depth, the nearest layout to imitate, and the indentation of the
// line it works on. It then builds new nodes from the value model and splices them, with their
// commas, blanks and line ends, into the piece list. Surroundings have to be read before the
// splice, since indexes and piece pointers go stale with it. Depth is checked before anything
// changes, so a refused edit leaves the tree as it was.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

Piece trivia(PieceKind kind, std::string text) { return Piece{kind, std::move(text), nullptr, nullptr}; }
Piece comma() { return trivia(PieceKind::kComma, ","); }

// Looks only at the container's own pieces: a line end inside a nested value or inside a block
// comment does not count. spans_lines is the check that goes deeper.
bool has_newline(const Pieces& ps) {
  for (const auto& p : ps) {
    if (p.kind == PieceKind::kNewline) return true;
  }
  return false;
}

bool blank_only(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// Whether the printed node runs over more than one line.
bool spans_lines(const Node& n) {
  // The cast only serves as_container, which takes a mutable pointer; the node is just read here.
  const Container* c = detail::as_container(const_cast<Node*>(&n));
  if (c == nullptr) return false;
  for (const auto& p : Access::pieces(*c)) {
    if (p.kind == PieceKind::kNewline) return true;
    if (p.kind == PieceKind::kComment && p.text.find_first_of("\r\n") != std::string::npos) return true;
    if (p.kind == PieceKind::kElement && spans_lines(*p.element)) return true;
    if (p.kind == PieceKind::kMember) {
      const Member& m = *p.member;
      // The gaps around a colon are kept as raw strings in the member, not as pieces, so their
      // line ends need a test of their own.
      if (Access::before_colon(m).find_first_of("\r\n") != std::string::npos ||
          Access::after_colon(m).find_first_of("\r\n") != std::string::npos || spans_lines(m.value())) {
        return true;
      }
    }
  }
  return false;
}

// Arrays and objects from the root down to `n`, `n` included.
int depth_of(const Node* n) {
  // The root container counts as 1, matching the depth the parser counts, so kMaxDepth minus this
  // result is the number of levels a new value may still add.
  int d = 0;
  for (; n != nullptr; n = Access::parent(*n)) {
    if (n->kind() == Node::Kind::kObject || n->kind() == Node::Kind::kArray) ++d;
  }
  return d;
}

// Whether `v` nests more than `budget` arrays and objects.
bool deeper_than(const json::Value& v, int budget) {
  if (!v.is_structured()) return false;
  // An empty array or object takes up a level too. With a budget of 1, an array of numbers fits,
  // but an array holding an empty array does not: the inner one arrives here with budget 0.
  // Stopping here also bounds the recursion for very deep values.
  if (budget <= 0) return true;
  for (const auto& child : v) {
    if (deeper_than(child, budget - 1)) return true;
  }
  return false;
}

// Index of the piece holding `child` (a member's value or an element).
std::size_t index_of(const Container& c, const Node* child) {
  // The search compares addresses, not contents, so equal values in one container are told apart.
  const Pieces& ps = Access::pieces(c);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].kind == PieceKind::kMember && &ps[i].member->value() == child) return i;
    if (ps[i].kind == PieceKind::kElement && ps[i].element.get() == child) return i;
  }
  return kNone;
}

std::size_t index_of_member(const Object& o, const Member* m) {
  const Pieces& ps = Access::pieces(o);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].kind == PieceKind::kMember && ps[i].member.get() == m) return i;
  }
  return kNone;
}

// The indentation of an item that begins a line, or none.
const std::string* line_start_indent(const Pieces& ps, std::size_t i) {
  // An item in column zero yields a pointer to this empty string, which differs from the null
  // result for an item that does not begin a line. Other results point into the piece list, so
  // callers copy the text before they change the list.
  static const std::string empty;
  if (i >= 1 && ps[i - 1].kind == PieceKind::kNewline) return &empty;
  if (i >= 2 && ps[i - 1].kind == PieceKind::kSpace && ps[i - 2].kind == PieceKind::kNewline) {
    return &ps[i - 1].text;
  }
  return nullptr;
}

// The blanks that open the line on which `n` begins.
std::string line_indent(const Node* n) {
  for (;;) {
    Node* parent = Access::parent(*n);
    // A root container has no pieces before it, so its indentation comes from what the parser
    // noted in DocInfo.
    if (parent == nullptr) {
      const Container* c = detail::as_container(const_cast<Node*>(n));
      return c != nullptr ? Access::info(*c)->root_indent : std::string();
    }
    const Container& pc = *detail::as_container(parent);
    const Pieces& ps = Access::pieces(pc);
    std::size_t idx = index_of(pc, n);
    for (std::size_t j = idx; j-- > 0;) {
      if (ps[j].kind == PieceKind::kNewline) {
        // Blanks count only when they directly follow the line end and stand before the item. With
        // a line end, four blanks and a member, the result is the four blanks; with a comment in
        // column zero before the member it is empty.
        return (j + 1 < idx && ps[j + 1].kind == PieceKind::kSpace) ? ps[j + 1].text : std::string();
      }
    }
    n = parent;  // begins on the line of its container's bracket
  }
}

// First comma after the item at `i`, before the next item.
std::size_t own_comma(const Pieces& ps, std::size_t i) {
  // Stopping at the next item keeps a later item's comma from being taken for this one's. Blanks,
  // line ends and comments between the item and its comma are stepped over.
  for (std::size_t j = i + 1; j < ps.size(); ++j) {
    if (ps[j].kind == PieceKind::kComma) return j;
    if (ps[j].kind == PieceKind::kMember || ps[j].kind == PieceKind::kElement) return kNone;
  }
  return kNone;
}

std::size_t last_member(const Pieces& ps) {
  for (std::size_t j = ps.size(); j-- > 0;) {
    if (ps[j].kind == PieceKind::kMember) return j;
  }
  return kNone;
}

// The strings are ready to insert as they stand. An empty colon or item_sep means compact text,
// and code that inserts item_sep leaves the space piece out when it is empty.
struct Style {
  std::string newline;
  std::string unit;
  std::string colon;     // after a member's colon
  std::string item_sep;  // after a comma on one line
};

// The layout of new text follows the nearest members that show one.
Style style_for(const Object& o) {
  const detail::DocInfo& info = *Access::info(o);
  // Fallbacks for a document that shows nothing: two spaces a level and one space after a colon.
  Style st{info.newline, info.unit.empty() ? std::string("  ") : info.unit, " ", ""};
  bool colon_found = false;
  bool sep_found = false;
  // The walk goes outward from the object and, within each object, from the last member back, so
  // the closest example wins. Arrays on the way are passed over, and each of the two facts may
  // come from a different object.
  for (const Node* n = &o; n != nullptr && !(colon_found && sep_found); n = Access::parent(*n)) {
    if (n->kind() != Node::Kind::kObject) continue;
    const Pieces& ps = Access::pieces(*static_cast<const Container*>(n));
    const bool one_line = !has_newline(ps);  // only these show how items sit on a line
    for (std::size_t j = ps.size(); j-- > 0;) {
      // A gap that holds a comment or a line end is no model for new members. An empty gap is one,
      // and makes new members compact too.
      if (!colon_found && ps[j].kind == PieceKind::kMember && blank_only(Access::after_colon(*ps[j].member))) {
        st.colon = Access::after_colon(*ps[j].member);
        colon_found = true;
      }
      if (!sep_found && one_line && ps[j].kind == PieceKind::kComma && j + 1 < ps.size()) {
        if (ps[j + 1].kind == PieceKind::kMember) {
          st.item_sep.clear();
          sep_found = true;
        } else if (ps[j + 1].kind == PieceKind::kSpace && j + 2 < ps.size() && ps[j + 2].kind == PieceKind::kMember) {
          st.item_sep = ps[j + 1].text;
          sep_found = true;
        }
      }
    }
  }
  // With no separator to copy, the colon decides. Appending b to {"a":1} gives {"a":1,"b":2},
  // while {"a": 1} gives {"a": 1, "b": 2}.
  if (!sep_found && !st.colon.empty()) st.item_sep.assign(1, ' ');
  return st;
}

std::unique_ptr<Node> make_node(const json::Value& v, Node* parent, detail::DocInfo* info, const Style& st,
                                const std::string& base, bool one_line);

// Calls make_node for the value, which calls back here for nested objects; that is why make_node
// is declared above.
std::unique_ptr<Member> make_member(std::string_view name, const json::Value& v, Object* parent, const Style& st,
                                    const std::string& base, bool one_line) {
  std::unique_ptr<Member> m(Access::new_member());
  Access::raw_name(*m) = json::write(json::Value(std::string(name)));
  // The name is decoded from the spelling just written, as the parser does it, so the two forms
  // agree.
  Access::name(*m) = detail::decode_string(Access::raw_name(*m));
  Access::after_colon(*m) = st.colon;
  Access::parent(*m) = parent;
  Access::value(*m) = make_node(v, parent, Access::info(*parent), st, base, one_line);
  return m;
}

// Writes a value of the value model: objects with sorted keys, one item a
// line indented one step deeper than `base`, or all on one line.
std::unique_ptr<Node> make_node(const json::Value& v, Node* parent, detail::DocInfo* info, const Style& st,
                                const std::string& base, bool one_line) {
  if (!v.is_structured()) {
    std::string text = json::write(v);
    Node::Kind kind = Node::Kind::kNumber;
    if (v.is_string()) {
      kind = Node::Kind::kString;
    } else if (v.is_boolean()) {
      kind = v.get<bool>() ? Node::Kind::kTrue : Node::Kind::kFalse;
    } else if (text == "null") {
      kind = Node::Kind::kNull;  // also a number that is not finite
    }
    return std::unique_ptr<Node>(Access::new_scalar(kind, parent, std::move(text)));
  }
  std::unique_ptr<Node> holder(v.is_object() ? static_cast<Node*>(Access::new_object(parent, info))
                                             : static_cast<Node*>(Access::new_array(parent, info)));
  auto* c = static_cast<Container*>(holder.get());
  Pieces& ps = Access::pieces(*c);
  // An empty container gets no pieces and prints as bare brackets even in the multi-line layout.
  if (v.empty()) return holder;
  const std::string inner = base + st.unit;
  bool first = true;
  // The comma goes in front of each item but the first, so the last item has none. In the
  // multi-line layout an item is a line end, the inner indentation, then the item; empty strings
  // never become space pieces.
  auto put = [&](Piece item) {
    if (!first) ps.push_back(comma());
    if (one_line) {
      if (!first && !st.item_sep.empty()) ps.push_back(trivia(PieceKind::kSpace, st.item_sep));
    } else {
      ps.push_back(trivia(PieceKind::kNewline, st.newline));
      if (!inner.empty()) ps.push_back(trivia(PieceKind::kSpace, inner));
    }
    ps.push_back(std::move(item));
    first = false;
  };
  if (v.is_object()) {
    auto* obj = static_cast<Object*>(c);
    for (auto it = v.begin(); it != v.end(); ++it) {
      put(Piece{PieceKind::kMember, {}, make_member(it.key(), it.value(), obj, st, inner, one_line), nullptr});
    }
  } else {
    for (const auto& e : v) {
      put(Piece{PieceKind::kElement, {}, nullptr, make_node(e, c, info, st, inner, one_line)});
    }
  }
  // The closing bracket gets its own line, indented like the line that opened the container. With
  // an empty base and a unit of two spaces, {"a":1} becomes a line end, two spaces, the member and
  // a line end.
  if (!one_line) {
    ps.push_back(trivia(PieceKind::kNewline, st.newline));
    if (!base.empty()) ps.push_back(trivia(PieceKind::kSpace, base));
  }
  return holder;
}

// The comments between a value's brackets, nested ones too, in text order.
void comments_in(const Node& n, std::vector<std::string>& out) {
  const Container* c = detail::as_container(const_cast<Node*>(&n));
  if (c == nullptr) return;
  for (const auto& p : Access::pieces(*c)) {
    if (p.kind == PieceKind::kComment) out.push_back(p.text);
    if (p.kind == PieceKind::kMember) comments_in(p.member->value(), out);
    if (p.kind == PieceKind::kElement) comments_in(*p.element, out);
  }
}

template <class... P>
void insert_at(Pieces& ps, std::size_t at, P&&... items) {
  // Pieces own their nodes through unique_ptr and cannot be copied, which rules out an initializer
  // list. The array is moved in with one insert, so the index refers to the list as it was before
  // the call.
  Piece arr[] = {std::forward<P>(items)...};
  ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(std::begin(arr)),
            std::make_move_iterator(std::end(arr)));
}

}  // namespace

// Does not look the name up: a name already present is added a second time, so callers that want
// one member per name search first, as object_member does. The result points to a member this
// object owns, and stays valid when the piece list grows because the list holds only the owning
// pointer.
Outcome<Member*, Refusal> Object::append(std::string_view name, const json::Value& value) {
  if (deeper_than(value, kMaxDepth - depth_of(this))) return detail::too_deep();
  Pieces& ps = Access::pieces(*this);
  const Style st = style_for(*this);
  const std::size_t last = last_member(ps);
  const bool multi = has_newline(ps);
  Member* added = nullptr;
  // The member is moved into the list at once, so its address is noted here for the result.
  auto member = [&](const std::string& base, bool one_line) {
    auto m = make_member(name, value, this, st, base, one_line);
    added = m.get();
    return Piece{PieceKind::kMember, {}, std::move(m), nullptr};
  };
  auto space = [](const std::string& s) { return trivia(PieceKind::kSpace, s); };
  auto newline = [&] { return trivia(PieceKind::kNewline, st.newline); };

  if (last == kNone) {
    Node* parent = Access::parent(*this);
    // A first member gets its own line when the object already holds a line end, is the root, or
    // sits in a container that is itself spread over lines. Otherwise it stays between the
    // brackets on the same line.
    const bool expand = multi || parent == nullptr || has_newline(Access::pieces(*detail::as_container(parent)));
    const std::string base = line_indent(this);
    const std::string indent = base + st.unit;
    if (!expand) {
      // Blanks between empty brackets are taken as padding and repeated on the far side: { }
      // becomes { "a": 1 }.
      if (ps.size() == 1 && ps[0].kind == PieceKind::kSpace) {
        std::string pad = ps[0].text;
        ps.push_back(member(base, true));
        ps.push_back(space(pad));
      } else {
        ps.push_back(member(base, true));
      }
    } else if (multi) {
      // Finds the place after the last line end, which exists because multi is true. The new line
      // goes there, below any comment lines, and the blanks already in front of the closing brace
      // stay in front of it.
      std::size_t k = ps.size();
      while (ps[k - 1].kind != PieceKind::kNewline) --k;
      insert_at(ps, k, space(indent), member(indent, false), newline());
      if (indent.empty()) ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      // Blanks would be left hanging at the end of the opening line, so they go; comments stay
      // beside the bracket. The member and the closing brace then each get a line.
      std::erase_if(ps, [](const Piece& p) { return p.kind == PieceKind::kSpace; });
      ps.push_back(newline());
      if (!indent.empty()) ps.push_back(space(indent));
      ps.push_back(member(indent, false));
      ps.push_back(newline());
      if (!base.empty()) ps.push_back(space(base));
    }
    return added;
  }

  std::size_t c = own_comma(ps, last);
  const bool trailing = c != kNone;
  // A one-line object stays on one line, and a trailing comma is carried over: {"a": 1,} becomes
  // {"a": 1, "b": 2,}. Inserting right behind the last member or its comma leaves padding before
  // the closing brace in place.
  if (!multi) {
    if (trailing) {
      if (st.item_sep.empty()) {
        insert_at(ps, c + 1, member(std::string(), true), comma());
      } else {
        insert_at(ps, c + 1, space(st.item_sep), member(std::string(), true), comma());
      }
    } else if (st.item_sep.empty()) {
      insert_at(ps, last + 1, comma(), member(std::string(), true));
    } else {
      insert_at(ps, last + 1, comma(), space(st.item_sep), member(std::string(), true));
    }
    return added;
  }

  std::string indent;
  bool found = false;
  // Takes the indentation of the last member that begins a line. Members sharing a line with an
  // earlier one tell nothing, and if none begins a line the step is added to this object's own
  // indentation.
  for (std::size_t j = last + 1; j-- > 0 && !found;) {
    if (ps[j].kind != PieceKind::kMember) continue;
    if (const std::string* s = line_start_indent(ps, j)) {
      indent = *s;
      found = true;
    }
  }
  if (!found) indent = line_indent(this) + st.unit;
  if (!trailing) {
    // The comma goes directly behind the member, ahead of any comment on that line. Put after a
    // line comment, it would become part of the comment.
    insert_at(ps, last + 1, comma());
    c = last + 1;
  }
  std::size_t f = c + 1;
  while (f < ps.size() && (ps[f].kind == PieceKind::kSpace || ps[f].kind == PieceKind::kComment)) ++f;
  Pieces line;
  // The last member's line is complete, comment included, so the new line goes below it and the
  // comment stays with its member. Comment lines further down end up after the new member.
  if (f < ps.size() && ps[f].kind == PieceKind::kNewline) {
    if (!indent.empty()) line.push_back(space(indent));
    line.push_back(member(indent, false));
    if (trailing) line.push_back(comma());
    line.push_back(newline());
    ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(f + 1), std::make_move_iterator(line.begin()),
              std::make_move_iterator(line.end()));
  } else {
    // The closing brace shares the last member's line.
    std::size_t g = ps.size();
    while (g > c + 1 && ps[g - 1].kind == PieceKind::kSpace) --g;
    line.push_back(newline());
    if (!indent.empty()) line.push_back(space(indent));
    line.push_back(member(indent, false));
    if (trailing) line.push_back(comma());
    ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(g), std::make_move_iterator(line.begin()),
              std::make_move_iterator(line.end()));
  }
  return added;
}

Outcome<Object*, Refusal> Object::object_member(std::string_view name) {
  // A member found is used as it is, whatever its value: it is not replaced by an object, and the
  // result is what as_object gives for it. Only an absent name leads to an append, which may be
  // refused for depth.
  if (Member* m = find(name)) return m->value().as_object();
  auto m = append(name, json::Value::object());
  if (!m.ok()) return m.failure();
  return (*m)->value().as_object();
}

// Works in four steps: choose the range of pieces that goes, collect the comments in it if they
// are wanted, erase and put those comments back, then mend the comma of the member before. The
// member is destroyed by the erase, so pointers to it or into its value are dead afterwards. A
// member that is not in this object changes nothing.
void Object::remove(Member* m, Comments comments) {
  Pieces& ps = Access::pieces(*this);
  const std::size_t i = index_of_member(*this, m);
  if (i == kNone) return;
  std::string indent;
  if (const std::string* s = line_start_indent(ps, i)) {
    // Copied now, because the piece it points to may be erased before the kept comments are
    // written.
    indent = *s;
  } else {
    indent = line_indent(this) + style_for(*this).unit;
  }
  const std::size_t n = ps.size();
  bool last = true;
  for (std::size_t j = i + 1; j < n; ++j) {
    if (ps[j].kind == PieceKind::kMember) last = false;
  }
  const std::size_t c = own_comma(ps, i);
  const bool had_comma = c != kNone;
  // From here on b is where the blanks before the member start, e0 lies just past the member and
  // its comma, and f lies past the blanks and comments that follow on the same line.
  const std::size_t e0 = had_comma ? c + 1 : i + 1;
  std::size_t b = i;
  while (b > 0 && ps[b - 1].kind == PieceKind::kSpace) --b;
  const bool starts_line = b > 0 && ps[b - 1].kind == PieceKind::kNewline;
  const bool at_open = b == 0;
  std::size_t f = e0;
  while (f < n && (ps[f].kind == PieceKind::kSpace || ps[f].kind == PieceKind::kComment)) ++f;
  const bool ends_line = f < n && ps[f].kind == PieceKind::kNewline;
  // A one-line comment in front of the member on its line goes with the line.
  std::size_t bc = b;
  while (bc > 0 &&
         (ps[bc - 1].kind == PieceKind::kSpace ||
          (ps[bc - 1].kind == PieceKind::kComment && ps[bc - 1].text.find_first_of("\r\n") == std::string::npos))) {
    --bc;
  }
  const bool line_from_bc = bc > 0 && ps[bc - 1].kind == PieceKind::kNewline;

  std::size_t from;
  std::size_t to;
  // The member has its line to itself, apart from comments. The range runs from the line's first
  // piece through its line end, so the neighbouring lines close up with no blank line between
  // them.
  if (line_from_bc && ends_line) {
    from = bc;
    to = f + 1;
  } else if ((starts_line || at_open) && ends_line) {
    from = b;
    // A member right behind the opening bracket keeps the line end after it, so the next member
    // still starts its own line.
    to = starts_line ? f + 1 : f;
  } else if (!last) {
    // Another member follows on the line. The blanks after the comma go and those before the
    // member stay: removing a from { "a": 1, "b": 2 } leaves { "b": 2 }.
    from = i;
    to = e0;
    while (to < n && ps[to].kind == PieceKind::kSpace) ++to;
  } else {
    // The closing brace follows on the member's line: join it to the line
    // before, unless that line ends in a line comment.
    const bool after_line_comment =
        starts_line && b >= 2 && ps[b - 2].kind == PieceKind::kComment && ps[b - 2].text.compare(0, 2, "//") == 0;
    from = starts_line && !after_line_comment ? b - 1 : b;
    to = e0;
  }
  std::vector<std::string> kept;
  if (comments == Comments::keep) {
    // Only comments inside the range are at risk; others stay where they are. The removed value's
    // own comments are gathered at the member's position, which keeps them in text order, and this
    // has to happen before the erase.
    for (std::size_t j = from; j < to; ++j) {
      if (ps[j].kind == PieceKind::kComment) kept.push_back(ps[j].text);
      if (j == i) comments_in(m->value(), kept);
    }
  }
  ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(from), ps.begin() + static_cast<std::ptrdiff_t>(to));
  if (!kept.empty()) {
    // Lines of their own where the member's line went, else beside what
    // follows; a line comment always ends its line.
    const std::string& newline = Access::info(*this)->newline;
    const bool whole_lines = from == 0 ? false : ps[from - 1].kind == PieceKind::kNewline;
    Pieces put;
    for (const auto& text : kept) {
      const bool line_comment = text.compare(0, 2, "//") == 0;
      if (whole_lines) {
        if (!indent.empty()) put.push_back(trivia(PieceKind::kSpace, indent));
        put.push_back(trivia(PieceKind::kComment, text));
        put.push_back(trivia(PieceKind::kNewline, newline));
        continue;
      }
      // Beside other text a comment is set off by a space, except directly behind the opening
      // bracket.
      if (from != 0 || !put.empty()) put.push_back(trivia(PieceKind::kSpace, " "));
      put.push_back(trivia(PieceKind::kComment, text));
      // Whatever follows, be it a member or the closing brace, has to start on a new line, or the
      // comment would swallow it.
      if (line_comment) {
        put.push_back(trivia(PieceKind::kNewline, newline));
        if (!indent.empty()) put.push_back(trivia(PieceKind::kSpace, indent));
      }
    }
    if (!whole_lines && (put.back().kind == PieceKind::kComment) && from < ps.size() &&
        ps[from].kind != PieceKind::kSpace && ps[from].kind != PieceKind::kNewline) {
      put.push_back(trivia(PieceKind::kSpace, " "));
    }
    ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(from), std::make_move_iterator(put.begin()),
              std::make_move_iterator(put.end()));
    // Moving the elements out leaves the size of put unchanged, so from now lies just past the
    // comments put back, and the search below starts there.
    from += put.size();
  }

  // Removing b from {"a": 1, "b": 2} has left {"a": 1,} at this point, and the comma after a goes
  // now. If b had a comma of its own, the one after a stays as the new trailing comma.
  if (last && !had_comma) {
    // The member before becomes the last one: its comma goes unless the
    // file writes trailing commas.
    for (std::size_t j = from; j-- > 0;) {
      if (ps[j].kind != PieceKind::kMember) continue;
      std::size_t pc = own_comma(ps, j);
      if (pc != kNone) ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(pc));
      break;
    }
  }
  if (empty()) {
    // Once the last member is gone, leftover blanks and line ends go too, so the brackets close up
    // to {}. A remaining comment keeps the layout around it.
    bool blank = true;
    for (const auto& p : ps) {
      if (p.kind != PieceKind::kSpace && p.kind != PieceKind::kNewline) blank = false;
    }
    if (blank) ps.clear();
  }
}

// The call destroys this member, so neither it nor its value may be used afterwards.
void Member::remove() { parent_->remove(this); }

Outcome<void, Refusal> Member::set_value(const json::Value& value) {
  // An equal value is left alone, which keeps its spelling, its layout and the comments inside it.
  if (json::equal(value_->to_value(), value)) return {};
  if (deeper_than(value, kMaxDepth - depth_of(parent_))) return detail::too_deep();
  const Style st = style_for(*parent_);
  // The new value stays on one line when the parent object does, or when the old value was a
  // filled container on one line. A scalar or an empty container says nothing about layout, so in
  // a multi-line object its structured replacement is spread over lines.
  const bool one_line = !has_newline(Access::pieces(*parent_)) ||
                        (detail::as_container(value_.get()) != nullptr &&
                         !Access::pieces(*detail::as_container(value_.get())).empty() && !spans_lines(*value_));
  // Read from the old node before the assignment below destroys it, along with any comments inside
  // it. The name, the gaps around the colon and the text around the member stay.
  const std::string base = line_indent(value_.get());
  value_ = make_node(value, parent_, Access::info(*parent_), st, base, one_line);
  return {};
}

}  // namespace ortavi_platform::jsonc
