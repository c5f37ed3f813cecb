// Internals shared by the YAML tree, reader and editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/yaml.hpp"

namespace ortavi_platform::yaml::detail {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Nodes are stored in document order (pre-order); a node's descendants are
// the indices [index + 1, end_index). Mapping children alternate key, value.
struct NodeData {
  Kind kind = Kind::scalar;
  Style style = Style::plain;
  bool in_flow = false;  // inside a flow collection
  bool in_text = false;  // the scalar's text is its own bytes in the text
  std::uint32_t parent = kNone;
  std::uint32_t end_index = kNone;
  std::uint32_t count = 0;       // children
  std::uint32_t props = 0;       // 1-based index into Parsed::props, 0 for none
  std::uint32_t target = kNone;  // alias: the anchored node
  std::uint32_t begin = 0;       // first byte, properties included
  std::uint32_t content = 0;     // first byte after the properties
  std::uint32_t end = 0;         // one past the last byte of the node itself
  std::uint32_t raw_end = 0;     // block scalars: past their trailing line breaks
  std::uint32_t voff = 0;        // scalar text (alias: anchor name) in Parsed::values, or in the text
  std::uint32_t vlen = 0;
};

struct Props {
  std::string anchor;
  std::string tag;
};

struct Document {
  std::uint32_t root = kNone;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool tag_directives = false;
};

struct Parsed {
  std::string_view text;  // what was parsed; scalars marked in_text point into it
  std::vector<NodeData> nodes;
  std::vector<Props> props;
  std::vector<Document> docs;
  std::string values;       // every scalar's text, back to back
  bool odd_breaks = false;  // line breaks other than LF and CR LF

  std::string_view value(const NodeData& n) const {
    return (n.in_text ? text : std::string_view(values)).substr(n.voff, n.vlen);
  }
  const std::string& anchor(const NodeData& n) const { return n.props == 0 ? none() : props[n.props - 1].anchor; }
  const std::string& tag(const NodeData& n) const { return n.props == 0 ? none() : props[n.props - 1].tag; }

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
};

// What the parser hands a reader that keeps no tree, in document order.
class Events {
 public:
  virtual ~Events() = default;
  virtual void document() = 0;
  // A scalar or an alias once complete (its value in `p`), a collection as
  // it opens (its properties in `p`).
  virtual void node(const Parsed& p, const NodeData& n) = 0;
  // The innermost open collection closes.
  virtual void end() = 0;
};

// With `events`, the nodes go to them as they are read and the result holds
// no tree, only the documents' places.
Outcome<Parsed> parse_text(std::string_view text, Events* events = nullptr);

// Tests set this to have every edit also parse the whole text again and
// compare it with the tree the edit built piecewise.
extern bool g_cross_check;

Failure<Refusal> invalid_text();

// Core-schema tags the reader resolves itself; every other tag is kept.
enum class TagKind { none, non_specific, str, integer, floating, boolean, null, seq, map, merge, other };
TagKind tag_kind(std::string_view tag);

// The JSON value of a scalar node under its tag (other tags: as untagged).
Outcome<json::Value> scalar_value(std::string_view text, Style style, TagKind tag);
bool reads_as_string(const Parsed& p, const NodeData& n);

// JSON value of the subtree at `index`; `budget` bounds what alias
// expansion may add.
Outcome<json::Value> to_json(const Parsed& p, std::uint32_t index, std::size_t budget);

// What aliases may add on top of the text itself.
std::size_t alias_budget(std::string_view text);

// The reading through the tree: to_json of each document's root.
Outcome<json::Value> tree_read(std::string_view text);
Outcome<std::vector<json::Value>> tree_read_all(std::string_view text);

}  // namespace ortavi_platform::yaml::detail
