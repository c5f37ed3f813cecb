/*
 * Builds field changes for YAML configuration text and applies or reverts them. patch compares the
 * document with the values it wants, records the differences through change and hands them to
 * patches::edit. edit makes each change twice, on the JSON reading and on the YAML tree, then
 * prints the tree, reads it back and refuses the result unless both agree. Paths step through
 * mappings by key and through a list by the id of its records, so both walks must treat missing
 * steps, removals and emptied parents alike.
 */
#include "ortavi_adapters/deepseek_patch.hpp"

#include <map>

#include "ortavi_platform/yaml.hpp"
#include "reading_memo.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::deepseek {

namespace yaml = ortavi_platform::yaml;
using patch_support::member;
using patches::FieldChange;
using patches::Path;

namespace {

ortavi_platform::AppError unsupported() {
  return patch_support::fail("HARNESS_CONFIG_UNSUPPORTED",
                             "Harness YAML 配置无效或包含无法安全修改的结构，请检查配置原文。");
}

// change will not step into or replace such a value, and patch refuses a record whose config is
// one.
bool tagged(const json::Value& value) { return value.is_object() && value.contains(kTagKey); }

bool has_id(const json::Value& item, std::string_view id) {
  const json::Value* item_id = member(item, "id");
  // Only a string id matches, so a record with the number 1 as its id is not found by "1".
  return item_id && item_id->is_string() && item_id->get_ref<const std::string&>() == id;
}

// The document the changes are meant to give, worked on the JSON reading.
ortavi_platform::Status expected_set(json::Value& at, const Path& path, std::size_t i,
                                     const std::optional<json::Value>& value) {
  // In a list the step is a record's id, not an index: {"r", "config", "model"} picks the record
  // with id "r" and then goes down by key.
  const std::string& step = path[i];
  const bool last = i + 1 == path.size();
  if (at.is_object()) {
    if (last) {
      if (value) {
        at[step] = *value;
      } else {
        at.erase(step);
      }
      return {};
    }
    auto it = at.find(step);
    if (it == at.end()) {
      // Removing something below a missing parent is already done, so no empty parent is created
      // on the way.
      if (!value) return {};
      it = at.emplace(step, json::Value::object()).first;
    }
    ORTAVI_TRY(expected_set(*it, path, i + 1, value));
    // A parent emptied by a removal goes too: taking "K" out of {"refs": {"K": "v"}} leaves {}.
    // map_set does the same, and the comparison in edit would fail if only one of them did.
    if (it->is_object() && it->empty()) at.erase(it);
    return {};
  }
  if (at.is_array()) {
    for (std::size_t n = 0; n < at.size(); ++n) {
      if (!has_id(at[n], step)) continue;
      if (!last) return expected_set(at[n], path, i + 1, value);
      if (value) {
        at[n] = *value;
      } else {
        at.erase(n);
      }
      return {};
    }
    // A missing record can only be added whole, as the last step of a path, because a value deeper
    // down does not say what the rest of the record holds.
    if (!last) return unsupported();
    if (value) at.push_back(*value);
    return {};
  }
  return unsupported();
}

// The same change on the tree, inside a mapping.
// Undoing removes only what the forward edit inserted: the comments around
// an inserted entry were the user's before it came.
ortavi_platform::Status map_set(yaml::Tree& tree, yaml::Node mapping, const Path& path, std::size_t i,
                                const std::optional<json::Value>& value, yaml::Tree::Removal how) {
  if (tree.kind(mapping) != yaml::Kind::mapping) return unsupported();
  const std::string& step = path[i];
  if (i + 1 == path.size()) {
    auto done = value ? tree.set(mapping, step, *value) : tree.remove(mapping, step, how);
    if (!done.ok()) return unsupported();
    return {};
  }
  auto child = tree.find(mapping, step);
  if (!child) {
    if (!value) return {};
    // The missing levels are written as one new value.
    json::Value nested = *value;
    // Wraps the value from the innermost key outwards and stops before the current step. For
    // {"refs", "K"} with value "v" at step 0, it builds {"K": "v"}, which is then stored under
    // "refs".
    for (std::size_t n = path.size() - 1; n > i; --n) nested = json::Value{{path[n], std::move(nested)}};
    if (!tree.set(mapping, step, nested).ok()) return unsupported();
    return {};
  }
  // Below the root only mappings are entered, so a path through a nested list is refused here even
  // though expected_set could follow it.
  if (tree.kind(*child) != yaml::Kind::mapping) return unsupported();
  ORTAVI_TRY(map_set(tree, *child, path, i + 1, value, how));
  // The nested call may have changed the tree, so the node is checked for validity before its size
  // is read.
  if (tree.valid(*child) && tree.size(*child) == 0) {
    if (!tree.remove(mapping, step, how).ok()) return unsupported();
  }
  return {};
}

ortavi_platform::Status tree_set(yaml::Tree& tree, yaml::Node root, const Path& path,
                                 const std::optional<json::Value>& value, yaml::Tree::Removal how) {
  // A mapping root starts at step 0. For a list root the first step is used up by finding the
  // record, so the walk inside it starts at step 1.
  if (tree.kind(root) == yaml::Kind::mapping) return map_set(tree, root, path, 0, value, how);
  if (tree.kind(root) != yaml::Kind::sequence) return unsupported();
  auto index = tree.find_id(root, path.front());
  if (path.size() == 1) {
    yaml::Done done;
    // An existing record is replaced or removed and a new one is appended. With no record and no
    // value, the tree is not touched.
    if (index) {
      done = value ? tree.replace(tree.item(root, *index), *value) : tree.remove_item(root, *index, how);
    } else if (value) {
      done = tree.append(root, *value);
    }
    if (!done.ok()) return unsupported();
    return {};
  }
  if (!index) return unsupported();
  return map_set(tree, tree.item(root, *index), path, 1, value, how);
}

// NaN equal to itself, so an unrelated ".nan" elsewhere cannot fail an edit.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    // Only NaN differs from itself. Two NaNs are equal here, NaN against 1.0 is not.
    if (x != x || y != y) return x != x && y != y;
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
    // needs no pass of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return json::equal(a, b);
}

}  // namespace

// Returns a copy of the first record with this id, or nothing when the root is not a list or has
// no such record.
std::optional<json::Value> row(const json::Value& document, std::string_view id) {
  if (!document.is_array()) return std::nullopt;
  for (const auto& item : document) {
    if (has_id(item, id)) return item;
  }
  return std::nullopt;
}

ortavi_platform::Status change(std::vector<FieldChange>& changes, const json::Value& document, const Path& path,
                               json::Value value) {
  // A tagged value on the way is never stepped into or replaced.
  for (std::size_t n = 1; n <= path.size(); ++n) {
    // Tests each prefix of the path, for {"refs", "K"} first "refs" and then the full path. The
    // first missing level ends the loop, since nothing can exist below it.
    const json::Value* at = patches::resolve(document, Path(path.begin(), path.begin() + n));
    if (!at) break;
    if (tagged(*at)) return unsupported();
  }
  const json::Value* current = patches::resolve(document, path);
  // An equal value adds no change, so patching a document that already has the wanted values
  // records nothing.
  if (current && json::equal(*current, value)) return {};
  FieldChange c;
  c.path = path;
  // `before` stays empty when the path did not exist, and edit reads an empty value as a removal
  // when it reverts.
  if (current) c.before = *current;
  c.after = std::move(value);
  changes.push_back(std::move(c));
  return {};
}

ortavi_platform::Result<std::string> edit(std::string_view text, const std::vector<FieldChange>& changes, bool revert) {
  // Comes before the test for an empty list, so unreadable text is refused even when there is
  // nothing to change.
  ORTAVI_ASSIGN(const auto before, detail::shared_reading(text, "yaml"));
  if (changes.empty()) return std::string(text);
  json::Value expected = *before;
  auto parsed = yaml::Tree::parse(text);
  if (!parsed.ok()) return unsupported();
  yaml::Tree tree = std::move(parsed).value();
  auto root = tree.root(0);
  if (!root) return unsupported();
  for (const auto& c : changes) {
    if (c.path.empty()) return unsupported();
    // Reverting writes `before` where the forward edit writes `after`, along the same path.
    const auto& value = revert ? c.before : c.after;
    ORTAVI_TRY(expected_set(expected, c.path, 0, value));
    ORTAVI_TRY(
        tree_set(tree, *root, c.path, value, revert ? yaml::Tree::Removal::exact : yaml::Tree::Removal::with_comments));
  }
  std::string out = tree.print();
  auto reread = detail::shared_reading(out, "yaml");
  // The printed text must read back as exactly the expected document. A tree edit that altered
  // anything else in the data is refused here instead of being returned.
  if (!reread.ok() || !same(**reread, expected)) return unsupported();
  return out;
}

ortavi_platform::Result<patches::Patched> patch(std::string_view text, bool credentials, std::string_view key,
                                                std::string_view model) {
  ORTAVI_ASSIGN(const auto shared, detail::shared_reading(text, "yaml"));
  const json::Value& document = *shared;
  std::vector<FieldChange> changes;
  const std::string model_id(model);
  // The flag selects between two document shapes: a mapping with version and refs, or a list of
  // records.
  if (credentials) {
    if (!document.is_object()) return unsupported();
    for (auto it = document.begin(); it != document.end(); ++it) {
      // Any other top-level key means an unknown layout, and the whole patch is refused.
      if (it.key() != "version" && it.key() != "records" && it.key() != "refs") return unsupported();
    }
    // A missing version is accepted and added below, but a version other than 1 is refused rather
    // than overwritten.
    if (const json::Value* version = member(document, "version"); version && !json::equal(*version, json::Value(1))) {
      return unsupported();
    }
    ORTAVI_TRY(change(changes, document, {"version"}, 1));
    ORTAVI_TRY(change(changes, document, {"refs", std::string(kKeyRef)}, std::string(key)));
  } else {
    if (!document.is_array()) return unsupported();
    const std::map<std::string, json::Value> llm = {
        {"baseURL", patch_support::relay_origin()},
        {"apiKeyEnv", std::string(kKeyRef)},
        {"models", json::Value::array({json::Value{{"id", model_id}}})},
    };
    const std::map<std::string, json::Value> default_model = {
        {"provider", "deepseek-official"},
        {"model", model_id},
    };
    for (const auto& [record, config] :
         {std::pair{std::string(kLlmRecord), llm}, std::pair{std::string(kDefaultModelRecord), default_model}}) {
      const json::Value* item = nullptr;
      for (const auto& candidate : document) {
        if (!has_id(candidate, record)) continue;
        // Two records with the same id are refused, because a path names a record by id and would
        // reach only the first.
        if (item) return unsupported();
        item = &candidate;
      }
      if (!item) {
        // A missing record is added as one change, since both walks in edit refuse a path that
        // goes below a record that is not there.
        json::Value fresh = {{"id", record}, {"config", json::Value(config)}};
        ORTAVI_TRY(change(changes, document, {record}, std::move(fresh)));
        continue;
      }
      if (const json::Value* existing = member(*item, "config");
          existing && (!existing->is_object() || tagged(*existing))) {
        return unsupported();
      }
      for (const auto& [name, value] : config) {
        // One change per field leaves other members of config alone. If config itself is missing,
        // the first change creates it and the next ones add to it.
        ORTAVI_TRY(change(changes, document, {record, "config", name}, value));
      }
      // An existing disabled field is set to false, but the field is not added where it is absent.
      if (member(*item, "disabled")) ORTAVI_TRY(change(changes, document, {record, "disabled"}, false));
    }
  }
  ORTAVI_ASSIGN(auto edited, patches::edit(text, "yaml", changes, false));
  // The changes go back with the text because their `before` values are what a later revert needs.
  return patches::Patched{std::move(edited), std::move(changes)};
}

}  // namespace ortavi_adapters::deepseek
