// Internals shared by the JSONC parser, printer and editor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_platform/jsonc.hpp"

namespace ortavi_platform::jsonc::detail {

// Layout facts of the whole file, shared by every container of one document.
struct DocInfo {
  std::string newline = "\n";  // "\r\n" when the file holds a CRLF
  std::string unit;            // indentation step; empty while unknown
  std::string root_indent;     // blanks that open the root value's line
  std::size_t source_size = 0;
};

using PieceKind = Piece::Kind;

struct Access {
  static Node* new_scalar(Node::Kind kind, Node* parent, std::string text) {
    Node* n = new Node(kind, parent);
    n->text_ = std::move(text);
    return n;
  }
  static Object* new_object(Node* parent, DocInfo* info) { return new Object(parent, info); }
  static Array* new_array(Node* parent, DocInfo* info) { return new Array(parent, info); }
  static Member* new_member() { return new Member(); }

  static const std::string& text(const Node& n) { return n.text_; }
  static Node* parent(const Node& n) { return n.parent_; }
  static std::vector<Piece>& pieces(Container& c) { return c.pieces_; }
  static const std::vector<Piece>& pieces(const Container& c) { return c.pieces_; }
  static DocInfo* info(const Container& c) { return c.info_; }

  static std::string& raw_name(Member& m) { return m.raw_name_; }
  static const std::string& raw_name(const Member& m) { return m.raw_name_; }
  static std::string& name(Member& m) { return m.name_; }
  static std::string& before_colon(Member& m) { return m.before_colon_; }
  static const std::string& before_colon(const Member& m) { return m.before_colon_; }
  static std::string& after_colon(Member& m) { return m.after_colon_; }
  static const std::string& after_colon(const Member& m) { return m.after_colon_; }
  static std::unique_ptr<Node>& value(Member& m) { return m.value_; }
  static Object*& parent(Member& m) { return m.parent_; }

  static std::unique_ptr<DocInfo>& info(Document& d) { return d.info_; }
  static std::string& leading(Document& d) { return d.leading_; }
  static std::string& trailing(Document& d) { return d.trailing_; }
  static std::unique_ptr<Node>& root(Document& d) { return d.root_; }
  static Document make_document() { return Document(); }
};

inline Container* as_container(Node* n) {
  if (n == nullptr) return nullptr;
  if (n->kind() == Node::Kind::kObject || n->kind() == Node::Kind::kArray) {
    return static_cast<Container*>(n);
  }
  return nullptr;
}

// Decodes the body of a JSON string literal (quotes included in `raw`) that
// the parser has already checked.
std::string decode_string(std::string_view raw);

// Number text that the parser has checked, into the value model.
json::Value number_value(std::string_view text);

inline Failure<Refusal> too_deep() { return {Refusal::too_deep, "nested too deep"}; }
inline Failure<Refusal> invalid_text() { return {Refusal::invalid, "not JSON with comments"}; }
inline Failure<Refusal> stray_mark(const char* what) { return {Refusal::stray_mark, what}; }

// The grammar's pieces shared by the tree's parser and the plain reader, so
// that both take and refuse exactly the same texts.

inline bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '-' || c >= 0x80;
}

// The end of the number at `p`, or npos.
std::size_t scan_number(std::string_view t, std::size_t p);

// What the bytes of the whole text say before its grammar is looked at.
enum class TextCheck : std::uint8_t {
  ok,
  invalid,  // not UTF-8 (Names::unique: outside comments, or a NUL there)
  stray,    // Names::unique: a comment that is not UTF-8
};
TextCheck check_text(std::string_view t, Names names);

// How a text ended, as the tree's parser and the plain reader both saw it.
struct TextEnd {
  bool root = false;          // a value was read
  bool trailing_read = true;  // what follows it read as trivia (false at a broken comment)
  bool open_comment = false;  // that broken comment is a block comment left open
  bool at_end = true;         // and nothing else follows
  bool stray = false;         // a comma alone between brackets, anywhere
};

// The refusal the text's end gives, none when the text reads.
inline std::optional<Failure<Refusal>> end_refusal(const TextEnd& e, Names names) {
  const bool unique = names == Names::unique;
  if (e.root) {
    // Plain JSON once the open comment is set aside.
    if (!e.trailing_read) return unique && e.open_comment ? stray_mark("block comment left open") : invalid_text();
    if (!e.at_end) return invalid_text();
  } else if (unique) {
    return invalid_text();
  }
  if (e.stray) return stray_mark("a comma alone between brackets");
  return std::nullopt;
}

// The tree itself, as Document::parse builds it, under either rule for names.
Outcome<Document, Refusal> parse_tree(std::string_view text, Names names);

}  // namespace ortavi_platform::jsonc::detail
