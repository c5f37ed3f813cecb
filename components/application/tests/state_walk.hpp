// The entry model the state walk checks the switch against: a file read as
// its entries (leaf values by path), which of them are ours, and what a
// switch back and an activation must leave of a file the user may have
// changed in any way.
//
// An entry that still holds the value the last activation wrote is ours;
// everything else is the user's. Switching back reverts what is ours to the
// text the activation planned from and keeps the rest; a file the user
// deleted while the relay was active comes back as that text; a replaced
// document the user changed since stays as it is. A list element keeps its
// "id" while an entry of the user's stays in it. After a switch back, a stale
// copy brings the relay back when a file holds entries of ours again with a
// value naming the relay or its key. Activation plans from what switching
// back would give.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ortavi_adapters/patches.hpp"

namespace state_walk {

namespace json = ortavi_platform::json;
using EntryPath = std::vector<std::string>;
// Leaf values (compact JSON) by path; empty objects and arrays are no entry,
// so an absent file and an empty document read alike.
using Entries = std::map<EntryPath, std::string>;
// A file's entries; none: absent.
using FileEntries = std::optional<Entries>;

// Objects by member name, arrays by the "id" of an element (the step the
// editors use), else by "#" and the index among the elements without one (so
// adding or removing an element with an id moves no other entry).
inline void flatten(const json::Value& v, EntryPath& at, Entries& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      at.push_back(it.key());
      flatten(it.value(), at, out);
      at.pop_back();
    }
  } else if (v.is_array()) {
    std::size_t unnamed = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const json::Value& e = v[i];
      const bool id = e.is_object() && e.contains("id") && e["id"].is_string();
      at.push_back(id ? e["id"].get<std::string>() : "#" + std::to_string(unnamed++));
      flatten(e, at, out);
      at.pop_back();
    }
  } else {
    out[at] = v.dump();
  }
}

// The entries of a text, or none when it does not read in `format`.
inline std::optional<Entries> entries(const std::string& text, const std::string& format) {
  auto doc = ortavi_adapters::patches::data(text, format);
  if (!doc.ok()) return std::nullopt;
  Entries out;
  EntryPath at;
  flatten(*doc, at, out);
  return out;
}

inline bool same(const FileEntries& a, const FileEntries& b) {
  static const Entries kNone;
  return (a ? *a : kNone) == (b ? *b : kNone);
}

inline std::string show(const EntryPath& p) {
  std::string out;
  for (const auto& s : p) out += "/" + s;
  return out;
}

// The first differences of two readings, for a failure's text.
inline std::string diff(const FileEntries& want, const FileEntries& got) {
  static const Entries kNone;
  const Entries& w = want ? *want : kNone;
  const Entries& g = got ? *got : kNone;
  std::string out;
  int n = 0;
  for (const auto& [p, v] : w) {
    auto it = g.find(p);
    if (it == g.end())
      out += " missing " + show(p) + "=" + v.substr(0, 60) + ";";
    else if (it->second != v)
      out += " " + show(p) + " is " + it->second.substr(0, 60) + " not " + v.substr(0, 60) + ";";
    else
      continue;
    if (++n == 4) return out + " ...";
  }
  for (const auto& [p, v] : g) {
    if (w.contains(p)) continue;
    out += " extra " + show(p) + "=" + v.substr(0, 60) + ";";
    if (++n == 4) return out + " ...";
  }
  return out;
}

// What one activation writes into one file, read from a reference
// activation over the untouched fixture.
struct Ours {
  Entries set;                  // entries it writes
  std::set<EntryPath> removed;  // entries of the fixture it removes
  bool replaced = false;        // the whole document is ours (Codex auth.json)
  // Objects it writes as one value (OpenCode's provider entry): what else
  // the user put inside goes while it is active, and comes back after.
  std::set<EntryPath> whole;
};

inline bool under(const EntryPath& p, const EntryPath& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

inline Ours ours_between(const FileEntries& before, const FileEntries& after, bool replaced) {
  static const Entries kNone;
  const Entries& b = before ? *before : kNone;
  const Entries& a = after ? *after : kNone;
  Ours o;
  o.replaced = replaced;
  for (const auto& [p, v] : a) {
    auto it = b.find(p);
    if (it == b.end() || it->second != v) o.set[p] = v;
  }
  for (const auto& [p, v] : b) {
    if (!a.contains(p)) o.removed.insert(p);
  }
  if (replaced) o.set = a;
  return o;
}

// Whether the entry at `p` is the "id" that names a list element.
inline bool element_id(const EntryPath& p, const std::string& v) {
  return p.size() >= 2 && p.back() == "id" && v == json::Value(p[p.size() - 2]).dump();
}

// What earlier activations wrote into the same file, newest first.
using Earlier = std::vector<const Ours*>;

// Whether `value` at `p` is what we wrote there, now or earlier.
inline bool written(const EntryPath& p, const std::string& value, const Ours& o, const Earlier& earlier) {
  auto it = o.set.find(p);
  if (it == o.set.end()) return false;
  if (it->second == value) return true;
  for (const Ours* e : earlier) {
    auto at = e->set.find(p);
    if (at != e->set.end() && at->second == value) return true;
  }
  return false;
}

// A replaced document that reads as one we wrote.
inline bool replaced_ours(const FileEntries& now, const Ours& o, const Earlier& earlier) {
  if (!now) return false;
  if (!o.set.empty() && *now == o.set) return true;
  for (const Ours* e : earlier) {
    if (!e->set.empty() && *now == e->set) return true;
  }
  return false;
}

inline bool holds_ours(const FileEntries& now, const Ours& o, const Earlier& earlier = {}) {
  if (!now) return false;
  if (o.replaced) return replaced_ours(now, o, earlier);
  for (const auto& [p, v] : *now) {
    if (element_id(p, v)) continue;  // an element's "id" alone stays with the user's entries in it
    if (written(p, v, o, earlier)) return true;
  }
  return false;
}

// Whether an entry of ours that `now` holds names the relay: it holds one
// of `words` (the relay origin, a key, Claude Desktop's profile id).
inline bool names_relay(const FileEntries& now, const Ours& o, const Earlier& earlier,
                        const std::vector<std::string>& words) {
  if (!now) return false;
  auto named = [&](const std::string& v) {
    for (const auto& w : words) {
      if (v.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (o.replaced) {
    if (!replaced_ours(now, o, earlier)) return false;
    for (const auto& [p, v] : *now) {
      if (named(v)) return true;
    }
    return false;
  }
  for (const auto& [p, v] : *now) {
    if (written(p, v, o, earlier) && named(v)) return true;
  }
  return false;
}

// What switching back leaves of a file that reads `now`: `base` is the
// reading the last activation planned from, `active` whether the record has
// the relay applied, `adopted` whether it counts as applied again after a
// switch back (entries of ours came back): then a file deleted since is the
// user's deletion, and one without entries of ours is left as it is.
inline FileEntries switched_back(const FileEntries& now, const FileEntries& base, const Ours& o, bool active,
                                 const Earlier& earlier = {}, bool adopted = false) {
  if (!now) return active ? base : now;
  if (o.replaced) return (active || adopted) && replaced_ours(now, o, earlier) ? base : now;
  // An entry we removed that is absent again counts as ours, as a switch
  // back's undo sees it.
  auto removed_again = [&] {
    for (const auto& p : o.removed) {
      if (!now->contains(p) && base && base->contains(p)) return true;
    }
    return false;
  };
  if (!active && !(adopted && (holds_ours(now, o, earlier) || removed_again()))) return now;
  Entries out = *now;
  for (const auto& [p, v] : o.set) {
    auto it = out.find(p);
    if (it == out.end() || !written(p, it->second, o, earlier)) continue;  // the user's now
    if (base && base->contains(p))
      it->second = base->at(p);
    else
      out.erase(it);
  }
  // Inside an object written whole, what an earlier activation wrote there
  // is ours too (an earlier model's entry in a stale copy); an element it
  // added there goes once nothing of the user's is left in it.
  std::vector<EntryPath> earlier_ids;
  for (const Ours* e : earlier) {
    for (const auto& [p, v] : e->set) {
      if (o.set.contains(p)) continue;
      const EntryPath& path = p;
      if (std::none_of(o.whole.begin(), o.whole.end(), [&](const EntryPath& w) { return under(path, w); })) continue;
      auto it = out.find(p);
      if (it == out.end() || it->second != v) continue;
      if (element_id(p, v)) {
        earlier_ids.push_back(p);
      } else if (base && base->contains(p)) {
        it->second = base->at(p);
      } else {
        out.erase(it);
      }
    }
  }
  for (const auto& p : earlier_ids) {
    const EntryPath element(p.begin(), p.end() - 1);
    bool left = false;
    for (auto it = out.lower_bound(element); it != out.end() && under(it->first, element); ++it) {
      left = left || it->first != p;
    }
    if (!left && !(base && base->contains(p))) out.erase(p);
  }
  for (const auto& p : o.removed) {
    if (!out.contains(p) && base && base->contains(p)) out[p] = base->at(p);
  }
  // What an object written whole replaced comes back where it is still gone.
  for (const auto& w : o.whole) {
    if (!base) break;
    for (const auto& [p, v] : *base) {
      if (under(p, w) && !o.set.contains(p) && !now->contains(p)) out[p] = v;
    }
  }
  // A list element keeps its "id" while an entry of the user's is left in it.
  for (const auto& [p, v] : o.set) {
    if (out.contains(p) || !element_id(p, v)) continue;
    const EntryPath element(p.begin(), p.end() - 1);
    auto it = out.lower_bound(element);
    if (it != out.end() && it->first.size() > element.size() &&
        std::equal(element.begin(), element.end(), it->first.begin())) {
      out[p] = v;
    }
  }
  return out;
}

// The entries of WorkBuddy model entries marked as ours for another model
// than `model`: an activation removes them (and switching back puts them
// back, as it found them).
inline std::set<EntryPath> marked_elsewhere(const FileEntries& now, const std::string& model) {
  std::set<EntryPath> out;
  if (!now) return out;
  std::set<EntryPath> elements;
  for (const auto& [p, v] : *now) {
    const bool listed = p.size() == 2 || (p.size() == 3 && p.front() == "models");
    if (listed && p.back() == "ortavi" && v == "true" && p[p.size() - 2] != model) {
      elements.insert(EntryPath(p.begin(), p.end() - 1));
    }
  }
  for (const auto& [p, v] : *now) {
    for (const auto& e : elements) {
      if (p.size() > e.size() && std::equal(e.begin(), e.end(), p.begin())) out.insert(p);
    }
  }
  return out;
}

// A string entry, or none.
inline std::optional<std::string> string_at(const FileEntries& e, const EntryPath& p) {
  if (!e) return std::nullopt;
  auto it = e->find(p);
  if (it == e->end()) return std::nullopt;
  auto v = json::Value::parse(it->second, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Codex's key as the switch reads it from config.toml and auth.json: the
// provider's bearer token, else auth.json's key; none when signed in with
// ChatGPT on OpenAI's own provider, or when the provider's address is not
// `relay` (the one we write).
inline std::optional<std::string> codex_key(const FileEntries& config, const FileEntries& auth,
                                            const std::string& relay) {
  auto setting = [&](const std::string& name) {
    if (auto layer = string_at(config, {"profile"})) {
      if (config->contains({"profiles", *layer, name})) return string_at(config, {"profiles", *layer, name});
    }
    return string_at(config, {name});
  };
  const std::string provider = setting("model_provider").value_or("openai");
  if (provider == "openai" && string_at(auth, {"auth_mode"}) == "chatgpt") return std::nullopt;
  const auto base =
      provider == "openai" ? setting("openai_base_url") : string_at(config, {"model_providers", provider, "base_url"});
  if (base != relay) return std::nullopt;
  std::optional<std::string> bearer;
  if (provider != "openai") bearer = string_at(config, {"model_providers", provider, "experimental_bearer_token"});
  if (bearer && !bearer->empty()) return bearer;
  auto key = string_at(auth, {"OPENAI_API_KEY"});
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// What activating leaves: the switch-back reading with `o` written over it.
inline FileEntries activated(const FileEntries& back, const Ours& o) {
  if (o.replaced) return o.set.empty() ? back : FileEntries(o.set);
  Entries out = back ? *back : Entries();
  for (const auto& p : o.removed) out.erase(p);
  std::erase_if(out, [&](const auto& e) {
    return std::any_of(o.whole.begin(), o.whole.end(), [&](const EntryPath& w) { return under(e.first, w); });
  });
  for (const auto& [p, v] : o.set) out[p] = v;
  return out;
}

}  // namespace state_walk
