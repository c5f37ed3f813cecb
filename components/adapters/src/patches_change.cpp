// The change model: its stored form, path lookup, the undo check and the
// value-level application that the edited text is verified against.
#include <string>

#include "adapter_errors.hpp"
#include "ortavi_adapters/patches.hpp"

namespace ortavi_adapters::patches {

using ortavi_platform::AppError;

namespace {

// Two absent values are equal, while an absent value and a present null are not.
bool same(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (!a || !b) return !a && !b;
  return json::equal(*a, *b);
}

// In the stored form null stands for "no value", and absent_if_null reverses this on reading. A
// null that was really present therefore also reads back as absent.
json::Value or_null(const std::optional<json::Value>& v) { return v ? *v : json::Value(nullptr); }

std::optional<json::Value> absent_if_null(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

AppError stored_invalid() {
  // The profile store reports a record it cannot read with this text.
  return ortavi_domain::raise(ortavi_domain::Subsystem::stores, "BACKUP_INVALID",
                              "本地配置 JSON 格式无效，请检查文件；未覆盖备份。");
}

// Each step must be a string; numbers are refused, not converted. An empty array gives an empty
// path, which set_value refuses later.
Result<Path> stored_path(const json::Value& v) {
  if (!v.is_array()) return stored_invalid();
  Path path;
  for (const auto& step : v) {
    if (!step.is_string()) return stored_invalid();
    path.push_back(step.get<std::string>());
  }
  return path;
}

AppError not_an_object() {
  return detail::fail("CONFIG_WRITE_UNSUPPORTED", "待修改字段的结构不是对象，请先检查配置原文。");
}
AppError empty_path() { return detail::fail("CONFIG_WRITE_UNSUPPORTED", "待修改字段的路径为空。"); }

// The element of an array whose "id" is the string `id`.
json::Value* element_by_id(json::Value& array, std::string_view id) {
  // The first match wins. The pointer refers into the array, so it must not be used after elements
  // are added or erased.
  for (auto& item : array) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

// Sets the value at path[at...], or removes it when `value` is absent; `at` must be a valid index.
// Setting {"a","b"} to 1 in {} creates "a" on the way and gives {"a":{"b":1}}. Removing it again
// with EmptiedObjects::drop gives {}.
Status set_in_object(json::Value& object, const Path& path, std::size_t at, const std::optional<json::Value>& value,
                     EmptiedObjects emptied) {
  const std::string& step = path[at];
  auto it = object.find(step);
  if (at + 1 == path.size()) {
    if (value)
      object[step] = *value;
    else if (it != object.end())
      object.erase(it);
    return {};
  }
  if (it == object.end()) {
    // The value to remove is already absent, so no objects are created on the way to it.
    if (!value) return {};
    it = object.emplace(step, json::Value::object()).first;
  } else if (!it->is_object()) {
    return not_an_object();
  }
  ORTAVI_TRY(set_in_object(*it, path, at + 1, value, emptied));
  // Runs as the recursion unwinds, so a chain of emptied objects goes from the inside out. An
  // object that was already empty is dropped as well, even if the removal below found nothing.
  if (it->empty() && emptied == EmptiedObjects::drop) object.erase(it);
  return {};
}

Status set_value(json::Value& document, const Path& path, const std::optional<json::Value>& value,
                 EmptiedObjects emptied) {
  if (path.empty()) return empty_path();
  if (document.is_object()) return set_in_object(document, path, 0, value, emptied);
  if (!document.is_array()) return not_an_object();
  // With an array root the first step selects an element by its "id". A path of one step then
  // replaces, erases or appends a whole element.
  json::Value* item = element_by_id(document, path.front());
  if (path.size() == 1) {
    if (item != nullptr) {
      if (value) {
        *item = *value;
      } else {
        // The difference from front() is the element's index. It is reached only with a match, so
        // the array is not empty.
        document.erase(document.begin() + (item - &document.front()));
      }
    } else if (value) {
      document.push_back(*value);
    }
    return {};
  }
  // A longer path needs an existing element, even for a removal, because none is created here to
  // hold the member.
  if (item == nullptr || !item->is_object()) return not_an_object();
  // Starts at step 1, since step 0 chose the element. The element itself stays even if it ends up
  // empty.
  return set_in_object(*item, path, 1, value, emptied);
}

}  // namespace

bool operator==(const FieldChange& a, const FieldChange& b) {
  return a.path == b.path && same(a.before, b.before) && same(a.after, b.after);
}

// Writes all three members each time, with null for an absent side; from_stored reads this form
// back.
json::Record stored(const FieldChange& change) {
  json::Record r = json::Record::object();
  json::Record path = json::Record::array();
  for (const auto& step : change.path) path.push_back(step);
  r["path"] = std::move(path);
  r["before"] = json::to_record(or_null(change.before));
  r["after"] = json::to_record(or_null(change.after));
  return r;
}

json::Record stored(const std::vector<FieldChange>& changes) {
  json::Record list = json::Record::array();
  for (const auto& change : changes) list.push_back(stored(change));
  return list;
}

Result<FieldChange> from_stored(const json::Value& value) {
  FieldChange change;
  // Two stored forms are accepted: an array of exactly path, before and after, or an object. In
  // the object form "path" is required, and a missing "before" or "after" means the same as null.
  if (value.is_array()) {
    if (value.size() != 3) return stored_invalid();
    ORTAVI_ASSIGN(change.path, stored_path(value[0]));
    change.before = absent_if_null(value[1]);
    change.after = absent_if_null(value[2]);
    return change;
  }
  if (!value.is_object()) return stored_invalid();
  auto path = value.find("path");
  if (path == value.end()) return stored_invalid();
  ORTAVI_ASSIGN(change.path, stored_path(*path));
  if (auto it = value.find("before"); it != value.end()) change.before = absent_if_null(*it);
  if (auto it = value.find("after"); it != value.end()) change.after = absent_if_null(*it);
  return change;
}

Result<std::vector<FieldChange>> list_from_stored(const json::Value& value) {
  if (!value.is_array()) return stored_invalid();
  std::vector<FieldChange> changes;
  for (const auto& item : value) {
    // One unreadable item fails the whole list, so a caller never gets part of the changes.
    ORTAVI_ASSIGN(auto change, from_stored(item));
    changes.push_back(std::move(change));
  }
  return changes;
}

// Follows the path and returns a pointer into `document`, or null where a step has no match. An
// empty path gives the document itself. In an array a step is an "id", not a position: {"a","url"}
// finds "u" in [{"id":"a","url":"u"}]. A JSON null that is present gives a non-null pointer.
const json::Value* resolve(const json::Value& document, const Path& path) {
  const json::Value* at = &document;
  for (const auto& step : path) {
    if (at->is_object()) {
      auto it = at->find(step);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      const json::Value* found = nullptr;
      for (const auto& item : *at) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == step) {
          found = &item;
          break;
        }
      }
      if (found == nullptr) return nullptr;
      at = found;
    } else {
      return nullptr;
    }
  }
  return at;
}

Status check_undo(const json::Value& document, const std::vector<FieldChange>& changes) {
  for (const auto& change : changes) {
    const json::Value* found = resolve(document, change.path);
    // Each path must still hold what the forward edit left there. Where that edit removed the
    // value, nothing may be there now, and even a present null counts as a conflict.
    const bool holds = change.after ? found != nullptr && json::equal(*found, *change.after) : found == nullptr;
    if (!holds) {
      return detail::fail("PROFILE_CONFLICT",
                          "调用配置已被其他程序修改，请先查看当前原文。已保留原备份，没有覆盖这些改动。");
    }
  }
  return {};
}

// Works on its own copy, so a failure halfway leaves the caller's document untouched. Changes run
// in list order in both directions, each seeing the result of those before it. With before 1 and
// after 2, revert writes 1; with no before, it removes the member.
Result<json::Value> apply_to_value(json::Value document, const std::vector<FieldChange>& changes, bool revert,
                                   EmptiedObjects emptied) {
  for (const auto& change : changes) {
    ORTAVI_TRY(set_value(document, change.path, revert ? change.before : change.after, emptied));
  }
  return document;
}

}  // namespace ortavi_adapters::patches
