#include "ortavi_application/profile_plan.hpp"

#include <algorithm>
#include <memory>

#include "ortavi_adapters/advanced.hpp"
#include "ortavi_adapters/claude_desktop.hpp"
#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/deepseek_patch.hpp"
#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_application/profile_describe.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/unicode.hpp"
#include "profile_errors.hpp"

namespace ortavi_application::profiles {

namespace patches = ortavi_adapters::patches;
using patches::FieldChange;

namespace {

bool clean_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && ortavi_platform::unicode::is_valid_utf8(text) &&
         !ortavi_platform::unicode::has_control_or_white_space(text);
}

// The text an absent file is patched from.
std::string empty_text(AgentId agent, const std::filesystem::path& path) {
  switch (agent) {
    case AgentId::codex:
      return format_for(path) == "toml" ? "" : "{}";
    case AgentId::workbuddy:
      return "[]";
    case AgentId::deepseek_harness:
      // With a final line break, so that entries appended to it end with one.
      return path.filename() == ".credentials.yaml" ? "{}\n" : "[]\n";
    default:
      return "{}";
  }
}

// Equal once every space, tab and line break is dropped.
bool same_but_space(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) {
    std::string out;
    for (char c : t) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
  };
  return strip(a) == strip(b);
}

ortavi_platform::AppError named(ortavi_platform::AppError error, const std::filesystem::path& path) {
  if (error.message.find("（文件：") != std::string::npos) return error;
  return ortavi_adapters::documents::naming_file(std::move(error), ortavi_infrastructure::path_text(path));
}

// Runs one patcher step, appending its changes.
Status step(Result<patches::Patched> r, std::string& text, std::vector<FieldChange>& changes) {
  if (!r.ok()) return std::move(r).error();
  text = std::move(r->text);
  for (auto& c : r->changes) changes.push_back(std::move(c));
  return {};
}

Result<std::vector<FieldChange>> changes_of(const AppliedFile& entry) {
  return patches::list_from_stored(json::Value(entry.changes));
}

std::optional<json::Value> value_at(const json::Value& doc, const patches::Path& path) {
  const json::Value* v = patches::resolve(doc, path);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool same(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (!a || !b) return !a && !b;
  return json::equal(*a, *b);
}

// Whether `at` is what an earlier activation wrote at `path` (its change
// there, or inside the value of a change above it).
bool written_earlier(const std::optional<json::Value>& at, const patches::Path& path,
                     const std::vector<std::vector<FieldChange>>& earlier) {
  if (!at) return false;
  for (const auto& set : earlier) {
    for (const auto& c : set) {
      if (!c.after || c.path.size() > path.size() || !std::equal(c.path.begin(), c.path.end(), path.begin())) {
        continue;
      }
      const json::Value* v = patches::resolve(*c.after, patches::Path(path.begin() + c.path.size(), path.end()));
      if (v != nullptr && json::equal(*v, *at)) return true;
    }
  }
  return false;
}

// Whether reverting `mine` inside `element` (at depth `depth`) leaves it
// holding its "id" alone.
bool left_bare(const json::Value& element, std::size_t depth, const std::vector<FieldChange>& mine) {
  std::vector<FieldChange> inside;
  for (const auto& m : mine)
    inside.push_back(FieldChange{patches::Path(m.path.begin() + depth, m.path.end()), m.before, m.after});
  auto left = patches::apply_to_value(element, inside, true);
  return left.ok() && left->is_object() && left->size() == 1 && left->contains("id");
}

// Sorts one change by what the document holds at its path now: still what
// we wrote (now or in an earlier activation), ours to revert; back at the
// earlier value, nothing to do; anything else the user's. An object we wrote
// that the user edited inside is sorted member by member, so our own members
// in it still go back. So is a list element (named by its "id"), whose id
// stays while a member of the user's does; an element we added that keeps
// nothing of the user's goes.
void sort_change(const json::Value& now, FieldChange c, const std::vector<std::vector<FieldChange>>& earlier,
                 std::vector<FieldChange>& ours, std::vector<patches::Path>& theirs) {
  std::optional<json::Value> at = value_at(now, c.path);
  if (same(at, c.after)) {
    ours.push_back(std::move(c));
    return;
  }
  if (same(at, c.before)) return;
  if (written_earlier(at, c.path, earlier)) {
    c.after = std::move(at);
    ours.push_back(std::move(c));
    return;
  }
  const json::Value* parent =
      c.path.empty() ? nullptr : patches::resolve(now, patches::Path(c.path.begin(), c.path.end() - 1));
  if (!at || !at->is_object() || !c.after || !c.after->is_object() || parent == nullptr ||
      !(parent->is_object() || parent->is_array())) {
    theirs.push_back(std::move(c.path));
    return;
  }
  const bool element = parent->is_array();
  const json::Value* before = c.before && c.before->is_object() ? &*c.before : nullptr;
  std::vector<std::string> keys;
  for (auto it = c.after->begin(); it != c.after->end(); ++it) keys.push_back(it.key());
  if (before != nullptr) {
    for (auto it = before->begin(); it != before->end(); ++it) {
      if (!c.after->contains(it.key())) keys.push_back(it.key());
    }
  }
  std::vector<FieldChange> mine;
  std::vector<patches::Path> users;
  for (const auto& k : keys) {
    if (element && k == "id") continue;  // what names the element
    FieldChange sub;
    sub.path = c.path;
    sub.path.push_back(k);
    if (c.after->contains(k)) sub.after = (*c.after)[k];
    if (before != nullptr && before->contains(k)) sub.before = (*before)[k];
    if (same(sub.before, sub.after)) continue;
    sort_change(now, std::move(sub), earlier, mine, users);
  }
  if (element && !c.before && users.empty() && left_bare(*at, c.path.size(), mine)) {
    ours.push_back(FieldChange{std::move(c.path), std::nullopt, std::move(at)});
    return;
  }
  for (auto& m : mine) ours.push_back(std::move(m));
  for (auto& u : users) theirs.push_back(std::move(u));
}

// Changes inside elements of the list `now` as one change of each element:
// from what it holds now back to what reverting them gives.
Result<std::vector<FieldChange>> whole_elements(const json::Value& now, std::vector<FieldChange> changes) {
  std::vector<FieldChange> out;
  std::vector<std::pair<std::string, std::vector<FieldChange>>> inside;
  for (auto& c : changes) {
    if (c.path.size() < 2) {
      out.push_back(std::move(c));
      continue;
    }
    auto it = std::find_if(inside.begin(), inside.end(), [&](const auto& e) { return e.first == c.path.front(); });
    if (it == inside.end()) it = inside.insert(inside.end(), {c.path.front(), {}});
    it->second.push_back(FieldChange{patches::Path(c.path.begin() + 1, c.path.end()), c.before, c.after});
  }
  for (auto& [id, subs] : inside) {
    const json::Value* element = patches::resolve(now, {id});
    if (element == nullptr) return conflict();
    ORTAVI_ASSIGN(json::Value reverted, patches::apply_to_value(*element, subs, true));
    out.push_back(FieldChange{{id}, std::move(reverted), *element});
  }
  return out;
}

// What tells our entries from anyone's: the relay origin, the keys we wrote
// and Claude Desktop's own profile id. `named` is set when an entry to
// revert holds one of them.
struct Marks {
  std::vector<std::string> words;
  bool named = false;
  bool in(const json::Value& v) const {
    if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      for (const auto& w : words) {
        if (!w.empty() && t.find(w) != std::string::npos) return true;
      }
      return false;
    }
    if (v.is_object() || v.is_array()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (in(it.value())) return true;
      }
    }
    return false;
  }
  void note(const std::optional<json::Value>& v) { named = named || (v && in(*v)); }
};

// The same file's entry in each earlier set that covers the same files.
std::vector<const AppliedFile*> earlier_of(const EarlierSets& earlier, std::size_t i, std::size_t n,
                                           const std::filesystem::path& path) {
  std::vector<const AppliedFile*> out;
  for (const auto& set : earlier) {
    if (set.size() == n && set[i].after.path == path) out.push_back(&set[i]);
  }
  return out;
}

// Extends Codex's config.toml change list so the model goes back to its
// earlier value even when it was changed inside Codex since.
Status extend_model_changes(const AppliedFile& entry, const json::Value& current, std::vector<FieldChange>& changes) {
  ORTAVI_ASSIGN(const auto earlier_doc, shared_text(entry.before.text, entry.format));
  ORTAVI_ASSIGN(const auto written_doc, shared_text(entry.after.text, entry.format));
  const json::Value& earlier = *earlier_doc;
  const json::Value& written = *written_doc;
  std::vector<patches::Path> model_paths = {{"model"}};
  if (written.is_object() && written.contains("profile") && written["profile"].is_string()) {
    model_paths.push_back({"profiles", written["profile"].get<std::string>(), "model"});
  }
  for (const auto& path : model_paths) {
    std::optional<json::Value> now = value_at(current, path);
    bool found = false;
    for (auto& c : changes) {
      if (c.path == path) {
        c.after = now;
        found = true;
      }
    }
    if (found) continue;
    std::optional<json::Value> before = value_at(earlier, path);
    if (!same(before, now)) changes.push_back(FieldChange{path, before, now});
  }
  return {};
}

}  // namespace

Status validate_draft(const Stored& record) {
  if (!clean_text(record.key, 4096)) return service_error("INPUT_INVALID", "请填写有效的 API Key。");
  if (!clean_text(record.model, 200)) {
    return service_error("INPUT_INVALID", "模型名称不能为空或包含空白，最多 200 字节。");
  }
  return {};
}

Result<std::vector<AppliedFile>> build_site(AgentId agent, const std::vector<RawFile>& baseline, std::string_view key,
                                            std::string_view model, std::uint64_t opencode_major,
                                            const std::optional<CodexTarget>& codex, const json::Value& advanced) {
  std::vector<AppliedFile> out;
  out.reserve(baseline.size());
  for (std::size_t i = 0; i < baseline.size(); ++i) {
    const RawFile& file = baseline[i];
    const std::string format = format_for(file.path);
    if (agent == AgentId::claude_desktop && i >= 4) {
      out.push_back(AppliedFile{file, file, "json", {}});
      continue;
    }
    std::string text = file.text ? *file.text : empty_text(agent, file.path);
    std::vector<FieldChange> changes;
    switch (agent) {
      case AgentId::codex:
        if (i == 1) {
          json::Record auth;
          auth["OPENAI_API_KEY"] = std::string(key);
          auth["auth_mode"] = "apikey";
          text = json::write(auth, true) + "\n";
        } else {
          const std::string provider = codex ? codex->provider : "corva";
          ORTAVI_TRY(step(patches::site_patch_with_provider(agent, text, format, key, model, opencode_major, provider),
                          text, changes));
          ORTAVI_TRY(
              step(patches::codex_catalog_patch(text, codex ? codex->catalog_path : "", provider), text, changes));
          ORTAVI_TRY(step(ortavi_adapters::advanced::apply(agent, text, format, advanced), text, changes));
        }
        break;
      case AgentId::claude_code:
      case AgentId::opencode:
      case AgentId::workbuddy:
        ORTAVI_TRY(step(patches::site_patch_with_provider(agent, text, format, key, model, opencode_major, "corva"),
                        text, changes));
        ORTAVI_TRY(step(ortavi_adapters::advanced::apply(agent, text, format, advanced), text, changes));
        break;
      case AgentId::deepseek_harness: {
        // The user's own structure we may not write into: say which file.
        auto patched = ortavi_adapters::deepseek::patch(text, file.path.filename() == ".credentials.yaml", key, model);
        if (!patched.ok()) return named(std::move(patched).error(), file.path);
        ORTAVI_TRY(step(std::move(patched), text, changes));
        break;
      }
      case AgentId::claude_desktop:
        ORTAVI_TRY(step(ortavi_adapters::claude_desktop::patch(text, file.path, key, model), text, changes));
        break;
    }
    auto stored = patches::stored(changes);
    std::vector<json::Record> list(stored.begin(), stored.end());
    out.push_back(AppliedFile{file, RawFile{file.path, std::move(text), file.stamp}, format, std::move(list)});
  }
  return out;
}

namespace {

Result<std::vector<RawFile>> restore(AgentId agent, const std::vector<RawFile>& current,
                                     const std::vector<AppliedFile>& applied, std::string_view relay_origin,
                                     std::vector<KeptEntry>* kept, const EarlierSets& earlier, bool adopted,
                                     Marks* marks) {
  if (current.size() != applied.size()) return conflict();
  bool key_test = false;
  if (agent == AgentId::codex) {
    std::vector<RawFile> written;
    for (const auto& a : applied) written.push_back(a.after);
    ORTAVI_ASSIGN(auto now, import_existing_site(agent, current, relay_origin));
    ORTAVI_ASSIGN(auto then, import_existing_site(agent, written, relay_origin));
    key_test = now && then && now->key == then->key;
  }
  auto keep = [&](const RawFile& file, patches::Path entry) {
    if (kept != nullptr) kept->push_back(KeptEntry{file.path, std::move(entry)});
  };
  std::vector<RawFile> out;
  out.reserve(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) {
    const RawFile& cur = current[i];
    const AppliedFile& entry = applied[i];
    auto restored = [&](std::optional<std::string> text) {
      out.push_back(RawFile{cur.path, std::move(text), cur.stamp});
    };
    if (cur.path != entry.after.path) return conflict();
    // Already back at its earlier text (a dotfile manager put the original
    // back, or a file we created is gone): nothing to revert.
    if (cur.text == entry.before.text || (adopted && !cur.text)) {
      out.push_back(cur);
      continue;
    }
    const bool codex_config = agent == AgentId::codex && i == 0;
    if (entry.changes.empty() && entry.before.text == entry.after.text && !(codex_config && key_test)) {
      if (agent == AgentId::claude_desktop && i >= 4 && !cur.text) {
        out.push_back(entry.before);
        out.back().path = cur.path;
      } else {
        out.push_back(cur);
      }
      continue;
    }
    const std::string_view format = ortavi_adapters::documents::edit_format(agent, entry.format);
    // A file of ours the user deleted comes back as it was before.
    if (!cur.text || cur.text == entry.after.text) {
      if (marks != nullptr && cur.text) {
        auto list = changes_of(entry);
        auto doc = patches::shared_data(*cur.text, format);
        if (list.ok() && !list->empty()) {
          for (const auto& c : *list) marks->note(c.after);
        } else if (doc.ok()) {
          marks->note(**doc);  // a replaced document
        }
      }
      restored(entry.before.text);
      continue;
    }
    ORTAVI_ASSIGN(const auto now_doc, patches::shared_data(*cur.text, format));
    const json::Value& now = *now_doc;
    ORTAVI_ASSIGN(auto changes, changes_of(entry));
    if (codex_config && key_test) ORTAVI_TRY(extend_model_changes(entry, now, changes));
    const auto others = earlier_of(earlier, i, current.size(), cur.path);
    if (changes.empty()) {
      // A replaced document: ours while it reads as what we wrote (now or in
      // an earlier activation), else the user's (a new sign-in), and it stays.
      bool ours = false;
      std::vector<const AppliedFile*> written = {&entry};
      written.insert(written.end(), others.begin(), others.end());
      for (const AppliedFile* w : written) {
        if (ours || !w->after.text || !w->changes.empty()) continue;
        auto doc = patches::shared_data(*w->after.text, format);
        ours = doc.ok() && json::equal(now, **doc);
      }
      if (ours) {
        if (marks != nullptr) marks->note(now);
        restored(entry.before.text);
      } else {
        keep(cur, {});
        out.push_back(cur);
      }
      continue;
    }
    std::vector<std::vector<FieldChange>> earlier_changes;
    for (const AppliedFile* o : others) {
      auto list = changes_of(*o);
      if (list.ok()) earlier_changes.push_back(std::move(*list));
    }
    // Only the entries that still hold what we wrote are ours to revert.
    std::vector<FieldChange> ours;
    std::vector<patches::Path> theirs;
    for (auto& c : changes) sort_change(now, std::move(c), earlier_changes, ours, theirs);
    for (auto& t : theirs) keep(cur, std::move(t));
    if (ours.empty()) {
      out.push_back(cur);
      continue;
    }
    if (marks != nullptr) {
      for (const auto& c : ours) marks->note(c.after);
    }
    // A list at the root of a JSON file takes whole elements (WorkBuddy's
    // editor): our members inside one go back as one change of it.
    if (format == "json" && now.is_array()) {
      ORTAVI_ASSIGN(ours, whole_elements(now, std::move(ours)));
    }
    // Tables our activation created go whole, the user's comments in them kept.
    auto earlier = shared_text(entry.before.text, format);
    ORTAVI_ASSIGN(std::string text, earlier.ok() ? patches::undo(*cur.text, format, ours, **earlier)
                                                 : patches::edit(*cur.text, format, ours, true));
    // A file the switch created that reverts to the empty document it was
    // built from did not exist before: it goes again.
    if (!entry.before.text && same_but_space(text, empty_text(agent, cur.path))) {
      restored(std::nullopt);
      continue;
    }
    restored(std::move(text));
  }
  return out;
}

// The keys a set of ours wrote, read back from its written texts.
void add_key(AgentId agent, const std::vector<AppliedFile>& set, std::string_view relay_origin, Marks& marks) {
  std::vector<RawFile> written;
  for (const auto& a : set) written.push_back(a.after);
  auto site = import_existing_site(agent, written, relay_origin);
  if (site.ok() && *site) marks.words.push_back((*site)->key);
}

}  // namespace

Result<std::vector<RawFile>> restore_files(AgentId agent, const std::vector<RawFile>& current,
                                           const std::vector<AppliedFile>& applied, std::string_view relay_origin,
                                           std::vector<KeptEntry>* kept, const EarlierSets& earlier, bool adopted) {
  return restore(agent, current, applied, relay_origin, kept, earlier, adopted, nullptr);
}

Result<bool> reappears(AgentId agent, const std::vector<RawFile>& current, const std::vector<AppliedFile>& reverted,
                       const EarlierSets& earlier, std::string_view relay_origin) {
  Marks marks;
  marks.words.emplace_back(relay_origin);
  if (agent == AgentId::claude_desktop) marks.words.emplace_back(ortavi_adapters::claude_desktop::kProfileId);
  add_key(agent, reverted, relay_origin, marks);
  for (const auto& set : earlier) add_key(agent, set, relay_origin, marks);
  ORTAVI_ASSIGN(auto restored, restore(agent, current, reverted, relay_origin, nullptr, earlier, true, &marks));
  for (std::size_t i = 0; i < restored.size(); ++i) {
    if (restored[i].text != current[i].text) return marks.named;
  }
  return false;
}

Result<std::optional<Journal>> prepare_codex_sessions(AgentId agent, const std::vector<RawFile>& current) {
  if (agent != AgentId::codex || current.empty()) return std::optional<Journal>();
  ORTAVI_ASSIGN(const auto doc, shared_text(current[0].text, "toml"));
  json::Value p = ortavi_adapters::codex_setting(*doc, "model_provider");
  std::string provider = p.is_string() ? p.get<std::string>() : "openai";
  std::filesystem::path home = current[0].path.parent_path();
  if (home.empty()) return conflict();
  return Journal::prepare(home, provider);
}

Result<std::string> session_provider(const std::vector<RawFile>& current, const std::optional<Journal>& journal) {
  if (journal) return journal->provider;
  if (!current.empty() && format_for(current[0].path) == "toml") {
    ORTAVI_ASSIGN(const auto doc, shared_text(current[0].text, "toml"));
    json::Value p = ortavi_adapters::codex_setting(*doc, "model_provider");
    if (p.is_string() && p.get<std::string>() == "c") return std::string("c");
  }
  return std::string("corva");
}

}  // namespace ortavi_application::profiles
