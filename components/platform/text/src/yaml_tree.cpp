// Lossless YAML tree built from libfyaml's events.
//
// libfyaml's marks are byte offsets into the text. A few positions the tree
// needs are not in its events and are found in the text here: the "&" and
// "*" before anchor names, the quotes around a quoted scalar, the "|" or ">"
// header of a block scalar, and the place of an empty scalar (just past the
// ":" or "-" that stands for it).
#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <unordered_map>

#include "ortavi_platform/unicode.hpp"
#include "yaml_impl.hpp"

namespace ortavi_platform::yaml::detail {

Failure<Refusal> invalid_text() { return {Refusal::invalid, "not YAML"}; }

namespace {

// Nesting deeper than any reader accepts is refused as soon as it is seen,
// so a text of nothing but "[" costs no more than its first levels.
constexpr std::size_t kMaxNesting = 1000;

constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The checks of the whole text before libfyaml sees it, in one pass that
// stops only at the bytes they need: control characters but tab and line
// feed, bytes past 0x7E and the flow indicators, quotes, "#" and "\\".
constexpr std::string_view kMarks = "#\"'\\[{]}";

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> c{};
  for (int i = 0; i < 0x20; ++i) c[i] = i != '\t' && i != '\n';
  for (int i = 0x7F; i < 0x100; ++i) c[i] = true;
  for (char m : kMarks) c[static_cast<unsigned char>(m)] = true;
  return c;
}();

// Finds the bytes that need a look, sixteen at a time where it can.
class Specials {
 public:
  explicit Specials(std::string_view t) : t_(t) { load(0); }

  // The first one at or past `i`, or the text's size; `i` never goes back.
  std::size_t next(std::size_t i) {
    if (i >= block_ + 16) load(i);
    for (;;) {
      bits_ &= ~0u << (i - block_);
      if (bits_ != 0) return block_ + static_cast<std::size_t>(__builtin_ctz(bits_));
      if (block_ + 16 >= t_.size()) return t_.size();
      load(block_ + 16);
      i = block_;
    }
  }

 private:
  void load(std::size_t at) {
    block_ = at;
    bits_ = 0;
#if defined(__SSE2__)
    if (at + 16 <= t_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + at));
      // Signed: bytes past 0x7F compare below 0x20 too.
      const __m128i blank =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      __m128i m = _mm_andnot_si128(blank, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      for (char c : kMarks) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      bits_ = static_cast<unsigned>(_mm_movemask_epi8(m));
      return;
    }
#endif
    for (std::size_t k = 0; k < 16 && at + k < t_.size(); ++k) {
      if (kSpecial[static_cast<unsigned char>(t_[at + k])]) bits_ |= 1u << k;
    }
  }

  std::string_view t_;
  std::size_t block_ = 0;
  unsigned bits_ = 0;  // special bytes of the 16 from block_
};

struct Scan {
  bool ok = true;           // printable UTF-8, flow nesting within bounds
  bool odd_breaks = false;  // line breaks other than LF and CR LF
};

// Only the characters YAML allows in a stream (tab, line breaks and the
// printable ranges), in well-formed UTF-8.
//
// libfyaml looks for the end of a flow collection before it reports the
// collection's start, so deep flow nesting costs it the whole text before the
// first event; brackets nested past kMaxNesting are refused before parsing.
// Quoted scalars and comments are skipped; a bracket in block context counts
// only where a flow collection could start (after white space or a line
// start).
Scan scan(std::string_view t) {
  enum class In { block, comment, single_quoted, double_quoted };
  Scan s;
  In in = In::block;
  std::size_t depth = 0;
  std::size_t escaped = kNoPos;      // the byte after a backslash in double quotes
  std::size_t comment_end = kNoPos;  // the line feed that ends the comment
  const std::size_t n = t.size();
  Specials specials(t);
  for (std::size_t i = specials.next(0); i < n; i = specials.next(i)) {
    if (in == In::comment && i > comment_end) in = In::block;
    const char c = t[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const auto d = unicode::decode_at(t, i);
      const char32_t ch = d ? d->ch : 0;
      if (!d || (ch != 0x85 && (ch < 0xA0 || ch == 0xFFFE || ch == 0xFFFF))) {
        s.ok = false;
        return s;
      }
      if (ch == 0x85 || ch == 0x2028 || ch == 0x2029) s.odd_breaks = true;
      i += d->length;
      continue;
    }
    if (u < 0x20 || u == 0x7F) {
      if (c == '\r') {
        if (i + 1 == n || t[i + 1] != '\n') s.odd_breaks = true;
      } else {
        s.ok = false;
        return s;
      }
      ++i;
      continue;
    }
    switch (in) {
      case In::block: {
        const char prev = i == 0 ? '\n' : t[i - 1];
        const bool token_start =
            is_space(prev) || (depth > 0 && (prev == '[' || prev == '{' || prev == ',' || prev == ':'));
        if (c == '#' && is_space(prev)) {
          in = In::comment;
          comment_end = t.find('\n', i);
        } else if ((c == '"' || c == '\'') && token_start) {
          in = c == '"' ? In::double_quoted : In::single_quoted;
        } else if ((c == '[' || c == '{') && (depth > 0 || token_start)) {
          if (++depth > kMaxNesting) {
            s.ok = false;
            return s;
          }
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        }
        break;
      }
      case In::comment:
        break;
      case In::single_quoted:
        if (c == '\'') in = In::block;
        break;
      case In::double_quoted:
        if (i == escaped) break;
        if (c == '\\') {
          escaped = i + 1;
        } else if (c == '"') {
          in = In::block;
        }
        break;
    }
    ++i;
  }
  return s;
}

// libfyaml frees a simple key twice, and crashes as its parser is destroyed,
// when the ":" after an implicit key inside an explicit "?" key is followed
// by blanks holding a tab and then "?", ":", "|", ">" or "- ", which it
// refuses anyway. Such a ":" is looked for without following the keys: any
// "?" indicator before it, anything but blanks before it on its line.
bool frees_twice(std::string_view t) {
  const auto blank = [&](std::size_t i) { return i >= t.size() || is_space(t[i]); };
  std::size_t question = kNoPos;
  for (std::size_t q = t.find('?'); q != std::string_view::npos; q = t.find('?', q + 1)) {
    if ((q == 0 || is_space(t[q - 1])) && blank(q + 1)) {
      question = q;
      break;
    }
  }
  if (question == kNoPos) return false;
  for (std::size_t tab = t.find('\t', question); tab != std::string_view::npos; tab = t.find('\t', tab + 1)) {
    std::size_t colon = tab;
    while (colon > question && (t[colon - 1] == ' ' || t[colon - 1] == '\t')) --colon;
    if (colon == question || t[--colon] != ':') continue;
    std::size_t ls = colon;
    while (ls > 0 && t[ls - 1] != '\n' && t[ls - 1] != '\r') --ls;
    if (t.substr(ls, colon - ls).find_first_not_of(" \t") == std::string_view::npos) continue;
    std::size_t x = tab;
    while (x < t.size() && (t[x] == ' ' || t[x] == '\t')) ++x;
    if (x == t.size()) continue;
    // A byte past ASCII after "-" may start a break of YAML 1.1.
    if (std::string_view("?:|>").find(t[x]) != std::string_view::npos ||
        (t[x] == '-' && (x + 1 == t.size() || static_cast<unsigned char>(t[x + 1]) <= ' ' ||
                         static_cast<unsigned char>(t[x + 1]) >= 0x80))) {
      return true;
    }
  }
  return false;
}

// Diagnostics are dropped: errors reach callers as fixed texts only.
void quiet(struct fy_diag*, void*, const char*, size_t) {}

// Made once: the defaults ask whether stderr is a terminal, a system call per
// reading otherwise. Only read afterwards (fy_diag_create copies it), so
// every thread may share it.
const fy_diag_cfg& diag_config() {
  static const fy_diag_cfg config = [] {
    fy_diag_cfg dc;
    fy_diag_cfg_default(&dc);
    dc.fp = nullptr;
    dc.output_fn = quiet;
    dc.colorize = false;
    return dc;
  }();
  return config;
}

struct Session {
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  ~Session() {
    if (parser != nullptr) fy_parser_destroy(parser);
    if (diag != nullptr) fy_diag_unref(diag);
  }
};

// Events are taken from the parser a batch at a time and then handled: the
// parser's code and the builder's each run many times in a row, which keeps
// far fewer of their instructions from evicting each other's. As the parser
// makes an event afresh where it cannot reuse a freed one, which costs a
// short text more than it gains, the first events go one at a time.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSingly = 256;

struct Batch {
  fy_parser* parser;
  std::array<fy_event*, kBatch> events{};
  std::size_t size = 0;
  std::size_t want = 1;
  std::size_t taken = 0;
  bool more = true;  // the parser had events left
  explicit Batch(fy_parser* p) : parser(p) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { clear(); }
  void fill() {
    clear();
    while (size < want) {
      fy_event* e = fy_parser_parse(parser);
      if (e == nullptr) {
        more = false;
        return;
      }
      events[size++] = e;
    }
    taken += size;
    if (taken >= kSingly) want = std::min(want * 2, kBatch);
  }
  void clear() {
    for (std::size_t i = 0; i < size; ++i) fy_parser_event_free(parser, events[i]);
    size = 0;
  }
};

std::size_t start_of(const fy_mark* m) { return m == nullptr ? kNoPos : m->input_pos; }

std::string_view text_of(fy_token* t) {
  std::size_t len = 0;
  const char* s = t == nullptr ? nullptr : fy_token_get_text(t, &len);
  return s == nullptr ? std::string_view() : std::string_view(s, len);
}

class Builder {
 public:
  Builder(std::string_view text, bool odd_breaks, Events* events)
      : t_(text), odd_breaks_(odd_breaks), events_(events) {}

  Outcome<Parsed> run() {
    out_.text = t_;
    if (events_ == nullptr) out_.nodes.reserve(t_.size() / 8 + 16);
    Session s;
    s.diag = fy_diag_create(&diag_config());
    if (s.diag == nullptr) return invalid_text();
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                                FYPCF_DISABLE_MMAP_OPT);
    cfg.diag = s.diag;
    s.parser = fy_parser_create(&cfg);
    if (s.parser == nullptr || fy_parser_set_string(s.parser, t_.data(), t_.size()) != 0) return invalid_text();
    Batch batch(s.parser);
    while (batch.more) {
      batch.fill();
      for (std::size_t i = 0; i < batch.size; ++i) {
        if (!on_event(batch.events[i])) return invalid_text();
      }
    }
    if (fy_parser_get_stream_error(s.parser) || !stack_.empty()) return invalid_text();
    return std::move(out_);
  }

 private:
  void advance(std::size_t p) {
    if (p != kNoPos && p > cursor_) cursor_ = p;
  }

  bool on_event(fy_event* e) {
    const fy_event_type type = e->type;
    const bool starting = type == FYET_SEQUENCE_START || type == FYET_MAPPING_START;
    const bool ending = type == FYET_SEQUENCE_END || type == FYET_MAPPING_END;
    bool flow = false;
    if (starting) {
      flow = fy_event_get_node_style(e) == FYNS_FLOW;
    } else if (ending) {
      flow = !stack_.empty() && out_.nodes[stack_.back()].style == Style::flow;
    }
    // Block collections need no end mark, the ends of collections no start
    // mark.
    const fy_mark* start = ending ? nullptr : fy_event_start_mark(e);
    const fy_mark* stop = (starting || ending) && !flow ? nullptr : fy_event_end_mark(e);
    const std::size_t b = start_of(start);
    const std::size_t en = start_of(stop);
    switch (type) {
      case FYET_DOCUMENT_START: {
        const bool tags = e->document_start.document_state != nullptr &&
                          fy_document_state_tags_explicit(e->document_start.document_state);
        const std::size_t at = b == kNoPos ? cursor_ : b;
        out_.docs.push_back(Document{kNone, at, at, tags});
        anchors_.clear();
        if (events_ != nullptr) events_->document();
        advance(en);
        return true;
      }
      case FYET_DOCUMENT_END:
        if (out_.docs.empty()) return false;
        advance(en);
        out_.docs.back().end = cursor_;
        return true;
      case FYET_ALIAS: {
        const std::string name(text_of(e->alias.anchor));
        auto it = anchors_.find(name);
        // An alias needs its anchor earlier in the document and outside the
        // node it would repeat.
        if (it == anchors_.end() || open(it->second)) return false;
        const std::size_t star = b > 0 && b != kNoPos && t_[b - 1] == '*' ? b - 1 : b;
        NodeData& n = add(Kind::alias, Style::plain, star, star, en, nullptr, nullptr);
        n.target = static_cast<std::uint32_t>(it->second);
        set_value(n, name);
        close_child(n);
        advance(en);
        done(out_.nodes.size() - 1);
        return true;
      }
      case FYET_SCALAR: {
        fy_token* v = e->scalar.value;
        Style st = Style::plain;
        switch (v == nullptr ? FYSS_PLAIN : fy_scalar_token_get_style(v)) {
          case FYSS_SINGLE_QUOTED:
            st = Style::single_quoted;
            break;
          case FYSS_DOUBLE_QUOTED:
            st = Style::double_quoted;
            break;
          case FYSS_LITERAL:
            st = Style::literal;
            break;
          case FYSS_FOLDED:
            st = Style::folded;
            break;
          default:
            break;
        }
        const std::size_t props_end = props_end_of(e->scalar.anchor, e->scalar.tag);
        std::size_t content = b;
        std::size_t end = en;
        if (v == nullptr || b == kNoPos) {
          content = end = empty_at(props_end);
        } else if (st == Style::literal || st == Style::folded) {
          content = block_header(std::max(cursor_, props_end == kNoPos ? 0 : props_end), b);
        } else if (st == Style::single_quoted || st == Style::double_quoted) {
          // The marks stand inside the quotes.
          const char q = st == Style::single_quoted ? '\'' : '"';
          if (content > 0 && t_[content - 1] == q) --content;
          if (end < t_.size() && t_[end] == q) ++end;
        }
        NodeData& n = add(Kind::scalar, st, content, content, end, e->scalar.anchor, e->scalar.tag);
        const bool block = st == Style::literal || st == Style::folded;
        const std::size_t outer = block ? outer_indent(n.begin) : kNoPos;
        // libfyaml lets a block scalar's lines stand at the column of the
        // collection holding it, where YAML ends the scalar: its structure
        // and text (uninitialised bytes at times) are wrong past that point.
        if (block && b != kNoPos && en != kNoPos && !indented_past(outer, b, en)) return false;
        const bool cut = block && b != kNoPos && en != kNoPos && counted_short(outer, content, b, en);
        // Values libfyaml would have to build are read here where that is
        // plain: scalars that are their own bytes, simple literal ones.
        if (v == nullptr) {
          n.voff = n.vlen = 0;
        } else if (b != kNoPos && en != kNoPos && en >= b && verbatim(st, start, stop)) {
          n.in_text = true;
          n.voff = static_cast<std::uint32_t>(b);
          n.vlen = static_cast<std::uint32_t>(en - b);
          if (g_cross_check && out_.value(n) != text_of(v)) std::abort();
        } else {
          const std::size_t mark = out_.values.size();
          if (st == Style::literal && b != kNoPos && en != kNoPos && literal(outer, content, b, en)) {
            n.voff = static_cast<std::uint32_t>(mark);
            n.vlen = static_cast<std::uint32_t>(out_.values.size() - mark);
            if (g_cross_check && !cut && out_.value(n) != text_of(v)) std::abort();
          } else if (cut) {
            return false;
          } else {
            out_.values.resize(mark);
            set_value(n, text_of(v));
          }
        }
        n.end_index = static_cast<std::uint32_t>(out_.nodes.size());
        if (st == Style::literal || st == Style::folded) trim_block(n);
        close_child(n);
        advance(en);
        advance(end);  // past a closing quote
        done(out_.nodes.size() - 1);
        return true;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        const bool map = type == FYET_MAPPING_START;
        fy_token* anchor = map ? e->mapping_start.anchor : e->sequence_start.anchor;
        fy_token* tag = map ? e->mapping_start.tag : e->sequence_start.tag;
        const std::size_t props_end = props_end_of(anchor, tag);
        const std::size_t at = b == kNoPos ? (props_end == kNoPos ? cursor_ : props_end) : b;
        NodeData& n =
            add(map ? Kind::mapping : Kind::sequence, flow ? Style::flow : Style::block, at, at, at, anchor, tag);
        n.end_index = kNone;
        stack_.push_back(static_cast<std::uint32_t>(out_.nodes.size() - 1));
        extents_.push_back(Extent{});
        if (events_ != nullptr) {
          open_.push_back(serial_ - 1);
          events_->node(out_, n);
        }
        if (flow) advance(en);
        return stack_.size() <= kMaxNesting;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (stack_.empty()) return false;
        const std::uint32_t i = stack_.back();
        const Extent x = extents_.back();
        stack_.pop_back();
        extents_.pop_back();
        NodeData& n = out_.nodes[i];
        if (events_ != nullptr) {
          // Only what the checks of later nodes read: its extent.
          open_.pop_back();
          n.end = std::max(n.content, x.end);
          n.raw_end = std::max(n.content, x.raw_end);
          if (n.style == Style::flow && en != kNoPos) advance(en);
          close_child(n);
          events_->end();
          done(i);
          return true;
        }
        n.end_index = static_cast<std::uint32_t>(out_.nodes.size());
        // A block collection, or a single pair in a flow sequence, starts
        // at its first entry: its own mark may stand past that.
        const char open = n.kind == Kind::mapping ? '{' : '[';
        if ((n.style == Style::block || n.content >= t_.size() || t_[n.content] != open) && i + 1 < n.end_index) {
          const NodeData& first = out_.nodes[i + 1];
          if (first.begin < n.content) {
            n.content = first.begin;
            if (n.props == 0) n.begin = n.content;
          }
          n.begin = std::min(n.begin, n.content);
        }
        if (n.style == Style::flow && en != kNoPos) {
          n.end = n.raw_end = static_cast<std::uint32_t>(std::max<std::size_t>(en, n.content));
          // Its mark may stand at the next token when the pair is implicit.
          if (t_[n.content] != open) n.end = n.raw_end = std::max(n.content, x.end);
          advance(en);
        } else {
          n.end = std::max(n.content, x.end);
          n.raw_end = std::max(n.content, x.raw_end);
        }
        close_child(n);
        return true;
      }
      default:
        advance(en);
        return true;
    }
  }

  // Whether the anchored node of that serial number is still open.
  bool open(std::uint64_t serial) const {
    if (events_ == nullptr) return out_.nodes[serial].end_index == kNone;
    return std::find(open_.begin(), open_.end(), serial) != open_.end();
  }

  // Node `i` is complete. Without a tree it goes to the reader, and of the
  // nodes below the innermost open collection only it is kept, as the one
  // before the next (its checks look no further back).
  void done(std::size_t i) {
    if (events_ == nullptr) return;
    if (out_.nodes[i].kind != Kind::mapping && out_.nodes[i].kind != Kind::sequence) events_->node(out_, out_.nodes[i]);
    out_.values.clear();
    out_.props.clear();
    if (stack_.empty()) {
      out_.nodes.clear();
      return;
    }
    const std::size_t keep = stack_.back() + 1;
    if (i != keep) out_.nodes[keep] = out_.nodes[i];
    out_.nodes.resize(keep + 1);
  }

  // True when a scalar whose marks span [start, stop) has those bytes for
  // its value: on one line, with no escapes, in a text without characters
  // some YAML version reads as a line break.
  bool verbatim(Style st, const fy_mark* start, const fy_mark* stop) const {
    if (st == Style::literal || st == Style::folded || odd_breaks_ || start->line != stop->line) return false;
    if (st == Style::plain) return true;
    const char special = st == Style::single_quoted ? '\'' : '\\';
    return t_.substr(start->input_pos, stop->input_pos - start->input_pos).find(special) == std::string_view::npos;
  }

  // The indentation of the block collection holding the node just added,
  // which starts at `begin`: the column of its key (of the "?" before an
  // explicit one), or of the "-" before it. kNoPos at the root; past any
  // column when it is not found, so that no content line passes it.
  std::size_t outer_indent(std::size_t begin) const {
    if (stack_.empty()) return kNoPos;
    const std::uint32_t pi = stack_.back();
    const NodeData& parent = out_.nodes[pi];
    std::size_t at = kNoPos;
    if (parent.kind == Kind::mapping) {
      const std::size_t k = out_.nodes.size() - 2;
      if (parent.count % 2 == 0 && k > pi && out_.nodes[k].parent == pi && out_.nodes[k].kind == Kind::scalar) {
        const NodeData& key = out_.nodes[k];
        at = key.begin;
        // An empty key stands where the text before it ended, lines above
        // its entry at times (before the "-" of the sequence entry holding
        // its mapping): the entry's column is its ":", or its "?".
        if (key.begin == key.end && key.props == 0) {
          const std::size_t mark = skip_gap(std::max<std::size_t>(key.begin, parent.content));
          if (mark < t_.size() && (t_[mark] == ':' || t_[mark] == '?')) at = mark;
        }
        std::size_t q = at;
        while (q > parent.begin && is_space(t_[q - 1])) --q;
        if (q > parent.begin && t_[q - 1] == '?') at = q - 1;
      }
    } else {
      std::size_t q = begin;
      while (q > 0 && t_[q - 1] == ' ') --q;
      if (q > 0 && t_[q - 1] == '-') at = q - 1;
    }
    if (at == kNoPos) return static_cast<std::size_t>(-2);
    std::size_t ls = at;
    while (ls > 0 && t_[ls - 1] != '\n') --ls;
    return at - ls;
  }

  // False when a line in [b, e) with more than spaces on it does not stand
  // past the column `outer` (kNoPos at the root), when that column is known.
  bool indented_past(std::size_t outer, std::size_t b, std::size_t e) const {
    if (outer >= t_.size()) return true;
    for (std::size_t ls = b; ls < e;) {
      std::size_t q = ls;
      while (q < e && t_[q] == ' ') ++q;
      if (q < e && t_[q] != '\n' && t_[q] != '\r' && q - ls <= outer) return false;
      while (q < e && t_[q] != '\n' && t_[q] != '\r') ++q;
      ls = q + 1;
    }
    return true;
  }

  // libfyaml takes the spaces up to the indentation it keeps itself for
  // indentation even where the scalar's own is no deeper (a header on a line
  // of its own, at the root column 0), so the text it gives of a block
  // scalar with a line indented deeper than its first is cut short.
  bool counted_short(std::size_t outer, std::size_t header, std::size_t b, std::size_t e) const {
    std::size_t indent = kNoPos;
    bool deeper = false;
    for (std::size_t ls = b; ls < e;) {
      std::size_t q = ls;
      while (q < e && t_[q] == ' ') ++q;
      const bool content = q < e && t_[q] != '\n' && t_[q] != '\r';
      if (content && indent == kNoPos) indent = q - ls;
      if (indent != kNoPos ? q - ls > indent : content) deeper = true;
      if (!content) deeper = deeper || (indent != kNoPos && q - ls > indent);
      while (q < e && t_[q] != '\n' && t_[q] != '\r') ++q;
      ls = q + 1;
    }
    if (indent == kNoPos || !deeper) return false;
    std::size_t ls = header;
    while (ls > 0 && t_[ls - 1] == ' ') --ls;
    const bool own_line = ls == 0 || t_[ls - 1] == '\n' || t_[ls - 1] == '\r';
    while (ls > 0 && t_[ls - 1] != '\n' && t_[ls - 1] != '\r') --ls;
    return (own_line && indent == header - ls) || (outer == kNoPos && indent == 0);
  }

  // Appends the value of a literal block scalar with its "|" at `header` and
  // its lines in [b, e), in a collection indented by `outer`. False, with
  // part of it appended, for the forms left to libfyaml: an indentation
  // indicator, tabs or carriage returns, lines of spaces past the
  // indentation, no content line, no final line break.
  bool literal(std::size_t outer, std::size_t header, std::size_t b, std::size_t e) {
    if (odd_breaks_ || header >= b || t_[header] != '|') return false;
    std::size_t p = header + 1;
    char chomp = ' ';
    if (t_[p] == '-' || t_[p] == '+') chomp = t_[p++];
    const std::size_t indicators = p;
    while (p < b && t_[p] == ' ') ++p;
    if (t_[p] == '#' && p > indicators) {
      while (p < b && t_[p] != '\n') ++p;
    }
    if (t_[p] != '\n' || p + 1 != b) return false;
    const std::string_view body = t_.substr(b, e - b);
    if (body.empty() || body.back() != '\n' || body.find('\t') != std::string_view::npos ||
        body.find('\r') != std::string_view::npos) {
      return false;
    }
    std::string& out = out_.values;
    std::size_t indent = 0;
    std::size_t breaks = 0;  // line breaks since the last content line
    for (std::size_t ls = 0; ls < body.size();) {
      std::size_t le = body.find('\n', ls);
      const bool has_break = le != std::string_view::npos;
      if (!has_break) le = body.size();
      std::size_t sp = ls;
      while (sp < le && body[sp] == ' ') ++sp;
      sp -= ls;
      if (sp == le - ls) {  // only spaces
        if (indent == 0 ? false : sp > indent) return false;
      } else {
        if (indent == 0) indent = sp;
        if (sp < indent || indent == 0 || (outer != kNoPos && indent <= outer)) return false;
        out.append(breaks, '\n');
        out.append(body.substr(ls + indent, le - ls - indent));
        breaks = 0;
      }
      if (has_break) ++breaks;
      ls = le + 1;
    }
    if (indent == 0) return false;
    // Leading lines of spaces may not pass the indentation either.
    for (std::size_t ls = 0; ls < body.size();) {
      std::size_t q = ls;
      while (q < body.size() && body[q] == ' ') ++q;
      if (q >= body.size() || body[q] != '\n') break;
      if (q - ls > indent) return false;
      ls = q + 1;
    }
    if (chomp == '+') {
      out.append(breaks, '\n');
    } else if (chomp == ' ' && breaks > 0) {
      out += '\n';
    }
    return true;
  }

  // Where the children of an open collection end, so far.
  struct Extent {
    std::uint32_t end = 0;
    std::uint32_t raw_end = 0;
  };

  // A node is complete: the collection holding it extends at least to it.
  void close_child(const NodeData& c) {
    if (extents_.empty()) return;
    Extent& x = extents_.back();
    x.end = std::max(x.end, c.end);
    x.raw_end = std::max(x.raw_end, c.raw_end);
  }

  void set_value(NodeData& n, std::string_view v) {
    n.voff = static_cast<std::uint32_t>(out_.values.size());
    n.vlen = static_cast<std::uint32_t>(v.size());
    out_.values.append(v);
  }

  // One past the node's properties, none when it has none.
  std::size_t props_end_of(fy_token* anchor, fy_token* tag) {
    if (anchor == nullptr && tag == nullptr) return kNoPos;
    std::size_t p = kNoPos;
    for (fy_token* t : {anchor, tag}) {
      if (t == nullptr) continue;
      const std::size_t e = start_of(fy_token_end_mark(t));
      if (e != kNoPos && (p == kNoPos || e > p)) p = e;
    }
    advance(p);
    return p;
  }

  std::size_t props_begin_of(fy_token* anchor, fy_token* tag) const {
    std::size_t p = kNoPos;
    if (anchor != nullptr) {
      std::size_t s = start_of(fy_token_start_mark(anchor));
      if (s != kNoPos && s > 0 && t_[s - 1] == '&') --s;
      p = s;
    }
    if (tag != nullptr) {
      const std::size_t s = start_of(fy_token_start_mark(tag));
      if (s != kNoPos && (p == kNoPos || s < p)) p = s;
    }
    return p;
  }

  // From `p`, past white space, line breaks and comments.
  std::size_t skip_gap(std::size_t p) const {
    for (;;) {
      if (p >= t_.size()) return p;
      const char c = t_[p];
      if (is_space(c)) {
        ++p;
      } else if (c == '#' && (p == 0 || is_space(t_[p - 1]))) {
        while (p < t_.size() && t_[p] != '\n' && t_[p] != '\r') ++p;
      } else {
        return p;
      }
    }
  }

  // An empty scalar stands just past the indicator that introduces it: the
  // "-" of its sequence entry or the ":" of its mapping entry; past its
  // properties when it has any.
  std::size_t empty_at(std::size_t props_end) const {
    if (props_end != kNoPos) return props_end;
    if (stack_.empty()) return cursor_;
    const NodeData& parent = out_.nodes[stack_.back()];
    const std::size_t q = skip_gap(cursor_);
    if (q < t_.size()) {
      if (parent.kind == Kind::sequence && parent.style == Style::block && t_[q] == '-') return q + 1;
      if (parent.kind == Kind::mapping && parent.count % 2 == 1 && t_[q] == ':') return q + 1;
    }
    return cursor_;
  }

  // The "|" or ">" that starts a block scalar whose content begins at
  // `content`, found forward from `from` past indicators and comments.
  std::size_t block_header(std::size_t from, std::size_t content) const {
    std::size_t p = from;
    while (p < content) {
      p = skip_gap(p);
      if (p >= content) break;
      const char c = t_[p];
      if (c == '|' || c == '>') return p;
      if (c == ':' || c == '-' || c == '?') {
        ++p;
        continue;
      }
      break;
    }
    return content;
  }

  // The node itself ends with its last non-blank byte; its trailing line
  // breaks run up to raw_end, kept at a line start.
  void trim_block(NodeData& n) const {
    std::size_t e = n.end;
    while (e > n.content + 1 && is_space(t_[e - 1])) --e;
    n.end = static_cast<std::uint32_t>(std::max<std::size_t>(e, n.content + 1));
    std::size_t r = n.raw_end;
    std::size_t ls = r;
    while (ls > n.end && t_[ls - 1] == ' ') --ls;
    if (ls > n.end && t_[ls - 1] == '\n') r = ls;
    n.raw_end = static_cast<std::uint32_t>(std::max<std::size_t>(r, n.end));
  }

  NodeData& add(Kind k, Style st, std::size_t b, std::size_t content, std::size_t en, fy_token* anchor, fy_token* tag) {
    NodeData n;
    n.kind = k;
    n.style = st;
    n.begin = static_cast<std::uint32_t>(b);
    n.content = static_cast<std::uint32_t>(content);
    n.end = n.raw_end = static_cast<std::uint32_t>(std::max(content, en == kNoPos ? content : en));
    if (!stack_.empty()) {
      NodeData& parent = out_.nodes[stack_.back()];
      n.parent = stack_.back();
      n.in_flow = parent.in_flow || parent.style == Style::flow;
      ++parent.count;
    } else if (!out_.docs.empty() && out_.docs.back().root == kNone) {
      out_.docs.back().root = static_cast<std::uint32_t>(out_.nodes.size());
    }
    if (anchor != nullptr || tag != nullptr) {
      Props p;
      if (anchor != nullptr) p.anchor = std::string(text_of(anchor));
      if (tag != nullptr) p.tag = std::string(text_of(tag));
      const std::size_t pb = props_begin_of(anchor, tag);
      if (pb != kNoPos && pb < n.begin) n.begin = static_cast<std::uint32_t>(pb);
      if (anchor != nullptr) anchors_[p.anchor] = serial_;
      out_.props.push_back(std::move(p));
      n.props = static_cast<std::uint32_t>(out_.props.size());
    }
    n.end_index = static_cast<std::uint32_t>(out_.nodes.size() + 1);
    out_.nodes.push_back(n);
    ++serial_;
    return out_.nodes.back();
  }

  std::string_view t_;
  bool odd_breaks_;
  Parsed out_;
  std::vector<std::uint32_t> stack_;
  std::vector<Extent> extents_;  // one for each entry of stack_
  // The serial number of each anchored node: its index in the tree.
  std::unordered_map<std::string, std::uint64_t> anchors_;
  std::size_t cursor_ = 0;           // past the last byte any event so far has taken
  Events* events_;                   // the reader, when no tree is kept
  std::uint64_t serial_ = 0;         // nodes added so far
  std::vector<std::uint64_t> open_;  // without a tree: serials of the open collections
};

}  // namespace

Outcome<Parsed> parse_text(std::string_view text, Events* events) {
  if (text.size() > 0xFFFFFFF0u / 2) return invalid_text();
  const Scan s = scan(text);
  if (!s.ok || frees_twice(text)) return invalid_text();
  Builder b(text, s.odd_breaks, events);
  auto r = b.run();
  if (r.ok()) r->odd_breaks = s.odd_breaks;
  return r;
}

}  // namespace ortavi_platform::yaml::detail
