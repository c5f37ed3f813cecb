// The syntax tree behind ortavi_platform::toml: the text nodes in document
// order (sections, lines, key-values, values) and the logical tables that
// point into them. Raw text is a view into the input or into strings the
// document keeps for edits, so printing is concatenation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ortavi_platform/toml.hpp"

namespace ortavi_platform::toml::detail {

struct Tab;
struct Section;
struct Val;

// Nodes of one kind at stable addresses, in blocks that double in size: a
// large file costs a few dozen allocations per kind instead of one for every
// few nodes.
template <typename T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (Block& b : blocks_) {
      for (std::size_t i = 0; i < b.used; ++i) b.items[i].~T();
      ::operator delete(b.items, std::align_val_t(alignof(T)));
    }
  }

  T& emplace_back() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().cap) {
      const std::size_t cap = blocks_.empty() ? 16 : std::min<std::size_t>(blocks_.back().cap * 2, 8192);
      void* raw = ::operator new(cap * sizeof(T), std::align_val_t(alignof(T)));
      blocks_.push_back(Block{static_cast<T*>(raw), 0, cap});
    }
    Block& b = blocks_.back();
    T* t = new (b.items + b.used) T();
    ++b.used;
    return *t;
  }
  T& back() { return blocks_.back().items[blocks_.back().used - 1]; }

 private:
  struct Block {
    T* items;
    std::size_t used;
    std::size_t cap;
  };
  std::vector<Block> blocks_;
};

enum class VKind : unsigned char {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Inline
};

// A key-value pair: on a line of a section, or inside an inline table.
struct KeyVal {
  std::string_view lead;                   // indentation, or white space after "{" / ","
  std::string_view key_raw;                // the key as written, dots and inner spaces included
  std::vector<std::string_view> part_raw;  // each part as written; dotted keys only
  std::vector<std::string> parts;          // decoded key parts
  std::string_view eq;                     // white space before "=" and the "="
  Val* value = nullptr;
  std::string_view nl;          // line end on a section line ("" at the end / inline)
  Section* section = nullptr;   // the section holding the line, or
  Val* inline_owner = nullptr;  // the inline table holding it
};

struct Val {
  VKind kind = VKind::String;
  std::string_view prefix, suffix;  // decoration
  std::string_view raw;             // scalars: the value's text
  // Arrays: items (each with its own decoration), trailing comma, the text
  // after the last comma (or inside an empty array).
  // Inline tables: `entries`, joined by commas, `tail` inside an empty one.
  std::vector<Val*> items;
  std::vector<KeyVal*> entries;
  bool trailing_comma = false;
  std::string_view tail;
  Tab* table = nullptr;  // inline tables: their logical table
};

struct Line {
  KeyVal* kv = nullptr;  // a key-value line, or
  std::string_view raw;  // a blank or comment line, line end included
  bool comment = false;
};

struct Section {
  bool has_header = false;
  bool array = false;
  std::string_view header;  // the header line without its line end
  std::string_view nl;
  std::vector<Line> lines;
  Tab* table = nullptr;
  bool removed = false;
  int pos = 0;  // index in Doc::sections
};

struct Entry;

struct Tab {
  enum class Kind : unsigned char { Root, Header, Implicit, Dotted, Inline, Element };
  Kind kind = Kind::Root;
  Tab* parent = nullptr;
  Entry* entry = nullptr;      // the entry holding it (elements: the array's entry)
  Section* section = nullptr;  // Root, Header, Element
  // Dotted: the container its lines live in (a section or an inline table)
  // and the table that container belongs to.
  Section* home_section = nullptr;
  Val* home_inline = nullptr;
  Tab* owner = nullptr;
  Val* node = nullptr;  // Inline
  int depth = 0;
  bool detached = false;
  std::vector<Entry*> order;
  std::unordered_map<std::string_view, Entry*> index;  // filled from 9 entries on

  Entry* find(std::string_view key) const;
  void add(Entry* e);
  void erase(Entry* e);
};

struct Entry {
  std::string key;
  ItemKind kind = ItemKind::Value;
  KeyVal* kv = nullptr;        // Value
  Tab* table = nullptr;        // Table, and Value holding an inline table
  std::vector<Tab*> elements;  // ArrayOfTables
};

struct Doc {
  std::string src;
  std::deque<std::string> texts;  // text written by edits
  Pool<Section> sections_store;
  Pool<KeyVal> kvs;
  Pool<Val> vals;
  Pool<Tab> tabs;
  Pool<Entry> entries;
  std::vector<Section*> sections;  // document order; [0] is the root body
  std::string_view bom;
  std::string nl = "\n";
  Tab* root = nullptr;

  std::string_view keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back();
  }
  void print(std::string& out) const;
  void renumber() {
    for (std::size_t i = 0; i < sections.size(); ++i) sections[i]->pos = static_cast<int>(i);
  }
};

// Parses `text` as one value (used for values written by edits too).
bool parse_value_text(Doc& doc, std::string_view text, int depth, Val*& out);
Outcome<std::unique_ptr<Doc>> parse_doc(std::string_view text);
json::Value val_json(const Val* v);
json::Value tab_json(const Tab* t);
void print_val(const Val* v, std::string& out);

}  // namespace ortavi_platform::toml::detail
