#include "ortavi_platform/json_writer.hpp"

#include <charconv>

#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::json {

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!comma_.empty()) {
    if (comma_.back()) out_ += ',';
    comma_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  comma_.push_back(false);
}

void Writer::end_object() {
  comma_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  comma_.push_back(false);
}

void Writer::end_array() {
  comma_.pop_back();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  escaped(k);
  out_ += ':';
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

void Writer::value(const Value& v) {
  before_value();
  out_ += write(v);
}

void Writer::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    unicode::Unit u = unicode::unit_at(s, i);
    if (!u.valid) {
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
