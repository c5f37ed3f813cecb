// YAML: a lossless, editable syntax tree and a plain reader into JSON values.
//
// `Tree` keeps the exact text it was parsed from; printing an unedited tree
// gives that text back byte for byte. Edits splice new text into the file
// and leave every other byte alone: comments, quoting, layout and the other
// documents of the stream stay as they were. New values are written as
// compact flow JSON (sorted keys, strings double-quoted). An edit that would
// drop or change an anchored node, or a node holding an anchor or an alias,
// is refused rather than risk a file that reads differently elsewhere.
//
// `read` turns a YAML text into the JSON value model under the YAML 1.2 core
// schema. Plain scalars resolve to null, booleans, integers (non-negative ones
// unsigned, as the JSON reader gives them) and floats, the rest are strings.
// The core tags (!!str, !!int, !!float, !!bool, !!null, !!seq, !!map) and "!"
// are resolved; any other tag reads as {"$yamlTag": tag, "value": inner},
// the tag shortened to "!!name" in the yaml.org namespace ("!local",
// "!!binary", "tag:example.com,2024:x"). Keys must read as strings; the
// merge key "<<", a repeated key and nesting past kMaxDepth are refused.
// Aliases expand within a budget of the text's size (at least 1 MiB of nodes
// and scalar bytes), so a small text cannot blow up.
//
// Failures are a `Refusal` and quote nothing of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/json.hpp"

namespace ortavi_platform::yaml {

// Levels below the root a read value may reach (the root is level 0).
inline constexpr int kMaxDepth = 100;

enum class Refusal : std::uint8_t {
  invalid,         // not YAML 1.2 as Tree::parse takes it
  too_deep,        // read: nesting past kMaxDepth
  too_large,       // read: aliases expand past the budget
  non_string_key,  // read: a key that does not read as a string
  merge_key,       // read: the merge key "<<"
  repeated_key,    // read: a key twice in one mapping
  tag_mismatch,    // read: a core tag its value does not fit
  edit_refused,    // an edit the tree cannot make safely
  anchored,        // an edit of or inside an anchored node, or over an anchor or alias
};
template <class T>
using Outcome = ortavi_platform::Outcome<T, Refusal>;
using Done = Outcome<void>;

// Reads the first document of the stream (null when there is none), in one
// pass over the parser's events that builds no tree; the later documents
// are parsed, not read.
Outcome<json::Value> read(std::string_view text);
// Reads every document of the stream, in order.
Outcome<std::vector<json::Value>> read_all(std::string_view text);

enum class Kind : std::uint8_t { scalar, mapping, sequence, alias };
enum class Style : std::uint8_t {
  plain,
  single_quoted,
  double_quoted,
  literal,
  folded,  // scalars
  block,
  flow,  // collections
};

// A node of a tree. It stays valid across edits of other nodes; a node that
// an edit replaces stays valid and names the new node, a removed node does
// not.
struct Node {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
};

namespace detail {
struct TreeData;
}

class Tree {
 public:
  // Refuses text that is not YAML 1.2, that is not UTF-8, an alias without
  // its anchor, an alias inside the node it names, and nesting deeper than
  // 1000 levels.
  static Outcome<Tree> parse(std::string_view text);

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  // The current text.
  const std::string& print() const;

  std::size_t documents() const;
  // The root node of a document; none when there is no such document.
  std::optional<Node> root(std::size_t document = 0) const;

  // False for a node that an edit removed (every accessor below needs a
  // valid node).
  bool valid(Node node) const;
  Kind kind(Node node) const;
  Style style(Node node) const;
  // Decoded text of a scalar; the anchor name an alias refers to.
  std::string_view scalar(Node node) const;
  // True for a scalar that reads as a string under the core schema.
  bool is_string(Node node) const;
  // The tag as written after resolution ("!local", "tag:yaml.org,2002:str"),
  // empty when none; the anchor the node defines, empty when none.
  std::string_view tag(Node node) const;
  std::string_view anchor(Node node) const;

  // Entries of a mapping, items of a sequence; 0 for other nodes.
  std::size_t size(Node collection) const;
  Node key(Node mapping, std::size_t i) const;
  Node value(Node mapping, std::size_t i) const;
  Node item(Node sequence, std::size_t i) const;
  // The value of the first entry whose key is a string scalar equal to `key`.
  std::optional<Node> find(Node mapping, std::string_view key) const;
  // The first item that is a mapping whose "id" is a string scalar equal to `id`.
  std::optional<std::size_t> find_id(Node sequence, std::string_view id) const;

  // Edits refuse (edit_refused or anchored, the text unchanged) a node that is an
  // alias or key, a change inside an anchored node or of a subtree holding
  // an anchor or alias, collections with explicit "?" keys or non-scalar
  // keys, a value that is not UTF-8 or not finite, and any result that would
  // not read back as planned. New entries go last, on their own line at the
  // entries' indentation (block) or after ", " (flow); an empty "{}" or "[]"
  // at the root or on its parent's line becomes a block collection.

  // Replaces the value of `key` in place, or appends the entry last.
  Done set(Node mapping, std::string_view key, const json::Value& value);

  // What a removal takes besides the entry itself.
  enum class Removal : std::uint8_t {
    // The comment lines right above it (no blank line between, indented no
    // deeper) and the deeper-indented comment lines right below it.
    with_comments,
    // Nothing else: the undo of an insertion, whose neighbours, comments
    // included, stood in the file before it.
    exact,
  };

  // Removes the entry; nothing happens when there is none. A block mapping
  // left empty prints as "{}".
  Done remove(Node mapping, std::string_view key, Removal how = Removal::with_comments);
  // Replaces a node (a mapping value, a sequence item or a document root).
  Done replace(Node node, const json::Value& value);
  // Appends an item last.
  Done append(Node sequence, const json::Value& value);
  // Removes an item. A block sequence left empty prints as "[]".
  Done remove_item(Node sequence, std::size_t i, Removal how = Removal::with_comments);

 private:
  explicit Tree(std::unique_ptr<detail::TreeData> data);
  std::unique_ptr<detail::TreeData> d_;
};

}  // namespace ortavi_platform::yaml
