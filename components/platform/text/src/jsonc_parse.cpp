// Parser of JSON with comments into the lossless tree.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include "json_string.hpp"
#include "jsonc_internal.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_platform::jsonc {
namespace detail {

namespace {

// The text with each comment as one space (a string runs to the next quote
// that no backslash escapes, or to the end).
std::string outside_comments(std::string_view t) {
  // The space in place of a comment keeps the tokens on either side apart. Strings are copied
  // whole, so comment marks inside them are not taken for comments.
  std::string kept;
  kept.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '"') {
      std::size_t e = i + 1;
      while (e < t.size() && t[e] != '"') e += t[e] == '\\' ? 2 : 1;
      // A backslash as the last byte makes the loop overshoot. For a quote and a backslash, size
      // 2, e goes from 1 to 3, the step makes it 4, and the minimum brings it back to 2.
      e = std::min(e + 1, t.size());
      kept.append(t.substr(i, e - i));
      i = e;
    } else if (t.compare(i, 2, "//") == 0) {
      while (i < t.size() && t[i] != '\r' && t[i] != '\n') ++i;
      kept.push_back(' ');
    } else if (t.compare(i, 2, "/*") == 0) {
      std::size_t e = t.find("*/", i + 2);
      // A block comment left open takes the rest of the text with it.
      i = e == std::string_view::npos ? t.size() : e + 2;
      kept.push_back(' ');
    } else {
      kept.push_back(t[i++]);
    }
  }
  return kept;
}

// unicode::is_valid_utf8, eight ASCII bytes at a time.
bool valid_utf8(std::string_view t) {
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      // memcpy reads the eight bytes without asking for alignment. The mask tests the top bit of
      // each byte, so the byte order of the machine does not matter.
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached for the last few bytes and for blocks that mix ASCII with longer sequences. After
    // each step the loop tries a block of eight again from the new position.
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = unicode::decode_at(t, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

// Recursive descent in one pass over the text, with p_ as the only cursor. A method that builds
// nodes returns null on failure and leaves the reason in err_; callers pass the null on without
// touching it. Nodes copy their text, so the view has to outlive the parser but not the tree. One
// instance reads one text, since p_ and the flags are never reset.
class Parser {
 public:
  Parser(std::string_view text, DocInfo* info, Names names) : t_(text), info_(info), unique_(names == Names::unique) {
    // No line end comes before the first line, so its indentation is taken here; trivia_one does
    // it for later lines.
    line_indent_ = blanks(0);
  }

  Outcome<void, Refusal> run(Document& doc) {
    const TextCheck bytes = check_text(t_, unique_ ? Names::unique : Names::any);
    if (bytes == TextCheck::invalid) return invalid_text();
    // A bad byte inside a comment is only remembered. Reading goes on, so a fault in the grammar
    // is reported in preference to this one.
    if (bytes == TextCheck::stray) stray_ = true;
    if (!trivia_raw(Access::leading(doc))) return invalid_text();
    TextEnd end;
    // A text of nothing but blanks and comments leaves end.root false; end_refusal accepts that
    // under Names::any and refuses it under Names::unique.
    if (p_ < t_.size()) {
      // The leading trivia has been read, so line_indent_ now belongs to the line on which the
      // root starts.
      info_->root_indent = std::string(line_indent_);
      auto root = value(nullptr, 0);
      if (!root) return err_;
      Access::root(doc) = std::move(root);
      end.root = true;
      // A broken comment here is not refused at once: the facts go to end_refusal, which picks the
      // refusal for the rule in force.
      end.trailing_read = trivia_raw(Access::trailing(doc));
      end.open_comment = open_comment_;
      end.at_end = p_ == t_.size();
    }
    end.stray = stray_;
    if (auto refused = end_refusal(end, unique_ ? Names::unique : Names::any)) return *refused;
    // A single CRLF anywhere in the trivia is enough to make edits write CRLF.
    if (saw_crlf_) info_->newline = "\r\n";
    info_->source_size = t_.size();
    return {};
  }

 private:
  std::string_view blanks(std::size_t from) const {
    std::size_t e = from;
    while (e < t_.size() && (t_[e] == ' ' || t_[e] == '\t')) ++e;
    return t_.substr(from, e - from);
  }

  // One run of white space, a line end or a comment at p_. Returns false at
  // anything else; sets bad_ for a broken comment.
  bool trivia_one(PieceKind& kind, std::string_view& text) {
    if (p_ >= t_.size()) return false;
    std::size_t s = p_;
    char c = t_[p_];
    if (c == ' ' || c == '\t') {
      text = blanks(p_);
      p_ += text.size();
      kind = PieceKind::kSpace;
      return true;
    }
    if (c == '\n' || c == '\r') {
      // CRLF becomes one piece, and a lone CR counts as a line end too.
      p_ += (c == '\r' && p_ + 1 < t_.size() && t_[p_ + 1] == '\n') ? 2 : 1;
      if (p_ - s == 2) saw_crlf_ = true;
      text = t_.substr(s, p_ - s);
      kind = PieceKind::kNewline;
      // Noted before those blanks are read. The value holds until the next line end, so it is
      // right for each item on the line, not just the first.
      line_indent_ = blanks(p_);
      return true;
    }
    if (c == '/') {
      if (p_ + 1 < t_.size() && t_[p_ + 1] == '/') {
        std::size_t e = t_.find_first_of("\r\n", p_ + 2);
        // A line comment may end with the text. Its line end is left out of the comment and
        // becomes a newline piece of its own, which the editor relies on to find lines.
        if (e == std::string_view::npos) e = t_.size();
        p_ = e;
      } else if (p_ + 1 < t_.size() && t_[p_ + 1] == '*') {
        // The search starts behind the opening mark, so its star cannot also serve as the star of
        // the closing mark.
        std::size_t e = t_.find("*/", p_ + 2);
        if (e == std::string_view::npos) {
          bad_ = true;
          open_comment_ = true;
          return false;
        }
        p_ = e + 2;
      } else {
        bad_ = true;
        return false;
      }
      text = t_.substr(s, p_ - s);
      kind = PieceKind::kComment;
      return true;
    }
    return false;
  }

  // Takes a whole run of trivia as one string, for the places that hold no pieces: before and
  // after the root, and on both sides of a colon. On a broken comment out is left unchanged.
  bool trivia_raw(std::string& out) {
    std::size_t s = p_;
    PieceKind k;
    std::string_view v;
    while (trivia_one(k, v)) {
    }
    if (bad_) return false;
    out.assign(t_.substr(s, p_ - s));
    return true;
  }

  bool trivia_pieces(std::vector<Piece>& out) {
    PieceKind k;
    std::string_view v;
    while (trivia_one(k, v)) out.push_back(Piece{k, std::string(v), nullptr, nullptr});
    return !bad_;
  }

  // Lets a caller record the refusal and return null in one statement.
  std::unique_ptr<Node> fail(Failure<Refusal> e) {
    err_ = std::move(e);
    return nullptr;
  }

  // A string literal at p_; its end or npos.
  std::size_t scan_string() const {
    // Works on a copy of the cursor; callers advance p_ themselves once the literal is accepted.
    // The null output asks for the check without decoding.
    std::size_t i = p_;
    return json::detail::scan_string(t_, i, nullptr) ? i : std::string_view::npos;
  }

  // `depth`: arrays and objects enclosing the value.
  std::unique_ptr<Node> value(Node* parent, int depth) {
    if (p_ >= t_.size()) return fail(invalid_text());
    char c = t_[p_];
    if (c == '{' || c == '[') {
      // Checked before descending, so the recursion is bounded by kMaxDepth. The root container
      // has depth 1, as in the editor's depth_of.
      if (depth + 1 > kMaxDepth) return fail({Refusal::too_deep, "nested too deep"});
      return c == '{' ? object(parent, depth + 1) : array(parent, depth + 1);
    }
    if (c == '"') {
      std::size_t e = scan_string();
      if (e == std::string_view::npos) return fail(invalid_text());
      std::string_view s = t_.substr(p_, e - p_);
      p_ = e;
      return std::unique_ptr<Node>(Access::new_scalar(Node::Kind::kString, parent, std::string(s)));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t e = scan_number(t_, p_);
      if (e == std::string_view::npos) return fail(invalid_text());
      std::string_view s = t_.substr(p_, e - p_);
      json::Value v = number_value(s);
      // An integer too big for 64 bits still reads as a double, but a number beyond the double's
      // range, such as 1e400, comes back infinite and is refused. The node keeps the spelling, not
      // the converted value.
      if (v.is_number_float() && !std::isfinite(v.get<double>())) return fail(invalid_text());
      p_ = e;
      return std::unique_ptr<Node>(Access::new_scalar(Node::Kind::kNumber, parent, std::string(s)));
    }
    for (auto [word, kind] : {std::pair{std::string_view("true"), Node::Kind::kTrue},
                              std::pair{std::string_view("false"), Node::Kind::kFalse},
                              std::pair{std::string_view("null"), Node::Kind::kNull}}) {
      // Only the start of the word is compared. For "trues" the literal is accepted and the
      // leftover s is refused by the container's loop, or at the root because the text is not at
      // its end.
      if (t_.compare(p_, word.size(), word) == 0) {
        p_ += word.size();
        return std::unique_ptr<Node>(Access::new_scalar(kind, parent, std::string(word)));
      }
    }
    return fail(invalid_text());
  }

  // Notes the indentation step the first time an item starts a line deeper
  // than the line its container opened on.
  void note_indent(const std::vector<Piece>& pieces, std::string_view open_indent) {
    if (!info_->unit.empty() || pieces.empty()) return;
    std::size_t n = pieces.size();
    // Called before the item is added, so the last pieces are what stands in front of it.
    bool starts = pieces[n - 1].kind == PieceKind::kNewline ||
                  (pieces[n - 1].kind == PieceKind::kSpace && n >= 2 && pieces[n - 2].kind == PieceKind::kNewline);
    if (!starts) return;
    std::string_view item = line_indent_;
    // The deeper indentation has to begin with the outer one. Two blanks outside and six inside
    // give a step of four; a tab outside and blanks inside give none, and a later item may still
    // set it.
    if (item.size() > open_indent.size() && item.substr(0, open_indent.size()) == open_indent) {
      info_->unit = std::string(item.substr(open_indent.size()));
    }
  }

  std::unique_ptr<Node> object(Node* parent, int depth) {
    std::unique_ptr<Node> holder(Access::new_object(parent, info_));
    auto* obj = static_cast<Object*>(holder.get());
    auto& pieces = Access::pieces(*obj);
    // Saved now, because line ends inside the object move line_indent_ on.
    std::string_view open_indent = line_indent_;
    ++p_;
    bool after_member = false;
    bool lone_comma = false;
    std::set<std::string> names;  // under Names::unique
    for (;;) {
      if (!trivia_pieces(pieces)) return fail(invalid_text());
      if (p_ >= t_.size()) return fail(invalid_text());
      char c = t_[p_];
      // Tested before the comma state, so a comma may stand before the closing brace.
      if (c == '}') {
        ++p_;
        return holder;
      }
      if (lone_comma) return fail(invalid_text());
      if (c == ',') {
        // A comma needs a member before it. In {"a":1,,} the second comma finds after_member
        // false, and allow_lone_comma turns it down because the list already holds a member.
        if (!after_member && !allow_lone_comma(pieces)) return fail(invalid_text());
        lone_comma = !after_member;
        pieces.push_back(Piece{PieceKind::kComma, ",", nullptr, nullptr});
        ++p_;
        after_member = false;
        continue;
      }
      // Two members with no comma between them end up here.
      if (after_member) return fail(invalid_text());
      note_indent(pieces, open_indent);
      std::unique_ptr<Member> m(Access::new_member());
      Access::parent(*m) = obj;
      if (c == '"') {
        std::size_t e = scan_string();
        if (e == std::string_view::npos) return fail(invalid_text());
        Access::raw_name(*m) = std::string(t_.substr(p_, e - p_));
        Access::name(*m) = decode_string(Access::raw_name(*m));
        p_ = e;
      } else {
        // Bare names are taken only under Names::any; there the spelling is the name, with no
        // escapes to decode.
        if (unique_) return fail(invalid_text());
        std::size_t e = p_;
        while (e < t_.size() && is_name_byte(static_cast<unsigned char>(t_[e]))) ++e;
        if (e == p_) return fail(invalid_text());
        Access::raw_name(*m) = std::string(t_.substr(p_, e - p_));
        Access::name(*m) = Access::raw_name(*m);
        p_ = e;
      }
      if (unique_ && !names.insert(Access::name(*m)).second) {
        return fail({Refusal::repeated_name, "a member name repeated in one object"});
      }
      if (!trivia_raw(Access::before_colon(*m))) return fail(invalid_text());
      if (p_ >= t_.size() || t_[p_] != ':') return fail(invalid_text());
      ++p_;
      if (!trivia_raw(Access::after_colon(*m))) return fail(invalid_text());
      auto v = value(obj, depth);
      // The nested call has already set err_, so it is not overwritten here.
      if (!v) return nullptr;
      Access::value(*m) = std::move(v);
      // A member enters the list only when its value is complete.
      pieces.push_back(Piece{PieceKind::kMember, {}, std::move(m), nullptr});
      after_member = true;
    }
  }

  // The same loop as for objects, with values in place of members: a trailing comma is accepted, a
  // missing or doubled one refused.
  std::unique_ptr<Node> array(Node* parent, int depth) {
    std::unique_ptr<Node> holder(Access::new_array(parent, info_));
    auto* arr = static_cast<Array*>(holder.get());
    auto& pieces = Access::pieces(*arr);
    std::string_view open_indent = line_indent_;
    ++p_;
    bool after_element = false;
    bool lone_comma = false;
    for (;;) {
      if (!trivia_pieces(pieces)) return fail(invalid_text());
      if (p_ >= t_.size()) return fail(invalid_text());
      char c = t_[p_];
      if (c == ']') {
        ++p_;
        return holder;
      }
      if (lone_comma) return fail(invalid_text());
      if (c == ',') {
        if (!after_element && !allow_lone_comma(pieces)) return fail(invalid_text());
        lone_comma = !after_element;
        pieces.push_back(Piece{PieceKind::kComma, ",", nullptr, nullptr});
        ++p_;
        after_element = false;
        continue;
      }
      if (after_element) return fail(invalid_text());
      note_indent(pieces, open_indent);
      auto v = value(arr, depth);
      if (!v) return nullptr;
      pieces.push_back(Piece{PieceKind::kElement, {}, nullptr, std::move(v)});
      after_element = true;
    }
  }

  // Under Names::unique a comma that opens a container is let through (and
  // remembered) when the closing bracket follows it: set aside as a trailing
  // comma, it leaves an empty container.
  bool allow_lone_comma(const std::vector<Piece>& pieces) {
    if (!unique_) return false;
    // Blanks, line ends and comments before the comma do not matter. The flag raised below
    // surfaces only at the end of run, and the lone_comma test in the caller refuses anything but
    // the closing bracket after the comma.
    for (const Piece& piece : pieces) {
      if (piece.kind == PieceKind::kComma || piece.kind == PieceKind::kMember || piece.kind == PieceKind::kElement) {
        return false;
      }
    }
    stray_ = true;
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  DocInfo* info_;
  bool unique_;
  std::string_view line_indent_;
  bool saw_crlf_ = false;
  bool bad_ = false;
  bool open_comment_ = false;
  bool stray_ = false;
  Failure<Refusal> err_ = invalid_text();
};

}  // namespace

// The caller makes sure there is a byte at i. The result is where the number stops, not a verdict
// on what follows: for 01 it lies after the 0, and the parser then refuses the 1 as something out
// of place.
std::size_t scan_number(std::string_view t, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    // A point needs a digit after it, and so does an exponent, so 1. and 1e+ are refused.
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  return i;
}

TextCheck check_text(std::string_view t, Names names) {
  const bool utf8 = valid_utf8(t);
  // The stripped copy is made only when something was found, so ordinary text costs no second
  // buffer.
  if (names == Names::unique && (!utf8 || t.find('\0') != std::string_view::npos)) {
    // Plain JSON holds neither, wherever they stand, before any other
    // fault; in a comment they are the comment's alone.
    const std::string kept = outside_comments(t);
    if (!valid_utf8(kept) || kept.find('\0') != std::string::npos) return TextCheck::invalid;
    // The trouble lies inside comments only. A NUL there is accepted, while bytes that are not
    // UTF-8 are reported as stray.
    return utf8 ? TextCheck::ok : TextCheck::stray;
  }
  return utf8 ? TextCheck::ok : TextCheck::invalid;
}

std::string decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  (void)json::detail::scan_string(raw, i, &out);  // the parser checked it
  return out;
}

json::Value number_value(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  // Whole numbers stay exact where 64 bits hold them: signed with a minus, unsigned without.
  // 18446744073709551616 is one too many for the unsigned type, so it falls through to the double
  // below.
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return json::Value(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return json::Value(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc() && r.ptr == e) return json::Value(d);
  // Out of range: the value model's own reader tells underflow (a tiny
  // finite number) from overflow (refused).
  try {
    json::Value v = json::Value::parse(s);
    if (v.is_number()) return v;
  } catch (...) {
  }
  // Infinity marks overflow for the caller; the parser tests for it and refuses the number.
  return json::Value(s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
}

}  // namespace detail

Outcome<Document, Refusal> detail::parse_tree(std::string_view text, Names names) {
  Document doc = detail::Access::make_document();
  // The parser writes layout facts through a plain pointer to the DocInfo that doc owns on the
  // heap, so the containers' pointers to it still hold when doc is moved out. On failure the
  // half-built tree is dropped with doc.
  detail::Parser parser(text, detail::Access::info(doc).get(), names);
  auto run = parser.run(doc);
  if (!run.ok()) return run.failure();
  return doc;
}

Outcome<Document, Refusal> Document::parse(std::string_view text) { return detail::parse_tree(text, Names::any); }

}  // namespace ortavi_platform::jsonc
