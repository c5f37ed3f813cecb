#include "ortavi_infrastructure/profile_store_codec.hpp"

#include <algorithm>

#include "ortavi_platform/unicode.hpp"
#include "profile_store_errors.hpp"

namespace ortavi_infrastructure::profile_store {

namespace {

bool strings_utf8(const json::Record& v) {
  switch (v.type()) {
    case json::Record::value_t::string:
      return ortavi_platform::unicode::is_valid_utf8(v.get_ref<const std::string&>());
    case json::Record::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const json::Record& e) { return strings_utf8(e); });
    case json::Record::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!ortavi_platform::unicode::is_valid_utf8(it.key()) || !strings_utf8(it.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

struct Writer {
  const std::vector<std::optional<std::string>>& refs;
  std::size_t depth = 0;
  bool ok = true;

  json::Record text(const std::string& s) {
    if (!ortavi_platform::unicode::is_valid_utf8(s)) ok = false;
    return json::Record(s);
  }

  json::Record raw_file(const RawFile& f) {
    json::Record r = json::Record::object();
    r["path"] = text(f.path.string());
    r["text"] = f.text ? text(*f.text) : json::Record(nullptr);
    r["stamp"] = text(f.stamp);
    return r;
  }

  json::Record raw_files(const std::vector<RawFile>& v) {
    json::Record a = json::Record::array();
    for (const RawFile& f : v) a.push_back(raw_file(f));
    return a;
  }

  json::Record applied_file(const AppliedFile& f) {
    json::Record r = json::Record::object();
    r["before"] = raw_file(f.before);
    r["after"] = raw_file(f.after);
    r["format"] = text(f.format);
    json::Record changes = json::Record::array();
    for (const json::Record& c : f.changes) {
      if (!strings_utf8(c)) ok = false;
      changes.push_back(c);
    }
    r["changes"] = std::move(changes);
    return r;
  }

  json::Record applied_files(const std::optional<std::vector<AppliedFile>>& v) {
    if (!v) return json::Record(nullptr);
    json::Record a = json::Record::array();
    for (const AppliedFile& f : *v) a.push_back(applied_file(f));
    return a;
  }

  json::Record stored(const Stored& s) {
    std::size_t my = depth++;
    json::Record r = json::Record::object();
    r["generation"] = s.generation;
    const std::optional<std::string>& ref = my < refs.size() ? refs[my] : std::nullopt_t(std::nullopt);
    r["key_ref"] = ref ? json::Record(*ref) : json::Record(nullptr);
    r["model"] = text(s.model);
    r["site_note"] = text(s.site_note);
    r["original_note"] = text(s.original_note);
    r["original"] = s.original ? raw_files(*s.original) : json::Record(nullptr);
    r["applied"] = applied_files(s.applied);
    if (s.pending) {
      json::Record p = json::Record::object();
      p["before"] = raw_files(s.pending->before);
      p["after"] = raw_files(s.pending->after);
      p["commit"] = stored(*s.pending->commit);
      if (s.pending->sessions) {
        if (!strings_utf8(*s.pending->sessions)) ok = false;
        p["sessions"] = *s.pending->sessions;
      } else {
        p["sessions"] = nullptr;
      }
      // Written only when set: entries without it read as before.
      if (s.pending->no_record) p["no_record"] = true;
      r["pending"] = std::move(p);
    } else {
      r["pending"] = nullptr;
    }
    r["has_saved_draft"] = s.has_saved_draft ? json::Record(*s.has_saved_draft) : json::Record(nullptr);
    json::Record advanced = s.advanced.is_object() ? json::to_record(s.advanced) : json::Record::object();
    if (!strings_utf8(advanced)) ok = false;
    r["advanced"] = std::move(advanced);
    r["codex_catalog"] = s.codex_catalog ? text(*s.codex_catalog) : json::Record(nullptr);
    json::Record retired = json::Record::array();
    for (const RetiredDesktopTargets& t : s.retired_desktop_targets) {
      json::Record o = json::Record::object();
      o["original"] = raw_files(t.original);
      o["applied"] = applied_files(t.applied);
      retired.push_back(std::move(o));
    }
    r["retired_desktop_targets"] = std::move(retired);
    // Written only when set: older readers skip it.
    if (s.reverted) r["reverted"] = applied_files(s.reverted);
    if (!s.earlier.empty()) {
      json::Record e = json::Record::array();
      for (const auto& set : s.earlier) e.push_back(applied_files(set));
      r["earlier_applied"] = std::move(e);
    }
    return r;
  }
};

struct Invalid {};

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

std::optional<std::string> opt_str(const json::Record* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return str(*v);
}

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

json::Record read_path(const json::Record& v) {
  arr(v);
  for (const json::Record& step : v) str(step);
  return v;
}

// A field change in its stored form, normalised to {"path","before","after"}.
json::Record read_change(const json::Record& v) {
  json::Record out = json::Record::object();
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

void read_stored(const json::Record& v, Stored* s, Parsed* p) {
  obj(v);
  if (const json::Record* g = member(v, "generation")) {
    if (!g->is_number_unsigned()) throw Invalid{};
    s->generation = g->get<std::uint64_t>();
  }
  const json::Record* ref = member(v, "key_ref");
  if (ref != nullptr && !ref->is_null() && !ref->is_string()) throw Invalid{};
  p->key_refs.push_back(ref != nullptr && ref->is_string() ? std::optional(ref->get<std::string>()) : std::nullopt);
  p->legacy_keys.push_back(opt_str(member(v, "key")));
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
      if (!files) throw Invalid{};
      s->earlier.push_back(std::move(*files));
    }
  }
}
}  // namespace

bool serialize(const Stored& record, const std::vector<std::optional<std::string>>& key_refs, std::string* out) {
  Writer w{key_refs};
  json::Record r = w.stored(record);
  if (!w.ok) return false;
  *out = json::write(r, true);
  return true;
}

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
