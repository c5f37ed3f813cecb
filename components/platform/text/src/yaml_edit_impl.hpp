// Internals of the YAML tree's handles and edits: the tree's data, the text
// geometry edits work with, new text from JSON values, and the checked
// splice every edit goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml_impl.hpp"

namespace ortavi_platform::yaml::detail {

// Which pre-order range of nodes one edit replaced.
struct EditLog {
  std::uint32_t at = 0;       // first pre-order index replaced
  std::uint32_t removed = 0;  // old nodes from `at`
  std::uint32_t added = 0;    // new nodes from `at`
  bool keep = false;          // the node at `at` stays (it was replaced)
};

struct TreeData {
  std::string text;
  Parsed p;
  std::uint32_t generation = 0;
  std::vector<EditLog> log;
};

// The current index of a handle, kNone for a removed node.
std::uint32_t resolve(const TreeData& d, Node n);

Failure<Refusal> refused();
Failure<Refusal> anchored();

// ---- new text from a JSON value

// Double-quoted, escaping what YAML does not allow raw in a quoted scalar or
// would read as a line break. False for text that is not UTF-8.
bool quote(std::string_view s, std::string& out);
// Compact flow JSON; false for text that is not UTF-8 or a number that is
// not finite.
bool emit(const json::Value& v, std::string& out);
// Nodes the value becomes in the tree.
std::uint32_t node_count(const json::Value& v);
// A key is written plain when it cannot read as anything but that string.
bool key_text(std::string_view key, std::string& out);

// ---- geometry of the text

class Text {
 public:
  explicit Text(const std::string& t) : t_(t) {}
  std::size_t size() const { return t_.size(); }
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }
  bool starts_with_bom() const { return t_.compare(0, 3, "\xEF\xBB\xBF") == 0; }
  // A byte-order mark is no part of the first line.
  std::size_t line_start(std::size_t p) const {
    const std::size_t from = p;
    while (p > 0 && t_[p - 1] != '\n') --p;
    if (p == 0 && from >= 3 && starts_with_bom()) return 3;
    return p;
  }
  // Past the line break ending the line that holds `p`.
  std::size_t line_after(std::size_t p) const {
    const std::size_t nl = t_.find('\n', p);
    return nl == std::string::npos ? t_.size() : nl + 1;
  }
  std::size_t column(std::size_t p) const { return p - line_start(p); }
  bool blank_before(std::size_t p) const {
    for (std::size_t q = line_start(p); q < p; ++q) {
      if (t_[q] != ' ' && t_[q] != '\t') return false;
    }
    return true;
  }
  // Indentation of the comment-only line starting at `ls`, or npos.
  std::size_t comment_indent(std::size_t ls) const {
    std::size_t q = ls;
    while (q < t_.size() && t_[q] == ' ') ++q;
    return at(q) == '#' ? q - ls : std::string::npos;
  }
  bool only_space(std::size_t a, std::size_t b) const {
    for (std::size_t q = a; q < b; ++q) {
      if (t_[q] != ' ' && t_[q] != '\t' && t_[q] != '\r' && t_[q] != '\n') return false;
    }
    return true;
  }
  // From `p`, past white space, line breaks, comments and (flow) commas.
  std::size_t skip_gap(std::size_t p, bool commas) const {
    for (;;) {
      const char c = at(p);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || (commas && c == ',')) {
        ++p;
      } else if (c == '#' && (p == 0 || t_[p - 1] == ' ' || t_[p - 1] == '\t' || t_[p - 1] == '\n')) {
        while (p < t_.size() && t_[p] != '\n') ++p;
      } else {
        return p;
      }
    }
  }
  std::string newline() const {
    const std::size_t nl = t_.find('\n');
    return nl != std::string::npos && nl > 0 && t_[nl - 1] == '\r' ? "\r\n" : "\n";
  }

 private:
  const std::string& t_;
};

// Entries of one collection with the text positions an edit needs.
struct Entry {
  std::uint32_t first = 0;  // key (mapping) or item
  std::uint32_t value = 0;  // value (mapping) or item
  std::uint32_t last = 0;   // one past the entry's nodes
  std::size_t begin = 0;    // key, or the item's "-" in a block sequence
  std::size_t end = 0;
  std::size_t raw_end = 0;
  std::size_t indicator = std::string::npos;  // ":" or "-" before the value
};

class Layout {
 public:
  Layout(const TreeData& d, std::uint32_t c) : d_(d), t_(d.text), c_(c) {}

  // False when the collection has a shape the editor does not rewrite:
  // explicit "?" keys, keys that are not scalars, single-pair mappings
  // inside flow sequences.
  bool build();

  const NodeData& node(std::uint32_t i) const { return d_.p.nodes[i]; }

  std::vector<Entry> entries;

 private:
  const TreeData& d_;
  Text t_;
  std::uint32_t c_;
};

// The entry of a collection whose value (or item) is node `v`.
std::optional<std::size_t> entry_of(const Layout& l, std::uint32_t v);

bool has_anchor_or_alias(const Parsed& p, std::uint32_t from, std::uint32_t to);
// True when `i` or a collection holding it defines an anchor.
bool anchored_above(const Parsed& p, std::uint32_t i);

// ---- the checked splice

// True when the subtree at `i` reads as `v`.
bool reads_as(const Parsed& p, std::uint32_t i, const json::Value& v, const std::string& text);

// Splices [a, b) with `ins`, parses again and keeps the result only when
// nothing outside the logged range changed and `check` accepts the new tree.
Done commit(TreeData& d, std::size_t a, std::size_t b, const std::string& ins, EditLog e,
            const std::function<bool(const Parsed&, const std::string&)>& check);

}  // namespace ortavi_platform::yaml::detail
