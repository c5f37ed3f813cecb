// Reading and printing the JSONC tree.
#include "jsonc_internal.hpp"

namespace ortavi_platform::jsonc {

using detail::Access;
using detail::PieceKind;

Node::~Node() = default;
Member::~Member() = default;
Container::~Container() = default;

// print() dereferences info_ without a check, so a new document has to start with a DocInfo.
Document::Document() : info_(std::make_unique<detail::DocInfo>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// kind_ is what makes the cast valid; arrays and scalars give null.
Object* Node::as_object() { return kind_ == Kind::kObject ? static_cast<Object*>(this) : nullptr; }
const Object* Node::as_object() const { return kind_ == Kind::kObject ? static_cast<const Object*>(this) : nullptr; }

// Builds plain values recursively. Pieces that are neither members nor elements, such as comments,
// are dropped.
json::Value Node::to_value() const {
  switch (kind_) {
    case Kind::kString:
      return json::Value(detail::decode_string(text_));
    case Kind::kNumber:
      return detail::number_value(text_);
    case Kind::kTrue:
      return json::Value(true);
    case Kind::kFalse:
      return json::Value(false);
    case Kind::kNull:
      return json::Value(nullptr);
    case Kind::kObject: {
      json::Value out = json::Value::object();
      for (const auto& p : Access::pieces(*static_cast<const Container*>(this))) {
        // Assigning by name lets a later duplicate overwrite an earlier one: {"a":1,"a":2} gives
        // 2, the same member find() picks.
        if (p.kind == PieceKind::kMember) out[p.member->name()] = p.member->value().to_value();
      }
      return out;
    }
    case Kind::kArray: {
      json::Value out = json::Value::array();
      for (const auto& p : Access::pieces(*static_cast<const Container*>(this))) {
        if (p.kind == PieceKind::kElement) out.push_back(p.element->to_value());
      }
      return out;
    }
  }
  return json::Value();
}

// Scans to the end instead of stopping at the first match, so the last of several equal names is
// returned, or null if there is none.
Member* Object::find(std::string_view name) {
  Member* found = nullptr;
  for (auto& p : Access::pieces(*this)) {
    if (p.kind == PieceKind::kMember && p.member->name() == name) found = p.member.get();
  }
  return found;
}

// The cast is sound because the other overload changes nothing.
const Member* Object::find(std::string_view name) const { return const_cast<Object*>(this)->find(name); }

// Repeated names are listed separately, in source order. The pointers are borrowed from the
// pieces, which keep ownership.
std::vector<Member*> Object::members() {
  std::vector<Member*> out;
  for (auto& p : Access::pieces(*this)) {
    if (p.kind == PieceKind::kMember) out.push_back(p.member.get());
  }
  return out;
}

std::vector<const Member*> Object::members() const {
  std::vector<const Member*> out;
  for (const auto& p : Access::pieces(*this)) {
    if (p.kind == PieceKind::kMember) out.push_back(p.member.get());
  }
  return out;
}

// Only members count, so an object holding just comments is empty.
bool Object::empty() const {
  for (const auto& p : Access::pieces(*this)) {
    if (p.kind == PieceKind::kMember) return false;
  }
  return true;
}

// Looks at this object's own pieces only. A comment inside a member's value, or around its colon,
// is not found.
bool Object::has_comments() const {
  for (const auto& p : Access::pieces(*this)) {
    if (p.kind == detail::Piece::Kind::kComment) return true;
  }
  return false;
}

namespace {

// Declared early because print_node() and print_pieces() call each other.
void print_node(const Node& n, std::string& out);

void print_pieces(const std::vector<detail::Piece>& pieces, std::string& out) {
  for (const auto& p : pieces) {
    switch (p.kind) {
      case PieceKind::kMember: {
        const Member& m = *p.member;
        // The raw name keeps the spelling as stored, where name() is the form used for lookups.
        out += Access::raw_name(m);
        out += Access::before_colon(m);
        out += ':';
        out += Access::after_colon(m);
        print_node(m.value(), out);
        break;
      }
      case PieceKind::kElement:
        print_node(*p.element, out);
        break;
      default:
        // The printer itself adds only brackets and colons, so commas, spacing and comments must
        // all come from the text of the pieces.
        out += p.text;
        break;
    }
  }
}

void print_node(const Node& n, std::string& out) {
  switch (n.kind()) {
    case Node::Kind::kObject:
      out += '{';
      print_pieces(Access::pieces(static_cast<const Container&>(n)), out);
      out += '}';
      break;
    case Node::Kind::kArray:
      out += '[';
      print_pieces(Access::pieces(static_cast<const Container&>(n)), out);
      out += ']';
      break;
    default:
      out += Access::text(n);
      break;
  }
}

}  // namespace

std::string Document::print() const {
  std::string out;
  // A size hint with room for additions: a source of 800 bytes reserves 800 + 100 + 64 = 964.
  out.reserve(info_->source_size + info_->source_size / 8 + 64);
  out += leading_;
  // Without a root the output is just the leading and trailing text.
  if (root_) print_node(*root_, out);
  out += trailing_;
  return out;
}

}  // namespace ortavi_platform::jsonc
