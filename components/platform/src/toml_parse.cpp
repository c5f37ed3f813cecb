// The TOML 1.0 parser: builds the text nodes and the logical tables in one
// pass, checking every rule of the format, with nesting bounded so a hostile
// file cannot exhaust the stack.
#include "toml_parse.hpp"

#include "toml_scalar.hpp"

namespace ortavi_platform::toml::detail {

// Small tables are scanned in order. Once the index has been built it covers every entry, so a
// miss there is final.
Entry* Tab::find(std::string_view key) const {
  if (!index.empty()) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }
  for (Entry* e : order) {
    if (e->key == key) return e;
  }
  return nullptr;
}

// The ninth entry triggers the index, which then takes in all nine; later entries are added one by
// one. Duplicates are not checked here, so callers call find first, and the key must be set before
// this call.
void Tab::add(Entry* e) {
  order.push_back(e);
  if (!index.empty()) {
    index.emplace(e->key, e);
  } else if (order.size() > 8) {
    for (Entry* x : order) index.emplace(x->key, x);
  }
}

void Tab::erase(Entry* e) {
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (*it == e) {
      order.erase(it);
      break;
    }
  }
  // An index that has been built is kept even if the table shrinks below nine entries. The entry's
  // key must be unchanged since it was added, or the index would keep a dangling pointer.
  if (!index.empty()) index.erase(e->key);
}

Tab* Parser::new_tab(Tab::Kind kind, Tab* parent, int depth) {
  // Tables, entries and values refer to each other by raw pointer, so the stores in d_ must not
  // move their elements as they grow.
  d_.tabs.emplace_back();
  Tab* t = &d_.tabs.back();
  t->kind = kind;
  t->parent = parent;
  t->depth = depth;
  return t;
}

Entry* Parser::new_entry(Tab* t, std::string key, ItemKind kind) {
  d_.entries.emplace_back();
  Entry* e = &d_.entries.back();
  e->key = std::move(key);
  e->kind = kind;
  t->add(e);
  return e;
}

// Stops on the newline without consuming it, so that line_end can record which kind it was. A
// carriage return is accepted only as part of CRLF.
bool Parser::comment() {
  // At "#": up to the line end; no control character but tab.
  ++p_;
  while (p_ != end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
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

// The end of the input counts as a line end with an empty nl, so the last line needs no newline. A
// lone carriage return does not count.
bool Parser::line_end(std::string_view& nl) {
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

bool Parser::simple_key(std::string& out) {
  if (p_ == end_) return false;
  if (*p_ == '"' || *p_ == '\'') {
    VKind k;
    bool multi;
    return scan_string(p_, end_, false, &out, k, multi);
  }
  const char* s = p_;
  while (p_ != end_ && is_bare_char(*p_)) ++p_;
  // A bare key needs at least one character, which is what rejects "a..b" and a line starting with
  // "=".
  if (p_ == s) return false;
  out.assign(s, p_);
  return true;
}

// Reads a dotted key and keeps both the decoded parts and the source text. For "a . b = 1" the
// parts are a and b, and key_raw is "a . b".
bool Parser::key(KeyVal& kv) {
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
      // Raw parts are stored only for dotted keys; for a single part key_raw already holds the
      // same text.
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
  // Blanks after the last part were read while looking for a dot. They are handed back so that the
  // caller can record them as its own text.
  p_ = last_end;
  return true;
}

bool Parser::array_trivia() {
  for (;;) {
    // Reaching the end is not an error here, so array tests for it after each call.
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

// Every blank, newline and comment between the brackets is kept: before an item as its prefix,
// after it as its suffix, and before the closing bracket as the tail.
bool Parser::array(int depth, Val& v) {
  if (depth > kMaxDepth) return false;
  v.kind = VKind::Array;
  ++p_;  // "["
  for (;;) {
    const char* ts = p_;
    if (!array_trivia() || p_ == end_) return false;
    if (*p_ == ']') {
      v.tail = view(ts, p_);
      ++p_;
      return true;
    }
    const char* vs = p_;
    Val* item = nullptr;
    if (!value(depth + 1, item)) return false;
    item->prefix = view(ts, vs);
    const char* ss = p_;
    if (!array_trivia() || p_ == end_) return false;
    item->suffix = view(ss, p_);
    v.items.push_back(item);
    if (*p_ == ',') {
      ++p_;
      // Provisional: it stays true only if "]" comes next. In "[1, 2,]" the second comma leaves it
      // set, while in "[1, 2]" it is reset after the 2.
      v.trailing_comma = true;
      continue;
    }
    if (*p_ != ']') return false;
    v.trailing_comma = false;
    ++p_;
    return true;
  }
}

bool Parser::inline_table(int depth, Val& v) {
  if (depth > kMaxDepth) return false;
  v.kind = VKind::Inline;
  // The parent is unknown until the key holding this table is defined, so define_kv fills it in
  // later. A table that is an array item keeps null.
  Tab* t = new_tab(Tab::Kind::Inline, nullptr, depth);
  t->node = &v;
  v.table = t;
  ++p_;  // "{"
  const char* ts = p_;
  // Only skip_ws is used between pairs, not array_trivia, so comments are not accepted there.
  skip_ws();
  if (p_ != end_ && *p_ == '}') {
    v.tail = view(ts, p_);
    ++p_;
    return true;
  }
  for (;;) {
    d_.kvs.emplace_back();
    KeyVal* kv = &d_.kvs.back();
    kv->inline_owner = &v;
    // After a comma another pair is required, so "{a = 1,}" fails when the key is read at the
    // brace.
    if (!key_and_value(*kv, ts, depth)) return false;
    const char* ss = p_;
    skip_ws();
    kv->value->suffix = view(ss, p_);
    v.entries.push_back(kv);
    // The null section keeps dotted keys in here from taking over a table that a header implied.
    if (!define_kv(t, kv, nullptr, &v)) return false;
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

bool Parser::scalar(Val& v) {
  const char* s = p_;
  auto tok_char = [](char c) {
    return is_bare_char(c) || c == '+' || c == '.' || c == ':';
  };
  while (p_ != end_ && tok_char(*p_)) ++p_;
  // A date and a time separated by one space are one value.
  if (p_ - s == 10 && end_ - p_ >= 3 && *p_ == ' ' && p_[1] >= '0' && p_[1] <= '9' &&
      p_[2] >= '0' && p_[2] <= '9' && s[4] == '-') {
    // Takes the space as part of the token, so "1979-05-27 07:32:00" is classified as one value.
    // The dash test at offset 4 keeps other ten-character tokens out.
    ++p_;
    while (p_ != end_ && tok_char(*p_)) ++p_;
  }
  v.raw = view(s, p_);
  return classify_scalar(v.raw, v.kind);
}

// out is set before parsing starts, so it points to an incomplete node when the result is false.
bool Parser::value(int depth, Val*& out) {
  d_.vals.emplace_back();
  Val* v = &d_.vals.back();
  out = v;
  if (p_ == end_) return false;
  char c = *p_;
  if (c == '"' || c == '\'') {
    const char* s = p_;
    bool multi;
    if (!scan_string(p_, end_, true, nullptr, v->kind, multi)) return false;
    v->raw = view(s, p_);
    return true;
  }
  if (c == '[') return array(depth, *v);
  if (c == '{') return inline_table(depth, *v);
  return scalar(*v);
}

// Walks from the root and creates the missing parents as Implicit. "[a.b]" makes a Implicit and b
// Header; a later "[a]" then promotes a to Header, but a second "[a]" is refused.
bool Parser::define_header(Section* s, const std::vector<std::string>& parts, bool array) {
  Tab* cur = d_.root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Entry* e = cur->find(parts[i]);
    if (e == nullptr) {
      if (cur->depth + 1 > kMaxDepth) return false;
      Tab* t = new_tab(Tab::Kind::Implicit, cur, cur->depth + 1);
      e = new_entry(cur, parts[i], ItemKind::Table);
      e->table = t;
      t->entry = e;
      cur = t;
    } else if (e->kind == ItemKind::Table) {
      cur = e->table;
    } else if (e->kind == ItemKind::ArrayOfTables) {
      // A header below an array of tables refers to its newest element: after two "[[x]]" headers,
      // "[x.y]" goes into the second. The list is not empty, because the entry gets its first
      // element as soon as it is created.
      cur = e->elements.back();
    } else {
      // Plain values, arrays and inline tables are all Value entries, so a header cannot extend
      // them.
      return false;
    }
  }
  if (cur->depth + 1 > kMaxDepth) return false;
  const std::string& last = parts.back();
  Entry* e = cur->find(last);
  Tab* t;
  if (array) {
    if (e == nullptr) {
      e = new_entry(cur, last, ItemKind::ArrayOfTables);
    } else if (e->kind != ItemKind::ArrayOfTables) {
      return false;
    }
    t = new_tab(Tab::Kind::Element, cur, cur->depth + 1);
    e->elements.push_back(t);
  } else if (e == nullptr) {
    t = new_tab(Tab::Kind::Header, cur, cur->depth + 1);
    e = new_entry(cur, last, ItemKind::Table);
    e->table = t;
  } else if (e->kind == ItemKind::Table && e->table->kind == Tab::Kind::Implicit) {
    t = e->table;
    t->kind = Tab::Kind::Header;
  } else {
    return false;
  }
  // The new element or table must know its entry and section, because the lines that follow are
  // added through sec_->table.
  t->entry = e;
  t->section = s;
  s->table = t;
  return true;
}

bool Parser::define_kv(Tab* owner, KeyVal* kv, Section* sec, Val* home_inline) {
  Tab* cur = owner;
  for (std::size_t i = 0; i + 1 < kv->parts.size(); ++i) {
    Entry* e = cur->find(kv->parts[i]);
    if (e == nullptr) {
      // Depth needs no test here: key_and_value has already refused a pair whose owner depth plus
      // number of key parts exceeds kMaxDepth.
      Tab* t = new_tab(Tab::Kind::Dotted, cur, cur->depth + 1);
      t->home_section = sec;
      t->home_inline = home_inline;
      t->owner = owner;
      e = new_entry(cur, kv->parts[i], ItemKind::Table);
      e->table = t;
      t->entry = e;
      cur = t;
    } else if (e->kind == ItemKind::Table && e->table->kind == Tab::Kind::Dotted) {
      // Lets "a.b = 1" and "a.c = 2" share one table a.
      cur = e->table;
    } else if (e->kind == ItemKind::Table && e->table->kind == Tab::Kind::Implicit &&
               sec != nullptr) {
      // A table only implied by a sub-table's header may still be defined
      // by dotted keys; from then on it is a dotted-key table.
      Tab* t = e->table;
      t->kind = Tab::Kind::Dotted;
      t->home_section = sec;
      t->owner = owner;
      cur = t;
    } else {
      return false;
    }
  }
  const std::string& last = kv->parts.back();
  // Refuses any second definition of a name, whether the first was a value, a table or an array of
  // tables.
  if (cur->find(last) != nullptr) return false;
  Entry* e = new_entry(cur, last, ItemKind::Value);
  e->kv = kv;
  // The inline table was parsed before its key had a place, so it is joined to its parent and
  // entry now.
  if (kv->value->kind == VKind::Inline) {
    e->table = kv->value->table;
    e->table->parent = cur;
    e->table->entry = e;
  }
  return true;
}

bool Parser::header_line(const char* line_start) {
  Section* s = &d_.sections_store.emplace_back();
  s->has_header = true;
  // The two brackets must touch, both here and at the close; "[ [a]]" is read as a plain header
  // and fails at the second bracket.
  s->array = end_ - p_ >= 2 && p_[1] == '[';
  p_ += s->array ? 2 : 1;
  skip_ws();
  KeyVal k;
  if (!key(k)) return false;
  skip_ws();
  if (p_ == end_ || *p_ != ']') return false;
  ++p_;
  if (s->array) {
    if (p_ == end_ || *p_ != ']') return false;
    ++p_;
  }
  skip_ws();
  if (p_ != end_ && *p_ == '#' && !comment()) return false;
  s->header = view(line_start, p_);
  if (!line_end(s->nl)) return false;
  if (!define_header(s, k.parts, s->array)) return false;
  // The section becomes part of the document, and the target of later pairs, only once its whole
  // line and its name have been accepted.
  d_.sections.push_back(s);
  sec_ = s;
  return true;
}

// The key, "=" and value of a pair whose text starts at `lead_start`, the
// value's prefix kept; what follows the value is the caller's.
bool Parser::key_and_value(KeyVal& kv, const char* lead_start, int owner_depth) {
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
  // Each key part adds one level. With an owner at depth 1, the value of a.b.c has depth 4, since
  // a and b are tables at 2 and 3.
  int vdepth = owner_depth + static_cast<int>(kv.parts.size());
  if (vdepth > kMaxDepth) return false;
  Val* v = nullptr;
  if (!value(vdepth, v)) return false;
  v->prefix = view(ps, vs);
  kv.value = v;
  return true;
}

bool Parser::kv_line(const char* line_start) {
  d_.kvs.emplace_back();
  KeyVal* kv = &d_.kvs.back();
  kv->section = sec_;
  Tab* owner = sec_->table;
  if (!key_and_value(*kv, line_start, owner->depth)) return false;
  const char* ss = p_;
  skip_ws();
  if (p_ != end_ && *p_ == '#' && !comment()) return false;
  // The suffix takes the blanks and the comment after the value, but not the newline, which goes
  // to kv->nl.
  kv->value->suffix = view(ss, p_);
  // One pair per line: anything left after the value and comment, as in "a = 1 b = 2", is refused.
  if (!line_end(kv->nl)) return false;
  if (!define_kv(owner, kv, sec_, nullptr)) return false;
  sec_->lines.push_back(Line{kv, {}, false});
  return true;
}

// Opens a headerless root section first, so that pairs before the first header have an owner. Each
// loop pass then consumes one line, and the first failure ends the parse.
bool Parser::document() {
  Section* root_sec = &d_.sections_store.emplace_back();
  d_.root = new_tab(Tab::Kind::Root, nullptr, 0);
  d_.root->section = root_sec;
  root_sec->table = d_.root;
  d_.sections.push_back(root_sec);
  sec_ = root_sec;
  if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xef &&
      static_cast<unsigned char>(p_[1]) == 0xbb && static_cast<unsigned char>(p_[2]) == 0xbf) {
    // The UTF-8 byte order mark is kept apart, so it does not become part of the first key.
    d_.bom = view(p_, p_ + 3);
    p_ += 3;
  }
  while (p_ != end_) {
    const char* ls = p_;
    skip_ws();
    if (p_ == end_) {
      // A last line of blanks with no newline is still recorded, so its text is not lost.
      sec_->lines.push_back(Line{nullptr, view(ls, p_), false});
      break;
    }
    char c = *p_;
    if (c == '\n' || c == '\r' || c == '#') {
      bool is_comment = c == '#';
      if (is_comment && !comment()) return false;
      std::string_view nl;
      if (!line_end(nl)) return false;
      sec_->lines.push_back(Line{nullptr, view(ls, p_), is_comment});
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

Result<std::unique_ptr<Doc>> parse_doc(std::string_view text) {
  auto d = std::make_unique<Doc>();
  // The nodes hold views into this copy, so it must be filled before the parser starts and must
  // stay unchanged while they are in use.
  d->src.assign(text);
  // A single CRLF anywhere selects CRLF for the whole document, even if other lines end in a plain
  // newline.
  if (d->src.find("\r\n") != std::string::npos) d->nl = "\r\n";
  Parser p(*d, d->src.data(), d->src.data() + d->src.size());
  if (!p.document()) return parse_error();
  d->renumber();
  return d;
}

// Adds nodes to an existing document without placing them in a table. Their views point into text,
// which must outlive them, and nodes created before a failure remain in the document's stores.
bool parse_value_text(Doc& doc, std::string_view text, int depth, Val*& out) {
  Parser p(doc, text.data(), text.data() + text.size());
  return p.value(depth, out) && p.at_end();
}

AppError parse_error() {
  return AppError::make("CONFIG_PARSE_ERROR", "TOML 格式无效，请检查文件。", false);
}

}  // namespace ortavi_platform::toml::detail
