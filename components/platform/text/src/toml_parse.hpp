// The TOML 1.0 grammar and the rules that define tables, written once over a
// builder: the lossless tree's (toml_parse.cpp) keeps every byte in text
// nodes, the plain reader's (toml_read.cpp) builds JSON values directly.
// Both check every rule of the format, with nesting bounded so a hostile file
// cannot exhaust the stack.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "toml_scalar.hpp"
#include "toml_tree.hpp"

namespace ortavi_platform::toml::detail {

inline bool is_bare_char(char c) {
  // One look-up: keys are the bulk of what is scanned.
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[static_cast<std::size_t>(c)] =
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

Failure<Refusal> parse_error();

// What the rules need to know of an existing entry.
struct Slot {
  ItemKind item = ItemKind::Value;
  Tab::Kind table = Tab::Kind::Root;  // of a Table entry
};

// A key as written: its decoded parts, the raw text of each (dotted keys
// only) and of the whole.
struct KeyText {
  std::vector<std::string> parts;
  std::vector<std::string_view> part_raw;
  std::string_view key_raw;
};

// The builder `B` gives the types V (a value being built), T and E (handles
// of a table and of an entry, E{} for none) and Pair (a key-value with the
// members of KeyVal), the text hooks, and the table model the rules run on:
// find, slot, table_of, last_element, add_table, add_array, add_element,
// set_kind, add_dotted, make_dotted and add_value (false when the key exists).
template <class B>
class Parser {
 public:
  using V = typename B::V;
  using T = typename B::T;
  using E = typename B::E;
  using Pair = typename B::Pair;

  Parser(B& b, const char* begin, const char* end) : b_(b), p_(begin), end_(end) {}

  bool document();
  bool value(int depth, V& out);
  bool at_end() const { return p_ == end_; }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  bool comment();
  bool line_end(std::string_view& nl);
  template <class K>
  bool key(K& kv);
  bool simple_key(std::string& out);
  bool array(int depth, V& v);
  bool inline_table(int depth, V& v);
  bool scalar(V& v);
  bool array_trivia();
  bool header_line(const char* line_start);
  bool kv_line(const char* line_start);
  bool key_and_value(Pair& kv, const char* lead_start, int owner_depth);
  bool define_header(const std::vector<std::string>& parts, bool array, T& out);
  bool define_kv(T owner, int depth, Pair& kv, bool in_section);
  std::string_view view(const char* a, const char* b) const {
    return std::string_view(a, static_cast<std::size_t>(b - a));
  }

  B& b_;
  const char* p_;
  const char* end_;
  T root_{};
  T cur_{};        // the table of the current section
  int depth_ = 0;  // its depth
  KeyText header_;
};

template <class B>
bool Parser<B>::comment() {
  // At "#": up to the line end; no control character but tab.
  ++p_;
  while (p_ != end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7f) {
      ++p_;
      continue;
    }
    if (c == '\n') return true;
    if (c == '\r') return p_ + 1 != end_ && p_[1] == '\n';
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c < 0x80) {
      ++p_;
    } else if (!utf8_step(p_, end_)) {
      return false;
    }
  }
  return true;
}

template <class B>
bool Parser<B>::line_end(std::string_view& nl) {
  if (p_ == end_) {
    nl = view(p_, p_);
    return true;
  }
  if (*p_ == '\n') {
    nl = view(p_, p_ + 1);
    ++p_;
    return true;
  }
  if (*p_ == '\r' && p_ + 1 != end_ && p_[1] == '\n') {
    nl = view(p_, p_ + 2);
    p_ += 2;
    return true;
  }
  return false;
}

template <class B>
bool Parser<B>::simple_key(std::string& out) {
  if (p_ == end_) return false;
  if (*p_ == '"' || *p_ == '\'') {
    VKind k;
    bool multi;
    return scan_string(p_, end_, false, &out, k, multi);
  }
  const char* s = p_;
  while (p_ != end_ && is_bare_char(*p_)) ++p_;
  if (p_ == s) return false;
  out.assign(s, p_);
  return true;
}

template <class B>
template <class K>
bool Parser<B>::key(K& kv) {
  const char* start = p_;
  const char* last_end = p_;
  std::string_view first_raw;
  for (;;) {
    const char* ps = p_;
    kv.parts.emplace_back();
    if (!simple_key(kv.parts.back())) return false;
    std::string_view raw = view(ps, p_);
    if (kv.parts.size() == 1) {
      first_raw = raw;
    } else {
      if (kv.part_raw.empty()) kv.part_raw.push_back(first_raw);
      kv.part_raw.push_back(raw);
    }
    last_end = p_;
    skip_ws();
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      skip_ws();
      continue;
    }
    break;
  }
  kv.key_raw = view(start, last_end);
  p_ = last_end;
  return true;
}

template <class B>
bool Parser<B>::array_trivia() {
  for (;;) {
    if (p_ == end_) return true;
    char c = *p_;
    if (c == ' ' || c == '\t' || c == '\n') {
      ++p_;
    } else if (c == '\r') {
      if (p_ + 1 == end_ || p_[1] != '\n') return false;
      p_ += 2;
    } else if (c == '#') {
      if (!comment()) return false;
    } else {
      return true;
    }
  }
}

template <class B>
bool Parser<B>::array(int depth, V& v) {
  if (depth > kMaxDepth) return false;
  b_.begin_array(v);
  ++p_;  // "["
  bool trailing_comma = false;
  for (;;) {
    const char* ts = p_;
    if (!array_trivia() || p_ == end_) return false;
    if (*p_ == ']') {
      b_.end_array(v, trailing_comma, view(ts, p_));
      ++p_;
      return true;
    }
    const char* vs = p_;
    V item{};
    if (!value(depth + 1, item)) return false;
    const std::string_view prefix = view(ts, vs);
    const char* ss = p_;
    if (!array_trivia() || p_ == end_) return false;
    b_.add_item(v, item, prefix, view(ss, p_));
    if (*p_ == ',') {
      ++p_;
      trailing_comma = true;
      continue;
    }
    if (*p_ != ']') return false;
    b_.end_array(v, false, {});
    ++p_;
    return true;
  }
}

template <class B>
bool Parser<B>::inline_table(int depth, V& v) {
  if (depth > kMaxDepth) return false;
  T t = b_.begin_inline(v, depth);
  ++p_;  // "{"
  const char* ts = p_;
  skip_ws();
  if (p_ != end_ && *p_ == '}') {
    b_.inline_tail(v, view(ts, p_));
    ++p_;
    return true;
  }
  for (;;) {
    Pair& kv = b_.inline_pair(v, depth);
    if (!key_and_value(kv, ts, depth)) return false;
    const char* ss = p_;
    skip_ws();
    b_.suffix(kv.value, view(ss, p_));
    b_.inline_entry(v, kv);
    if (!define_kv(t, depth, kv, false)) return false;
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      ts = p_;
      skip_ws();
      continue;
    }
    if (*p_ != '}') return false;
    ++p_;
    return true;
  }
}

template <class B>
bool Parser<B>::scalar(V& v) {
  const char* s = p_;
  auto tok_char = [](char c) { return is_bare_char(c) || c == '+' || c == '.' || c == ':'; };
  while (p_ != end_ && tok_char(*p_)) ++p_;
  // A date and a time separated by one space are one value.
  if (p_ - s == 10 && end_ - p_ >= 3 && *p_ == ' ' && p_[1] >= '0' && p_[1] <= '9' && p_[2] >= '0' && p_[2] <= '9' &&
      s[4] == '-') {
    ++p_;
    while (p_ != end_ && tok_char(*p_)) ++p_;
  }
  return b_.scalar(v, view(s, p_));
}

template <class B>
bool Parser<B>::value(int depth, V& out) {
  b_.new_value(out);
  if (p_ == end_) return false;
  char c = *p_;
  if (c == '"' || c == '\'') {
    const char* s = p_;
    VKind kind;
    bool multi;
    if (!scan_string(p_, end_, true, b_.string_buffer(), kind, multi)) return false;
    b_.string(out, view(s, p_));
    return true;
  }
  if (c == '[') return array(depth, out);
  if (c == '{') return inline_table(depth, out);
  return scalar(out);
}

template <class B>
bool Parser<B>::define_header(const std::vector<std::string>& parts, bool array, T& out) {
  T cur = root_;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i, ++depth) {
    E e = b_.find(cur, parts[i]);
    if (e == E{}) {
      if (depth + 1 > kMaxDepth) return false;
      cur = b_.add_table(cur, parts[i], Tab::Kind::Implicit, depth + 1);
      continue;
    }
    const Slot s = b_.slot(e);
    if (s.item == ItemKind::Table) {
      cur = b_.table_of(e);
    } else if (s.item == ItemKind::ArrayOfTables) {
      cur = b_.last_element(e);
    } else {
      return false;
    }
  }
  if (depth + 1 > kMaxDepth) return false;
  const std::string& last = parts.back();
  E e = b_.find(cur, last);
  if (array) {
    if (e == E{}) {
      e = b_.add_array(cur, last);
    } else if (b_.slot(e).item != ItemKind::ArrayOfTables) {
      return false;
    }
    out = b_.add_element(e, cur, depth + 1);
    return true;
  }
  if (e == E{}) {
    out = b_.add_table(cur, last, Tab::Kind::Header, depth + 1);
    return true;
  }
  const Slot s = b_.slot(e);
  if (s.item != ItemKind::Table || s.table != Tab::Kind::Implicit) return false;
  out = b_.table_of(e);
  b_.set_kind(out, Tab::Kind::Header);
  return true;
}

template <class B>
bool Parser<B>::define_kv(T owner, int depth, Pair& kv, bool in_section) {
  T cur = owner;
  for (std::size_t i = 0; i + 1 < kv.parts.size(); ++i, ++depth) {
    E e = b_.find(cur, kv.parts[i]);
    if (e == E{}) {
      cur = b_.add_dotted(cur, kv.parts[i], owner, kv, depth + 1);
      continue;
    }
    const Slot s = b_.slot(e);
    if (s.item == ItemKind::Table && s.table == Tab::Kind::Dotted) {
      cur = b_.table_of(e);
    } else if (s.item == ItemKind::Table && s.table == Tab::Kind::Implicit && in_section) {
      // A table only implied by a sub-table's header may still be defined
      // by dotted keys; from then on it is a dotted-key table.
      cur = b_.table_of(e);
      b_.make_dotted(cur, owner, kv);
    } else {
      return false;
    }
  }
  return b_.add_value(cur, kv);
}

template <class B>
bool Parser<B>::header_line(const char* line_start) {
  const bool array = end_ - p_ >= 2 && p_[1] == '[';
  p_ += array ? 2 : 1;
  skip_ws();
  header_.parts.clear();
  header_.part_raw.clear();
  if (!key(header_)) return false;
  skip_ws();
  if (p_ == end_ || *p_ != ']') return false;
  ++p_;
  if (array) {
    if (p_ == end_ || *p_ != ']') return false;
    ++p_;
  }
  skip_ws();
  if (p_ != end_ && *p_ == '#' && !comment()) return false;
  const std::string_view header = view(line_start, p_);
  std::string_view nl;
  if (!line_end(nl)) return false;
  T t{};
  if (!define_header(header_.parts, array, t)) return false;
  b_.section(t, array, header, nl);
  cur_ = t;
  depth_ = static_cast<int>(header_.parts.size());
  return true;
}

// The key, "=" and value of a pair whose text starts at `lead_start`, the
// value's prefix kept; what follows the value is the caller's.
template <class B>
bool Parser<B>::key_and_value(Pair& kv, const char* lead_start, int owner_depth) {
  kv.lead = view(lead_start, p_);
  if (!key(kv)) return false;
  const char* es = p_;
  skip_ws();
  if (p_ == end_ || *p_ != '=') return false;
  ++p_;
  kv.eq = view(es, p_);
  const char* ps = p_;
  skip_ws();
  const char* vs = p_;
  int vdepth = owner_depth + static_cast<int>(kv.parts.size());
  if (vdepth > kMaxDepth) return false;
  if (!value(vdepth, kv.value)) return false;
  b_.prefix(kv.value, view(ps, vs));
  return true;
}

template <class B>
bool Parser<B>::kv_line(const char* line_start) {
  Pair& kv = b_.line_pair();
  if (!key_and_value(kv, line_start, depth_)) return false;
  const char* ss = p_;
  skip_ws();
  if (p_ != end_ && *p_ == '#' && !comment()) return false;
  b_.suffix(kv.value, view(ss, p_));
  if (!line_end(kv.nl)) return false;
  if (!define_kv(cur_, depth_, kv, true)) return false;
  b_.add_line(kv);
  return true;
}

template <class B>
bool Parser<B>::document() {
  root_ = b_.begin_document();
  cur_ = root_;
  depth_ = 0;
  if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xef && static_cast<unsigned char>(p_[1]) == 0xbb &&
      static_cast<unsigned char>(p_[2]) == 0xbf) {
    b_.bom(view(p_, p_ + 3));
    p_ += 3;
  }
  while (p_ != end_) {
    const char* ls = p_;
    skip_ws();
    if (p_ == end_) {
      b_.text_line(view(ls, p_), false);
      break;
    }
    char c = *p_;
    if (c == '\n' || c == '\r' || c == '#') {
      bool is_comment = c == '#';
      if (is_comment && !comment()) return false;
      std::string_view nl;
      if (!line_end(nl)) return false;
      b_.text_line(view(ls, p_), is_comment);
      continue;
    }
    if (c == '[') {
      if (!header_line(ls)) return false;
    } else if (!kv_line(ls)) {
      return false;
    }
  }
  return true;
}

}  // namespace ortavi_platform::toml::detail
