// New YAML text from JSON values: compact flow JSON, strings double-quoted.
#include <cctype>
#include <cmath>
#include <string>

#include "ortavi_platform/unicode.hpp"
#include "yaml_edit_impl.hpp"

namespace ortavi_platform::yaml::detail {

namespace {

void hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out += digits[(v >> s) & 0xF];
}

// Double-quoted, escaping what YAML does not allow raw in a quoted scalar or

}  // namespace

// Appends to `out` as it goes. On false the opening quote and the part already escaped stay there,
// so the caller must drop `out`.
bool quote(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as a whole character, because the choice to escape depends on
    // the code point and `i` must move by its full length.
    const auto d = unicode::decode_at(s, i);
    if (!d) return false;
    const char32_t cp = d->ch;
    const std::size_t len = d->length;
    // Code points up to 0x9F here are the C1 controls, NEL (0x85) among them. All those listed fit
    // hex4's four digits; other characters are copied as their own bytes.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      hex4(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return true;
}

// Recurses depth first into one shared `out`, so a failure deep inside leaves a partial text
// behind.
bool emit(const json::Value& v, std::string& out) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "null";
      return true;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      out += v.dump();
      return true;
    case json::Value::value_t::number_float:
      // JSON has no notation for infinity or NaN, so the whole value is refused.
      if (!std::isfinite(v.get<double>())) return false;
      out += v.dump();
      return true;
    case json::Value::value_t::string:
      return quote(v.get_ref<const std::string&>(), out);
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!emit(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!quote(it.key(), out)) return false;
        // No space is needed after the colon, since in flow style a quoted key may be followed
        // directly by its value.
        out += ':';
        if (!emit(it.value(), out)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

// Keys count as nodes of their own: {"a":[1,2]} gives 1 for the object, 1 for the key and 3 for
// the array, 5 in all.
std::uint32_t node_count(const json::Value& v) {
  std::uint32_t n = 1;
  if (v.is_array()) {
    for (const auto& e : v) n += node_count(e);
  } else if (v.is_object()) {
    for (const auto& e : v) n += 1 + node_count(e);
  }
  return n;
}

bool key_text(std::string_view key, std::string& out) {
  // Starting with a letter or underscore rules out numbers, "~", "<<" and a leading "-". An empty
  // key is quoted too.
  bool plain = !key.empty() && key.size() <= 128 && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) plain = false;
  }
  if (plain) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so "No" is quoted. The yes/no and on/off words are strings in the
    // core schema but booleans to YAML 1.1 readers.
    for (const char* w : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"}) {
      if (lower == w) plain = false;
    }
  }
  if (plain) {
    out += key;
    return true;
  }
  return quote(key, out);
}

}  // namespace ortavi_platform::yaml::detail
