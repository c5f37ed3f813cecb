// Lossless YAML tree built from libyaml's events.
//
// libyaml marks count characters, not bytes; marks are turned into byte
// offsets here. A few inputs that libyaml lets through although YAML forbids
// them are refused on top of it, so the editor never starts from text that
// other readers would reject.
#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "yaml_impl.hpp"

namespace ortavi_platform::yaml::detail {

// Each refusal in this code ends in this one fixed error, so neither libyaml's own message nor any
// input text reaches the caller.
AppError invalid_text() {
  return AppError::make("INPUT_INVALID", "YAML 文本无效", false);
}

// n.props is a one-based index into props and 0 means the node has none, so props == 1 reads
// props[0]. The static empty string lets the no-props case return a reference that stays valid.
const std::string& Parsed::anchor(const NodeData& n) const {
  static const std::string empty;
  return n.props == 0 ? empty : props[n.props - 1].anchor;
}

const std::string& Parsed::tag(const NodeData& n) const {
  static const std::string empty;
  return n.props == 0 ? empty : props[n.props - 1].tag;
}

namespace {

// Character index -> byte offset, walking a cursor over the UTF-8 text.
class Offsets {
 public:
  Offsets(std::string_view text, std::size_t base) : text_(text), base_(base) {
    ascii_ = std::all_of(text.begin(), text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
  // The cursor stays where the last call left it and moves either way, so nearby marks cost only
  // the distance between them. For "é: x" with base 0, byte(1) gives 2, because the first
  // character takes two bytes. An index past the end is clamped to the end of the text.
  std::size_t byte(std::size_t ci) {
    if (ascii_) return base_ + std::min(ci, text_.size());
    while (ci_ < ci && bi_ < text_.size()) {
      ++bi_;
      while (bi_ < text_.size() && (static_cast<unsigned char>(text_[bi_]) & 0xC0) == 0x80) ++bi_;
      ++ci_;
    }
    while (ci_ > ci && bi_ > 0) {
      --bi_;
      while (bi_ > 0 && (static_cast<unsigned char>(text_[bi_]) & 0xC0) == 0x80) --bi_;
      --ci_;
    }
    return base_ + bi_;
  }

 private:
  std::string_view text_;
  std::size_t base_;
  bool ascii_ = true;
  std::size_t ci_ = 0;
  std::size_t bi_ = 0;
};

// live is set only once libyaml has filled the event, so a failed parse deletes nothing. Strings
// inside the event die with it at the end of each loop turn in run, so whatever the tree keeps
// must be copied before then.
struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

struct Parser {
  yaml_parser_t p{};
  ~Parser() { yaml_parser_delete(&p); }
};

// libyaml rescans every open flow level for each token, so deep flow nesting
// costs it quadratic time; the walk stops well before that matters.
constexpr std::size_t kMaxNesting = 1000;
constexpr std::size_t kMaxFlowNesting = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Nodes are stored in document order with a parent before its children, and end_index is one past
// a node's last descendant, so following it skips a whole subtree. Open collections are kept on
// stack_ as indices, since growth of out_.nodes can move the nodes. run moves out_ away, so a
// Builder serves for one run.
class Builder {
 public:
  // t_ keeps the whole text while off_ walks only the part after base. Because byte() adds base
  // back, its results index t_ directly.
  Builder(std::string_view full, std::size_t base) : t_(full), off_(full.substr(base), base) {}

  Result<Parsed> run(std::string_view input) {
    out_.nodes.reserve(input.size() / 16 + 16);
    out_.values.reserve(input.size() / 2 + 16);
    Parser parser;
    if (!yaml_parser_initialize(&parser.p)) return invalid_text();
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    // Naming the encoding keeps libyaml from choosing one by the first bytes, so its marks count
    // UTF-8 characters as Offsets does.
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) return invalid_text();
      ev.live = true;
      const yaml_event_t& e = ev.e;
      if (e.type == YAML_STREAM_END_EVENT) break;
      if (!on_event(e)) return invalid_text();
    }
    return std::move(out_);
  }

 private:
  bool on_event(const yaml_event_t& e) {
    const std::size_t b = off_.byte(e.start_mark.index);
    const std::size_t en = off_.byte(e.end_mark.index);
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT: {
        const bool directives = e.data.document_start.version_directive != nullptr ||
                                e.data.document_start.tag_directives.start !=
                                    e.data.document_start.tag_directives.end;
        // Directives need the previous document closed by "...".
        if (directives && !out_.docs.empty() && last_end_implicit_) return false;
        if (directives && !directive_lines_ok(prev_doc_end_, en)) return false;
        // The document starts with no root and with its end equal to its start; the first
        // top-level node fills in the root and the end event sets the real end.
        out_.docs.push_back(Document{kNone, b, b,
                                     e.data.document_start.tag_directives.start !=
                                         e.data.document_start.tag_directives.end});
        // Anchors are scoped to one document, so an alias can't reach back into the previous one.
        anchors_.clear();
        return true;
      }
      case YAML_DOCUMENT_END_EVENT:
        if (out_.docs.empty()) return false;
        out_.docs.back().end = en;
        prev_doc_end_ = en;
        last_end_implicit_ = e.data.document_end.implicit != 0;
        return true;
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors_.find(name);
        // An alias needs its anchor earlier in the document and outside the
        // node it would repeat.
        if (it == anchors_.end() || out_.nodes[it->second].end_index == kNone) return false;
        NodeData& n = add(Kind::alias, Style::plain, b, en, nullptr, nullptr);
        n.target = it->second;
        set_value(n, name);
        return true;
      }
      case YAML_SCALAR_EVENT: {
        Style st = Style::plain;
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: st = Style::single_quoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: st = Style::double_quoted; break;
          case YAML_LITERAL_SCALAR_STYLE: st = Style::literal; break;
          case YAML_FOLDED_SCALAR_STYLE: st = Style::folded; break;
          default: break;
        }
        NodeData& n = add(Kind::scalar, st, b, en, e.data.scalar.anchor, e.data.scalar.tag);
        set_value(n, std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length));
        n.end_index = static_cast<std::uint32_t>(out_.nodes.size());
        return scalar_ok(n);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool map = e.type == YAML_MAPPING_START_EVENT;
        const bool flow = map ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                              : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        NodeData& n = add(map ? Kind::mapping : Kind::sequence, flow ? Style::flow : Style::block,
                          b, en, map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor,
                          map ? e.data.mapping_start.tag : e.data.sequence_start.tag);
        // kNone replaces the leaf value set by add and marks the collection as still open. The
        // alias case relies on it: in "&a [*a]" the alias finds its target unfinished and is
        // refused.
        n.end_index = kNone;
        stack_.push_back(static_cast<std::uint32_t>(out_.nodes.size() - 1));
        if (flow) ++flow_depth_;
        // The new collection is already counted here, so 1000 open levels pass and the next one is
        // refused; for flow levels the last accepted depth is 128.
        return stack_.size() <= kMaxNesting && flow_depth_ <= kMaxFlowNesting;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack_.empty()) return false;
        const std::uint32_t i = stack_.back();
        stack_.pop_back();
        NodeData& n = out_.nodes[i];
        // For "[a, b]" at index 0 the scalars take 1 and 2, so end_index becomes 3. An empty
        // collection gets its own index plus one.
        n.end_index = static_cast<std::uint32_t>(out_.nodes.size());
        if (n.style == Style::flow) {
          --flow_depth_;
          n.end = n.raw_end = static_cast<std::uint32_t>(en);
          if (n.end < t_.size() && t_[n.end] == '#') return false;  // comment needs a space
          // Only the outermost flow collection is scanned, since its byte range already covers
          // those nested in it.
          if (!n.in_flow && !flow_lines_ok(n)) return false;
        } else {
          // libyaml closes a block collection at the token that follows, which can lie past blank
          // lines and comments, so the end is taken from the children instead. They are closed
          // before their parent, so their ends are final. Without children the end stays at
          // content.
          n.end = n.content;
          n.raw_end = n.content;
          for (std::uint32_t c = i + 1; c < n.end_index; c = out_.nodes[c].end_index) {
            n.end = std::max(n.end, out_.nodes[c].end);
            n.raw_end = std::max(n.raw_end, out_.nodes[c].raw_end);
          }
        }
        return true;
      }
      default:
        return true;
    }
  }

  void set_value(NodeData& n, std::string_view v) {
    // The value is kept as offset and length rather than as a view, because appending later values
    // may reallocate the buffer.
    n.voff = static_cast<std::uint32_t>(out_.values.size());
    n.vlen = static_cast<std::uint32_t>(v.size());
    out_.values.append(v);
  }

  // Appends a node, links it to the innermost open collection and records its properties. The
  // returned reference holds only until the next add, which may reallocate out_.nodes.
  NodeData& add(Kind k, Style st, std::size_t b, std::size_t en, const yaml_char_t* anchor,
                const yaml_char_t* tag) {
    NodeData n;
    n.kind = k;
    n.style = st;
    n.begin = static_cast<std::uint32_t>(b);
    n.end = n.raw_end = static_cast<std::uint32_t>(std::max(b, en));
    if (!stack_.empty()) {
      NodeData& parent = out_.nodes[stack_.back()];
      n.parent = stack_.back();
      n.in_flow = parent.in_flow || parent.style == Style::flow;
      // Only direct children are counted, and a mapping's keys and values count separately: "{a:
      // 1}" gives 2.
      ++parent.count;
    } else if (!out_.docs.empty() && out_.docs.back().root == kNone) {
      out_.docs.back().root = static_cast<std::uint32_t>(out_.nodes.size());
    }
    n.content = n.begin;
    if (anchor != nullptr || tag != nullptr) {
      Props p;
      if (anchor != nullptr) p.anchor = reinterpret_cast<const char*>(anchor);
      if (tag != nullptr) p.tag = reinterpret_cast<const char*>(tag);
      out_.props.push_back(std::move(p));
      n.props = static_cast<std::uint32_t>(out_.props.size());
      // Skipping can run past a node that has properties but no content. In "a: &x\nb: 1" the
      // empty value spans bytes 3 to 5 while skip_props goes on to "b" at 6; the cap leaves
      // content at 5, an empty range.
      n.content = static_cast<std::uint32_t>(std::min<std::size_t>(skip_props(b), n.end));
    }
    n.end_index = static_cast<std::uint32_t>(out_.nodes.size() + 1);
    if (anchor != nullptr) {
      // The size before push_back is this node's own index. A repeated anchor name overwrites the
      // earlier entry, so a later alias points to the most recent one.
      anchors_[reinterpret_cast<const char*>(anchor)] = static_cast<std::uint32_t>(out_.nodes.size());
    }
    out_.nodes.push_back(std::move(n));
    return out_.nodes.back();
  }

  // Past "&anchor" and "!tag" and the space and comments after them.
  std::size_t skip_props(std::size_t p) const {
    // The loop takes properties in either order: from "!t &a # note" it goes on to the first
    // content byte on the next line.
    for (;;) {
      if (p < t_.size() && (t_[p] == '&' || t_[p] == '!')) {
        while (p < t_.size() && !is_space(t_[p])) ++p;
      } else if (p < t_.size() && is_space(t_[p])) {
        ++p;
      } else if (p < t_.size() && t_[p] == '#') {
        while (p < t_.size() && t_[p] != '\n') ++p;
      } else {
        return p;
      }
    }
  }

  // Checks a scalar against the source bytes and, for block scalars, also trims its end. It needs
  // content already moved past the properties by add.
  bool scalar_ok(NodeData& n) {
    switch (n.style) {
      case Style::single_quoted:
      case Style::double_quoted:
        // The end mark sits just after the closing quote, so "#" at that byte means a comment with
        // no space before it.
        return !(n.end < t_.size() && t_[n.end] == '#');
      case Style::literal:
      case Style::folded: {
        // "|# x" is no comment; the header needs a space before "#".
        std::size_t p = n.content + 1;
        while (p < t_.size() && (t_[p] == '+' || t_[p] == '-' || (t_[p] >= '0' && t_[p] <= '9'))) ++p;
        if (p < t_.size() && t_[p] == '#') return false;
        // The node itself ends with its last non-blank byte; its trailing
        // line breaks run up to raw_end, kept at a line start.
        std::size_t e = n.end;
        while (e > n.content + 1 && is_space(t_[e - 1])) --e;
        // In "k: |\n  x\n\n" the indicator is at 3 and the mark at 10; end comes back to 8, just
        // after "x", while raw_end stays 10. The bound of content + 1 keeps the indicator itself
        // when the body is empty.
        n.end = static_cast<std::uint32_t>(e);
        std::size_t r = n.raw_end;
        std::size_t ls = r;
        while (ls > n.end && t_[ls - 1] == ' ') --ls;
        if (ls > n.end && t_[ls - 1] == '\n') r = ls;
        n.raw_end = static_cast<std::uint32_t>(std::max<std::size_t>(r, n.end));
        return true;
      }
      default: {
        // "-", "?" and ":" start a plain scalar only before a safe character.
        const char first = n.end > n.content ? t_[n.content] : '\0';
        // "-1" passes, while "-" before white space or at the end of the text is refused. Before
        // "," or a bracket it is refused only inside a flow collection.
        if (first == '-' || first == '?' || first == ':') {
          const char next = n.content + 1 < t_.size() ? t_[n.content + 1] : ' ';
          if (is_space(next)) return false;
          if (n.in_flow && std::string_view(",[]{}").find(next) != std::string_view::npos) return false;
        }
        return true;
      }
    }
  }

  // A directive line allows a comment only after white space.
  bool directive_lines_ok(std::size_t from, std::size_t to) const {
    bool line_start = true;
    bool directive = false;
    for (std::size_t p = from; p < to && p < t_.size(); ++p) {
      const char c = t_[p];
      if (c == '\n') {
        line_start = true;
        directive = false;
        continue;
      }
      if (line_start) directive = c == '%';
      line_start = false;
      // "%YAML 1.2#c" is refused because "2" precedes the "#", while "%YAML 1.2 #c" passes.
      if (directive && c == '#' && p > 0 && !is_space(t_[p - 1])) return false;
    }
    return true;
  }

  // Lines inside a flow collection nested in block context must be indented
  // past the block level with spaces; a tab there is no indentation.
  bool flow_lines_ok(const NodeData& n) const {
    std::uint32_t a = n.parent;
    if (a == kNone) return true;
    const NodeData& block = out_.nodes[a];
    if (block.style != Style::block) return true;
    std::size_t ls = block.content;
    while (ls > 0 && t_[ls - 1] != '\n') --ls;
    // This is the block's column plus one: content at column 0 needs one leading space, and at
    // column 2 it needs three. Only spaces before the first tab count towards it.
    const std::size_t need = block.content - ls + 1;
    for (std::size_t p = n.content; p < n.end; ++p) {
      if (t_[p] != '\n') continue;
      std::size_t q = p + 1;
      while (q < n.end && t_[q] == ' ') ++q;
      if (q < n.end && t_[q] == '\t' && q - (p + 1) < need) {
        std::size_t r = q;
        while (r < n.end && (t_[r] == ' ' || t_[r] == '\t' || t_[r] == '\r')) ++r;
        // A line holding nothing but white space is exempt, since it has no content to indent.
        if (r < n.end && t_[r] != '\n') return false;
      }
    }
    return true;
  }

  std::string_view t_;
  Offsets off_;
  Parsed out_;
  std::vector<std::uint32_t> stack_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::size_t prev_doc_end_ = 0;
  bool last_end_implicit_ = false;
  std::size_t flow_depth_ = 0;
};

}  // namespace

// The size limit of 2147483640 bytes keeps byte offsets within the 32-bit fields they are cast to.
// A leading byte order mark is hidden from libyaml but still counted in offsets, so they index the
// text as passed in.
Result<Parsed> parse_text(std::string_view text) {
  if (text.size() > 0xFFFFFFF0u / 2) return invalid_text();
  std::size_t base = 0;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") base = 3;
  Builder b(text, base);
  auto r = b.run(text.substr(base));
  if (r.ok()) {
    // "\r\n" is ordinary, but a "\r" followed by anything else or ending the text sets odd_breaks,
    // and the search stops at the first one.
    for (std::size_t p = text.find('\r'); p != std::string_view::npos && !r->odd_breaks; p = text.find('\r', p + 1)) {
      r->odd_breaks = p + 1 == text.size() || text[p + 1] != '\n';
    }
    // These are the UTF-8 forms of U+0085, U+2028 and U+2029. libyaml takes them as line breaks,
    // while the scans above look for "\n" alone. They count wherever they occur, even within
    // quotes.
    r->odd_breaks = r->odd_breaks || text.find("\xC2\x85") != std::string_view::npos ||
                    text.find("\xE2\x80\xA8") != std::string_view::npos ||
                    text.find("\xE2\x80\xA9") != std::string_view::npos;
  }
  return r;
}

}  // namespace ortavi_platform::yaml::detail
