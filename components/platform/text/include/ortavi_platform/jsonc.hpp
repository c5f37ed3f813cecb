// A lossless syntax tree for JSON with comments, and a format-preserving
// editor over it.
//
// Accepted text: standard JSON plus `//` and `/* */` comments wherever white
// space may stand, a trailing comma after the last member or element, and
// member names written without quotes (letters, digits, `_`, `$`, `-` and any
// non-ASCII character). The whole text must be UTF-8; strings follow JSON's
// rules (no raw control characters, no unpaired surrogate escapes).
//
// Printing a tree that was not edited gives back the parsed text byte for
// byte. Edits touch only the member they concern:
// - a replaced value keeps its member's name, comma and comments;
// - an appended member comes last, on its own line indented like its
//   siblings (a one-line object stays on one line); when the former last
//   member had no comma, one is added right after its value, before any
//   comment on that line; a trailing-comma style is kept;
// - a removed member takes its line with it, and the comma it leaves behind
//   (the former last member's) is removed too unless the file writes
//   trailing commas;
// - new values are written from the JSON value model, so their objects come
//   out with sorted keys, indented by the file's own indentation step (two
//   spaces when the file shows none) and with CRLF line ends in a CRLF file.
//
// Failures are a `Refusal` and quote nothing of the text. Nesting is limited
// to `kMaxDepth` arrays and objects, in parsed text and in the tree after an
// edit.
//
// Pointers handed out (Node*, Object*, Member*) stay valid until the member
// or value they belong to is removed or replaced, or the Document is
// destroyed; moving a Document keeps them valid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/json.hpp"

namespace ortavi_platform::jsonc {

inline constexpr int kMaxDepth = 127;

// Why a text or an edit was refused.
enum class Refusal : std::uint8_t {
  invalid,        // not JSON with comments as described above
  too_deep,       // nesting beyond kMaxDepth
  repeated_name,  // Names::unique: a decoded member name twice in one object
  // Names::unique: nothing but a comma between a container's brackets, a
  // block comment left open after the value, or a comment that is not
  // UTF-8. With comments and trailing commas set aside the text is plain
  // JSON, yet JSON with comments has no such text.
  stray_mark,
};

// What member names may be. `unique` reads the text as standard JSON once its
// comments and trailing commas are set aside: names quoted, none repeated in
// one object (the first repeat refuses, in text order with every other
// fault), a value required.
enum class Names : std::uint8_t { any, unique };

class Object;
class Member;

namespace detail {
struct DocInfo;
struct Access;
}  // namespace detail

// A value of the tree: a scalar, an object or an array.
class Node {
 public:
  enum class Kind : std::uint8_t { kString, kNumber, kTrue, kFalse, kNull, kObject, kArray };

  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Kind kind() const { return kind_; }
  Object* as_object();  // nullptr unless an object
  const Object* as_object() const;
  // The value in the JSON value model. A member name that occurs twice in one
  // object takes the later member's value.
  json::Value to_value() const;

 protected:
  Node(Kind kind, Node* parent) : kind_(kind), parent_(parent) {}

 private:
  friend struct detail::Access;
  Kind kind_;
  Node* parent_;      // enclosing object or array; nullptr at the root
  std::string text_;  // source text of a scalar
};

// One member of an object: its name, the text around its colon and its value.
class Member {
 public:
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  const std::string& name() const { return name_; }  // decoded
  Node& value() { return *value_; }
  const Node& value() const { return *value_; }
  Object& parent() { return *parent_; }

  // Replaces the value; the name, the comma and every comment stay. A value
  // equal to the current one (json::equal) leaves the text as it is.
  // Fails (too_deep) only when the new value would nest deeper than kMaxDepth.
  Outcome<void, Refusal> set_value(const json::Value& value);
  // Removes this member from its object (see Object::remove).
  void remove();

 private:
  friend struct detail::Access;
  Member() = default;
  std::string raw_name_;  // as written, quotes included when quoted
  std::string name_;
  std::string before_colon_;  // white space and comments
  std::string after_colon_;
  std::unique_ptr<Node> value_;
  Object* parent_ = nullptr;
};

namespace detail {
// Text between a container's brackets, one piece at a time.
struct Piece {
  enum class Kind : std::uint8_t { kSpace, kNewline, kComment, kComma, kMember, kElement };
  Kind kind;
  std::string text;  // white space, line end, comment or ","
  std::unique_ptr<Member> member;
  std::unique_ptr<Node> element;
};
}  // namespace detail

class Container : public Node {
 public:
  ~Container() override;

 protected:
  Container(Kind kind, Node* parent, detail::DocInfo* info) : Node(kind, parent), info_(info) {}

 private:
  friend struct detail::Access;
  std::vector<detail::Piece> pieces_;
  detail::DocInfo* info_;
};

class Object : public Container {
 public:
  // The member of that decoded name (the last one when the name repeats), or
  // nullptr.
  Member* find(std::string_view name);
  const Member* find(std::string_view name) const;
  std::vector<Member*> members();
  std::vector<const Member*> members() const;
  bool empty() const;
  // Whether a comment stands between its braces (outside its members).
  bool has_comments() const;

  // Appends a member as the last one, without looking for one of the same
  // name. Fails (too_deep) only when the value would nest deeper than
  // kMaxDepth.
  Outcome<Member*, Refusal> append(std::string_view name, const json::Value& value);
  // The object value of the member of that name, appending the member with an
  // empty object when there is none; nullptr when the member holds something
  // other than an object.
  Outcome<Object*, Refusal> object_member(std::string_view name);
  // Removes the member (which must belong to this object) with its line.
  // With Comments::keep the comments of the removed text (around the member
  // and anywhere inside its value) stay where it stood, each on a line of
  // its own when the member had its own line.
  enum class Comments : std::uint8_t { drop, keep };
  void remove(Member* member, Comments comments = Comments::drop);

 private:
  friend struct detail::Access;
  Object(Node* parent, detail::DocInfo* info) : Container(Kind::kObject, parent, info) {}
};

class Array : public Container {
 private:
  friend struct detail::Access;
  Array(Node* parent, detail::DocInfo* info) : Container(Kind::kArray, parent, info) {}
};

class Document {
 public:
  // Refuses text that is not JSON with comments as described above (invalid)
  // or that nests deeper than kMaxDepth (too_deep). A text of only white
  // space and comments parses into a document without a value.
  static Outcome<Document, Refusal> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node* root() { return root_.get(); }  // nullptr when the text holds no value
  const Node* root() const { return root_.get(); }
  Object* root_object() { return root_ ? root_->as_object() : nullptr; }

  std::string print() const;

 private:
  friend struct detail::Access;
  Document();
  std::unique_ptr<detail::DocInfo> info_;
  std::string leading_;  // white space and comments before the value
  std::unique_ptr<Node> root_;
  std::string trailing_;  // and after it
};

// Reads JSON with comments into the value model in one pass, building no
// tree (the tree's grammar and reading, step for step): none when the
// text holds only white space and comments (Names::any); refusals as
// Document::parse, and under Names::unique also repeated_name, stray_mark
// and invalid for an unquoted name or a text without a value.
Outcome<std::optional<json::Value>, Refusal> read(std::string_view text, Names names = Names::any);

}  // namespace ortavi_platform::jsonc
