// The parser over the syntax tree; also parses single values for edits.
#pragma once

#include <string>
#include <vector>

#include "toml_tree.hpp"

namespace ortavi_platform::toml::detail {

// Declares a cursor-driven TOML parser that reads one character range and keeps a reference to the
// Doc it is given. document() and value() are the ways in, and at_end() tells a caller whether
// text is left over. The parser stores raw pointers, so the text and the Doc must outlive it.
inline bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

AppError parse_error();

class Parser {
 public:
  Parser(Doc& d, const char* begin, const char* end) : d_(d), p_(begin), end_(end) {}

  bool document();
  bool value(int depth, Val*& out);
  bool at_end() const { return p_ == end_; }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  bool comment();
  bool line_end(std::string_view& nl);
  bool key(KeyVal& kv);
  bool simple_key(std::string& out);
  bool array(int depth, Val& v);
  bool inline_table(int depth, Val& v);
  bool scalar(Val& v);
  bool array_trivia();
  bool header_line(const char* line_start);
  bool kv_line(const char* line_start);
  bool key_and_value(KeyVal& kv, const char* lead_start, int owner_depth);
  bool define_header(Section* s, const std::vector<std::string>& parts, bool array);
  bool define_kv(Tab* owner, KeyVal* kv, Section* sec, Val* home_inline);
  Tab* new_tab(Tab::Kind kind, Tab* parent, int depth);
  Entry* new_entry(Tab* t, std::string key, ItemKind kind);
  // Copies nothing: the view is good only as long as the parsed buffer. `b` must not lie before
  // `a`, or the length wraps to a huge size.
  std::string_view view(const char* a, const char* b) const {
    return std::string_view(a, static_cast<std::size_t>(b - a));
  }

  Doc& d_;
  const char* p_;
  const char* end_;
  Section* sec_ = nullptr;
};

}  // namespace ortavi_platform::toml::detail
