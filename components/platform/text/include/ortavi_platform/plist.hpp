// Property lists in their three encodings: XML and binary (through libplist)
// and the older plain-text form of OpenStep, read by our own parser. The
// encoding is recognised from the content, never from a file name.
//
// The plain-text form read here: dictionaries { key = value; ... } (the last
// ";" may be missing), arrays ( a, b, ) , quoted strings ("..." or '...'
// with the C escapes, \ooo octal and \Uxxxx), unquoted words of
// [A-Za-z0-9_$+/:.-], data <hex bytes>, // and /* */ comments, and the
// "strings" form whose top level is a dictionary body without braces. All
// of these values are strings, data, arrays or dictionaries; the form has no
// numbers, booleans or dates. Text must be UTF-8 (a leading BOM is skipped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/failure.hpp"

namespace ortavi_platform::plist {

enum class Encoding { xml, binary, text };

struct Node {
  enum class Kind { string, integer, real, boolean, date, data, array, dict };
  Kind kind = Kind::string;
  std::string text;  // string (UTF-8) or data bytes
  std::int64_t integer = 0;
  double real = 0;  // real, or a date as seconds since 2001-01-01 UTC
  bool boolean = false;
  std::vector<Node> items;        // array elements
  std::vector<std::string> keys;  // dictionary keys, in order, each once
  std::vector<Node> values;       // dictionary values, parallel to keys

  // The dictionary member named `key`, or nullptr (also for non-dictionaries).
  const Node* find(std::string_view key) const;
  // The member's text when it is a string.
  const std::string* string_at(std::string_view key) const;
};

struct Document {
  Encoding encoding = Encoding::xml;
  Node root;
};

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 256;

// "bplist" magic: binary; "<?", "<!" or "<plist" after white space (and a
// BOM): XML; anything else: plain text.
Encoding detect(std::string_view bytes);

enum class PlistError {
  invalid,  // does not parse; the detail quotes nothing of the input
};

Outcome<Document, PlistError> parse(std::string_view bytes);

}  // namespace ortavi_platform::plist
