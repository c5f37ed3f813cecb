/*
 * Appends JSON text to an output string piece by piece, placing commas, colons and line breaks
 * itself. Each value or key first passes through before_value, which consults a stack with one
 * flag per open container and a mark left by the last key. Whole JSON trees are walked through the
 * same calls, so they nest correctly inside text begun by hand. Callers must pair each begin with
 * its end and give each key one value.
 */
#include "ortavi_platform/json_writer.hpp"

#include <charconv>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::json {

// A value right after its key needs neither comma nor line break, since the key already took care
// of both. In {"a":1,"b":2} the key "a" finds the flag false and sets it, 1 only clears the key
// mark, and "b" finds the flag true and writes the comma. At the top level the stack is empty and
// nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!comma_.empty()) {
    if (comma_.back()) out_ += ',';
    comma_.back() = true;
    line_break();
  }
}

// Pretty text puts each element on a line of its own, two spaces deeper
// than its container.
void Writer::line_break() {
  if (!pretty_) return;
  out_ += '\n';
  out_.append(2 * comma_.size(), ' ');
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  comma_.push_back(false);
}

void Writer::end_object() {
  // Needs an open container, as back() on an empty stack is undefined. Popping before the line
  // break puts the closing brace at the parent's indent, and an empty object stays {} even in
  // pretty text.
  const bool any = comma_.back();
  comma_.pop_back();
  if (any) line_break();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  comma_.push_back(false);
}

void Writer::end_array() {
  const bool any = comma_.back();
  comma_.pop_back();
  if (any) line_break();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  escaped(k);
  out_ += pretty_ ? ": " : ":";
  // Set only now, because before_value above would have taken the mark for this key's own.
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  escaped(s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t n) {
  before_value();
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::value(const Value& v) { walk(v); }

void Writer::value(const Record& r) { walk(r); }

// Walked member by member rather than printed apart and spliced in: the
// same text, without a printer set up for every small value.
template <class J>
void Writer::walk(const J& v) {
  // Recurses once per nesting level, so stack use grows with the depth of the value.
  switch (v.type()) {
    case J::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        walk(it.value());
      }
      end_object();
      return;
    case J::value_t::array:
      begin_array();
      for (const J& e : v) walk(e);
      end_array();
      return;
    case J::value_t::string:
      string(v.template get_ref<const typename J::string_t&>());
      return;
    case J::value_t::boolean:
      boolean(v.template get<bool>());
      return;
    case J::value_t::number_integer:
      number(v.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      number(v.template get<std::uint64_t>());
      return;
    case J::value_t::null:
      null();
      return;
    default:
      // Fractions keep the printer's own shortest form.
      before_value();
      out_ += write(v);
      return;
  }
}

void Writer::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of printable ASCII that needs no escape goes in whole.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      // Bytes from 0x80 up leave the run because they have to be checked as UTF-8 first.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out_.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unicode::Unit u = unicode::unit_at(s, i);
    if (!u.valid) {
      // The mark stays set for the writer, recording that the text differs from what was given;
      // U+FFFD goes out in place of the bad bytes.
      replaced_ = true;
      out_ += "\xEF\xBF\xBD";
    } else if (u.length > 1) {
      out_.append(s.data() + i, u.length);
    } else {
      char c = s[i];
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xF];
            out_ += kHex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    i += u.length;
  }
  out_ += '"';
}

}  // namespace ortavi_platform::json
