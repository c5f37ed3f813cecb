/*
 * Turns a profile record into JSON text and back. Writing walks the record once and streams it
 * out; a record may hold a pending commit, which is itself a full record, so both directions
 * recurse. Keys stay out of the text: the writer takes a separate list of key references, and the
 * reader hands back the references and any earlier-form keys in lists beside the record. Those
 * lists run in nesting order, outermost first, and must stay in step with the records. The reader
 * signals bad input by an internal exception that is turned into one error at the outer edge.
 */
#include "ortavi_infrastructure/profile_store_codec.hpp"

#include <algorithm>

#include "ortavi_platform/json_writer.hpp"
#include "ortavi_platform/secret.hpp"
#include "profile_store_errors.hpp"

namespace ortavi_infrastructure::profile_store {

namespace {

// The record's pretty text, written as it is walked: no tree of copies.
struct Emitter {
  json::Writer& w;
  // Entry i belongs to the record at nesting level i, outermost first.
  const std::vector<std::optional<std::string>>& refs;
  // Counts the records begun so far; it is not lowered on the way out, which is enough because
  // each record nests at most one other.
  std::size_t depth = 0;

  void text_or_null(const std::optional<std::string>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  }

  void raw_file(const RawFile& f) {
    w.begin_object();
    w.key("path");
    w.string(f.path.string());
    w.key("text");
    text_or_null(f.text);
    w.key("stamp");
    w.string(f.stamp);
    w.end_object();
  }

  void raw_files(const std::vector<RawFile>& v) {
    w.begin_array();
    for (const RawFile& f : v) raw_file(f);
    w.end_array();
  }

  void applied_file(const AppliedFile& f) {
    w.begin_object();
    w.key("before");
    raw_file(f.before);
    w.key("after");
    raw_file(f.after);
    w.key("format");
    w.string(f.format);
    w.key("changes");
    w.begin_array();
    for (const json::Record& c : f.changes) w.value(c);
    w.end_array();
    w.end_object();
  }

  void applied_files(const std::vector<AppliedFile>& v) {
    w.begin_array();
    for (const AppliedFile& f : v) applied_file(f);
    w.end_array();
  }

  void applied_files(const std::optional<std::vector<AppliedFile>>& v) {
    if (v) {
      applied_files(*v);
    } else {
      w.null();
    }
  }

  // Recurses through pending->commit, so the nested record is written whole inside its parent's
  // still open object.
  void stored(const Stored& s) {
    // The index is taken before anything nested is written. With refs {"a", none, "b"}, the outer
    // record takes 0 and writes "a", its commit takes 1 and writes null, and that commit's own
    // commit takes 2 and writes "b".
    std::size_t my = depth++;
    w.begin_object();
    w.key("generation");
    w.number(static_cast<std::uint64_t>(s.generation));
    w.key("key_ref");
    // A list shorter than the nesting gives null for the deeper records rather than reading past
    // the end.
    if (my < refs.size()) {
      text_or_null(refs[my]);
    } else {
      w.null();
    }
    w.key("model");
    w.string(s.model);
    w.key("site_note");
    w.string(s.site_note);
    w.key("original_note");
    w.string(s.original_note);
    w.key("original");
    // Null and an empty list are kept apart: no value is written as null, while a list without
    // files is written as [] and reads back as an empty list.
    if (s.original) {
      raw_files(*s.original);
    } else {
      w.null();
    }
    w.key("applied");
    applied_files(s.applied);
    w.key("pending");
    if (s.pending) {
      w.begin_object();
      w.key("before");
      raw_files(s.pending->before);
      w.key("after");
      raw_files(s.pending->after);
      w.key("commit");
      stored(*s.pending->commit);
      w.key("sessions");
      if (s.pending->sessions) {
        w.value(*s.pending->sessions);
      } else {
        w.null();
      }
      // Written only when set: entries without it read as before.
      if (s.pending->no_record) {
        w.key("no_record");
        w.boolean(true);
      }
      w.end_object();
    } else {
      w.null();
    }
    w.key("has_saved_draft");
    if (s.has_saved_draft) {
      w.boolean(*s.has_saved_draft);
    } else {
      w.null();
    }
    w.key("advanced");
    // The reader refuses an "advanced" that is present but not an object, so a value of another
    // kind is written as {} to keep the record readable.
    if (s.advanced.is_object()) {
      w.value(s.advanced);
    } else {
      w.begin_object();
      w.end_object();
    }
    w.key("codex_catalog");
    text_or_null(s.codex_catalog);
    w.key("retired_desktop_targets");
    w.begin_array();
    for (const RetiredDesktopTargets& t : s.retired_desktop_targets) {
      w.begin_object();
      w.key("original");
      raw_files(t.original);
      w.key("applied");
      applied_files(t.applied);
      w.end_object();
    }
    w.end_array();
    // Written only when set: older readers skip it.
    if (s.reverted) {
      w.key("reverted");
      applied_files(*s.reverted);
    }
    if (!s.earlier.empty()) {
      w.key("earlier_applied");
      w.begin_array();
      for (const auto& set : s.earlier) applied_files(set);
      w.end_array();
    }
    w.end_object();
  }
};

// Thrown by the helpers below for a wrong type or a lacking member. It spares each of them a
// result to pass up, and parse catches it.
struct Invalid {};

// Returns a pointer into the object, or null when the name is absent; it is good only while that
// object lives unchanged.
const json::Record* member(const json::Record& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

const json::Record& need(const json::Record& o, const char* name) {
  const json::Record* m = member(o, name);
  if (m == nullptr) throw Invalid{};
  return *m;
}

std::string str(const json::Record& v) {
  if (!v.is_string()) throw Invalid{};
  return v.get<std::string>();
}

// An absent member and an explicit null both give no value, but any other type than a string is
// still an error.
std::optional<std::string> opt_str(const json::Record* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return str(*v);
}

// Checks the type and passes the same reference through, so it can wrap an argument or stand alone
// as a guard before member lookups.
const json::Record& obj(const json::Record& v) {
  if (!v.is_object()) throw Invalid{};
  return v;
}

const json::Record& arr(const json::Record& v) {
  if (!v.is_array()) throw Invalid{};
  return v;
}

// Values held inside records keep the value model's sorted member order.
json::Record sorted(const json::Record& v) { return json::to_record(json::Value(v)); }

RawFile read_raw_file(const json::Record& v) {
  obj(v);
  RawFile f;
  f.path = std::filesystem::path(str(need(v, "path")));
  f.text = opt_str(member(v, "text"));
  f.stamp = str(need(v, "stamp"));
  return f;
}

std::vector<RawFile> read_raw_files(const json::Record& v) {
  std::vector<RawFile> out;
  for (const json::Record& e : arr(v)) out.push_back(read_raw_file(e));
  return out;
}

// Refuses a path with any step that is not a string, then copies it with its step order kept.
json::Record read_path(const json::Record& v) {
  arr(v);
  for (const json::Record& step : v) str(step);
  return v;
}

// A field change in its stored form, normalised to {"path","before","after"}.
json::Record read_change(const json::Record& v) {
  json::Record out = json::Record::object();
  // The short form is a list of exactly three. [["a","b"],1,2] becomes
  // {"path":["a","b"],"before":1,"after":2}, the same as the object form gives, so later code
  // meets one shape.
  if (v.is_array()) {
    if (v.size() != 3) throw Invalid{};
    out["path"] = read_path(v[0]);
    out["before"] = sorted(v[1]);
    out["after"] = sorted(v[2]);
    return out;
  }
  obj(v);
  out["path"] = read_path(need(v, "path"));
  const json::Record* before = member(v, "before");
  const json::Record* after = member(v, "after");
  // An absent side becomes null, so the result has all three members whichever form was read.
  out["before"] = before != nullptr ? sorted(*before) : json::Record(nullptr);
  out["after"] = after != nullptr ? sorted(*after) : json::Record(nullptr);
  return out;
}

AppliedFile read_applied_file(const json::Record& v) {
  obj(v);
  AppliedFile f;
  f.before = read_raw_file(need(v, "before"));
  f.after = read_raw_file(need(v, "after"));
  f.format = str(need(v, "format"));
  for (const json::Record& c : arr(need(v, "changes"))) f.changes.push_back(read_change(c));
  return f;
}

std::optional<std::vector<AppliedFile>> read_applied_files(const json::Record* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<AppliedFile> out;
  for (const json::Record& e : arr(*v)) out.push_back(read_applied_file(e));
  return out;
}

// Fills s in place and adds one entry to each key list of p. Most absent members leave the field
// as it was, so a sparse record still reads; a member of the wrong type throws and abandons the
// whole parse.
void read_stored(const json::Record& v, Stored* s, Parsed* p) {
  obj(v);
  if (const json::Record* g = member(v, "generation")) {
    // Negative and fractional numbers are refused, and so are null and text, since the count is
    // held as an unsigned 64-bit value.
    if (!g->is_number_unsigned()) throw Invalid{};
    s->generation = g->get<std::uint64_t>();
  }
  const json::Record* ref = member(v, "key_ref");
  if (ref != nullptr && !ref->is_null() && !ref->is_string()) throw Invalid{};
  // Both lists grow here, before the recursion into the commit below, and by one entry even when
  // there is no value. This keeps entry i matched to the i-th record from the outside; pushing
  // later or skipping empties would give keys to the wrong record.
  p->key_refs.push_back(ref != nullptr && ref->is_string() ? std::optional(ref->get<std::string>()) : std::nullopt);
  p->legacy_keys.push_back(opt_str(member(v, "key")));
  // An earlier-form key goes only into legacy_keys; the record's own key stays empty until the
  // keychain step fills it.
  s->key.clear();
  if (const json::Record* m = member(v, "model")) s->model = str(*m);
  if (const json::Record* m = member(v, "site_note")) s->site_note = str(*m);
  if (const json::Record* m = member(v, "original_note")) s->original_note = str(*m);
  if (const json::Record* m = member(v, "original"); m != nullptr && !m->is_null()) {
    s->original = read_raw_files(*m);
  }
  s->applied = read_applied_files(member(v, "applied"));
  if (const json::Record* m = member(v, "pending"); m != nullptr && !m->is_null()) {
    obj(*m);
    Pending pending;
    pending.before = read_raw_files(need(*m, "before"));
    pending.after = read_raw_files(need(*m, "after"));
    // The commit is required once a pending entry exists, and its key entries land right after
    // those of the enclosing record.
    read_stored(need(*m, "commit"), &*pending.commit, p);
    if (const json::Record* j = member(*m, "sessions"); j != nullptr && !j->is_null()) {
      pending.sessions = obj(*j);
    }
    if (const json::Record* n = member(*m, "no_record"); n != nullptr && !n->is_null()) {
      if (!n->is_boolean()) throw Invalid{};
      pending.no_record = n->get<bool>();
    }
    s->pending = std::move(pending);
  }
  if (const json::Record* m = member(v, "has_saved_draft"); m != nullptr && !m->is_null()) {
    if (!m->is_boolean()) throw Invalid{};
    s->has_saved_draft = m->get<bool>();
  }
  // Unlike most optional members, a null here is refused: only an object or an absent member
  // passes.
  if (const json::Record* m = member(v, "advanced")) s->advanced = json::Value(obj(*m));
  s->codex_catalog = opt_str(member(v, "codex_catalog"));
  if (const json::Record* m = member(v, "retired_desktop_targets")) {
    for (const json::Record& t : arr(*m)) {
      obj(t);
      RetiredDesktopTargets r;
      r.original = read_raw_files(need(t, "original"));
      r.applied = read_applied_files(member(t, "applied"));
      s->retired_desktop_targets.push_back(std::move(r));
    }
  }
  s->reverted = read_applied_files(member(v, "reverted"));
  if (const json::Record* m = member(v, "earlier_applied"); m != nullptr && !m->is_null()) {
    for (const json::Record& set : arr(*m)) {
      auto files = read_applied_files(&set);
      // Null may stand for the whole list but not for one set inside it, as the writer gives every
      // set as an array.
      if (!files) throw Invalid{};
      s->earlier.push_back(std::move(*files));
    }
  }
}
}  // namespace

// Answers false when some text had to be replaced to be written. The output is then wiped, so the
// caller never gets a record whose path or text differs from the real one.
bool serialize(const Stored& record, const std::vector<std::optional<std::string>>& key_refs, std::string* out) {
  out->clear();
  json::Writer w(*out, true);
  Emitter e{w, key_refs};
  e.stored(record);
  // Text that is not UTF-8 (a path, most likely) cannot be stored.
  if (!w.replaced()) return true;
  ortavi_platform::secret::wipe(*out);
  return false;
}

// All or nothing: the caller gets a complete record with its key lists, or a single invalid-record
// error, never a half-filled one.
Result<Parsed> parse(std::string_view text) {
  // The strict reader refuses repeated members, deep nesting, trailing text
  // and bad UTF-8; the ordered tree keeps other components' member order.
  auto tree = json::parse_strict_record(text);
  if (!tree.ok()) return invalid_record();
  try {
    Parsed p;
    read_stored(*tree, &p.record, &p);
    return p;
  } catch (const Invalid&) {
    return invalid_record();
  } catch (const std::exception&) {
    return invalid_record();
  }
}

}  // namespace ortavi_infrastructure::profile_store
