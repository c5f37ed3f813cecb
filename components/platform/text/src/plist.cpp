/*
 * Turns the bytes of a property list into a tree of Node values, whichever of three encodings they
 * use. parse() asks detect() for the encoding, then sends XML and binary through libplist and
 * convert(), and plain text through the hand-written TextReader. Both routes copy what they keep,
 * so the result does not depend on the input buffer or on libplist's tree. A dictionary is held as
 * two parallel vectors, keys and values, which Node::find() searches by index. Refused input gives
 * the same failure on either route, with no position.
 */
#include "ortavi_platform/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::plist {
namespace {

Failure<PlistError> invalid() { return {PlistError::invalid, "not a property list"}; }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// substr() clamps, so input shorter than three bytes is fine. At most one mark is removed.
std::string_view skip_bom(std::string_view s) {
  if (s.substr(0, 3) == kBom) s.remove_prefix(3);
  return s;
}

// An explicit list avoids the locale, and also std::isspace, which is undefined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---- libplist (XML, binary) ----

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// Copies one libplist node and its children into `out`. On false `out` may be half filled, so the
// caller has to drop it.
bool convert(plist_t in, Node& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (plist_get_node_type(in)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(in, &b);
      out.kind = Node::Kind::boolean;
      out.boolean = b != 0;
      return true;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(in, &v);
      out.kind = Node::Kind::integer;
      // Negative integers are stored in two's complement.
      out.integer = static_cast<std::int64_t>(v);
      return true;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(in, &v);
      // A UID becomes an ordinary integer, so later code cannot tell the two apart.
      out.kind = Node::Kind::integer;
      out.integer = static_cast<std::int64_t>(v);
      return true;
    }
    case PLIST_REAL:
      out.kind = Node::Kind::real;
      plist_get_real_val(in, &out.real);
      return true;
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(in, &sec, &usec);
      out.kind = Node::Kind::date;
      // Dates share the `real` field, in seconds with a fraction: 10 s and 500000 us give 10.5.
      out.real = static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
      return true;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(in, &len);
      out.kind = Node::Kind::string;
      // The pointer belongs to libplist's tree, so the text is copied, by length and not up to the
      // first NUL.
      if (s) out.text.assign(s, static_cast<std::size_t>(len));
      return unicode::is_valid_utf8(out.text);
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(in, &d, &len);
      out.kind = Node::Kind::data;
      if (d) out.text.assign(d, static_cast<std::size_t>(len));
      // libplist hands over this buffer, so it must be freed here once copied; free() accepts
      // null.
      std::free(d);
      return true;
    }
    case PLIST_ARRAY: {
      out.kind = Node::Kind::array;
      uint32_t n = plist_array_get_size(in);
      // Sized once before the loop, so each slot stays in place while convert() fills it.
      out.items.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(in, i);
        if (!item || !convert(item, out.items[i], depth + 1)) return false;
      }
      return true;
    }
    case PLIST_DICT: {
      out.kind = Node::Kind::dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(in, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(in, it, &key, &val);
        // A null value marks the end of the iteration.
        if (!val) {
          std::free(key);
          break;
        }
        Node v;
        std::string k = key ? key : "";
        std::free(key);
        if (!unicode::is_valid_utf8(k) || !convert(val, v, depth + 1)) {
          // Leaves by `break` and not `return`, so that the iterator is still freed below.
          ok = false;
          break;
        }
        // Both vectors grow together; index k in one must match index k in the other.
        out.keys.push_back(std::move(k));
        out.values.push_back(std::move(v));
      }
      std::free(it);
      return ok;
    }
    default:
      return false;
  }
}

Outcome<Node, PlistError> via_libplist(std::string_view bytes, bool binary) {
  // libplist takes a 32-bit length, and the casts below would cut a larger size short.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return invalid();
  // libplist asserts (and so aborts) on a NUL inside an XML string or key;
  // XML cannot hold U+0000 anyway.
  if (!binary && bytes.find('\0') != std::string_view::npos) return invalid();
  plist_t root = nullptr;
  if (binary) {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  if (!root) return invalid();
  // Frees the whole libplist tree on either exit. `out` holds only copies by then.
  std::unique_ptr<void, PlistFree> guard(root);
  Node out;
  if (!convert(root, out, 0)) return invalid();
  return out;
}

// ---- the plain-text form ----

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  // Accepts either a bare dictionary body or one single value, with white space and comments
  // around it.
  bool document(Node& out) {
    if (!skip()) return false;
    // The "strings" form: a dictionary body at the top level.
    std::size_t save = i_;
    // Looks ahead for a key followed by '='. The text a = 1; is a dictionary body, while "hello"
    // alone is rewound and read as a string value.
    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'' || word_char(s_[i_]))) {
      std::string key;
      if (string_value(key) && skip() && i_ < s_.size() && s_[i_] == '=') {
        // Rewound because dict_body() reads the first key itself.
        i_ = save;
        out.kind = Node::Kind::dict;
        if (!dict_body(out, 1, /*braced=*/false)) return false;
        return true;
      }
      i_ = save;
    }
    if (i_ >= s_.size()) {  // an empty strings file is an empty dictionary
      out.kind = Node::Kind::dict;
      return true;
    }
    if (!value(out, 0)) return false;
    if (!skip()) return false;
    // Anything left after the value makes the whole text invalid.
    return i_ == s_.size();
  }

 private:
  // The slash is a word character, but skip() runs before each token. So // at the start of a
  // token opens a comment, while a//b is one word.
  static bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  // White space and comments; false on an unterminated block comment.
  bool skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else {
        // A lone slash ends the skipping without an error and is left for string_value().
        break;
      }
    }
    return true;
  }

  // The first character picks the form. Whatever is not a dictionary, array or data is read as a
  // string, so 42 comes out as the text "42".
  bool value(Node& out, int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      out.kind = Node::Kind::dict;
      return dict_body(out, depth + 1, true);
    }
    if (c == '(') {
      ++i_;
      out.kind = Node::Kind::array;
      return array_body(out, depth + 1);
    }
    if (c == '<') {
      ++i_;
      out.kind = Node::Kind::data;
      return data_body(out.text);
    }
    out.kind = Node::Kind::string;
    return string_value(out.text);
  }

  // Expects i_ past the opening brace, if there is one. `braced` decides the legal end: a closing
  // brace, or the end of the text.
  bool dict_body(Node& out, int depth, bool braced) {
    for (;;) {
      if (!skip()) return false;
      if (i_ >= s_.size()) return !braced;
      if (braced && s_[i_] == '}') {
        ++i_;
        return true;
      }
      std::string key;
      if (!string_value(key) || !skip() || i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      if (!skip()) return false;
      Node v;
      if (!value(v, depth)) return false;
      if (!skip()) return false;
      bool semicolon = i_ < s_.size() && s_[i_] == ';';
      if (semicolon) ++i_;
      bool found = false;
      // A repeated key keeps its first position but takes the new value: a=1;b=2;a=3; gives a=3,
      // b=2.
      for (std::size_t k = 0; k < out.keys.size(); ++k) {
        if (out.keys[k] == key) {  // the last one wins, as in the other forms
          out.values[k] = std::move(v);
          found = true;
          break;
        }
      }
      if (!found) {
        out.keys.push_back(std::move(key));
        out.values.push_back(std::move(v));
      }
      // The semicolon may be missing only after the last entry, so {a=1} passes and {a=1 b=2}
      // fails.
      if (!semicolon) {
        if (!skip()) return false;
        if (braced) {
          if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
          }
          return false;
        }
        return i_ >= s_.size();
      }
    }
  }

  // A trailing comma is allowed, as in (a,), because the closing bracket is tested first on each
  // pass. (a b) fails for want of a comma, and (,) because no value starts with one.
  bool array_body(Node& out, int depth) {
    for (;;) {
      if (!skip()) return false;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ')') {
        ++i_;
        return true;
      }
      Node v;
      if (!value(v, depth)) return false;
      out.items.push_back(std::move(v));
      if (!skip() || i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
      } else if (s_[i_] != ')') {
        return false;
      }
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Pairs hex digits into bytes, and white space may even split a pair: <0 a> is the single byte
  // 10. An odd number of digits fails at the closing mark, when `high` is still set.
  bool data_body(std::string& out) {
    int high = -1;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '>') return high < 0;
      if (is_space(c)) continue;
      int h = hex(c);
      if (h < 0) return false;
      if (high < 0) {
        high = h;
      } else {
        out.push_back(static_cast<char>(high * 16 + h));
        high = -1;
      }
    }
    return false;
  }

  // Reads a bare word or a quoted string. A bare word needs at least one character, while a quoted
  // string may be empty.
  bool string_value(std::string& out) {
    out.clear();
    if (i_ >= s_.size()) return false;
    char q = s_[i_];
    if (q != '"' && q != '\'') {
      std::size_t start = i_;
      while (i_ < s_.size() && word_char(s_[i_])) ++i_;
      if (i_ == start) return false;
      out.assign(s_.substr(start, i_ - start));
      return true;
    }
    ++i_;
    char32_t pending_high = 0;  // a high surrogate waiting for its pair
    while (i_ < s_.size()) {
      char c = s_[i_++];
      // A high surrogate still waiting at the closing quote makes the string invalid.
      if (c == q) return pending_high == 0;
      if (c != '\\') {
        // The low half has to be the very next escape, so a plain character in between is an
        // error.
        if (pending_high) return false;
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char32_t ch = 0;
      switch (e) {
        case 'a':
          ch = 7;
          break;
        case 'b':
          ch = 8;
          break;
        case 'f':
          ch = 12;
          break;
        case 'n':
          ch = 10;
          break;
        case 'r':
          ch = 13;
          break;
        case 't':
          ch = 9;
          break;
        case 'v':
          ch = 11;
          break;
        case 'U':
        case 'u': {
          int n = 0;
          while (n < 4 && i_ < s_.size() && hex(s_[i_]) >= 0) ch = ch * 16 + static_cast<char32_t>(hex(s_[i_++])), ++n;
          if (n == 0) return false;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits: \101 is 65, 'A', while \400 would be 256 and is refused.
            ch = static_cast<char32_t>(e - '0');
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
              ch = ch * 8 + static_cast<char32_t>(s_[i_++] - '0');
            if (ch > 0xFF) return false;
          } else {
            ch = static_cast<unsigned char>(e);  // \" \' \\ and any other
            if (ch >= 0x80) {                    // a backslash before a multi-byte character
              // Only the lead byte is copied here, and the remaining bytes follow as plain
              // characters. Passing it to append_utf8() would encode that byte as a character of
              // its own.
              out.push_back(e);
              continue;
            }
          }
      }
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        if (pending_high) return false;
        pending_high = ch;
        continue;
      }
      if (ch >= 0xDC00 && ch <= 0xDFFF) {
        if (!pending_high) return false;
        // For \Ud83d\Ude00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        ch = 0x10000 + ((pending_high - 0xD800) << 10) + (ch - 0xDC00);
        pending_high = 0;
      } else if (pending_high) {
        return false;
      }
      unicode::append_utf8(out, ch);
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// A linear search that returns the first match. The pointer leads into `values`, so changing that
// vector can invalidate it.
const Node* Node::find(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

// Null means either that the key is absent or that its value is not a string.
const std::string* Node::string_at(std::string_view key) const {
  const Node* n = find(key);
  return n && n->kind == Kind::string ? &n->text : nullptr;
}

// Looks only at the opening bytes and does not validate. The binary signature must be at the very
// start, while the XML tests first skip a byte order mark and white space.
Encoding detect(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return Encoding::binary;
  std::string_view s = skip_bom(bytes);
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  s.remove_prefix(i);
  // A '<' alone does not settle it, since plain-text data also starts that way, as in <0a>.
  if (s.size() >= 2 && s[0] == '<' && (s[1] == '?' || s[1] == '!')) return Encoding::xml;
  if (s.substr(0, 6) == "<plist") return Encoding::xml;
  return Encoding::text;
}

Outcome<Document, PlistError> parse(std::string_view bytes) {
  Document doc;
  doc.encoding = detect(bytes);
  if (doc.encoding != Encoding::text) {
    auto root = via_libplist(bytes, doc.encoding == Encoding::binary);
    if (!root.ok()) return root.failure();
    doc.root = std::move(root).value();
    return doc;
  }
  std::string_view text = skip_bom(bytes);
  // Checked once for the whole text, so TextReader can copy plain bytes without checking them
  // again.
  if (!unicode::is_valid_utf8(text)) return invalid();
  TextReader reader(text);
  if (!reader.document(doc.root)) return invalid();
  return doc;
}

}  // namespace ortavi_platform::plist
