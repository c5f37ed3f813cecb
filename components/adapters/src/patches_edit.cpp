// Format-preserving application of field changes to a configuration text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "adapter_errors.hpp"
#include "ortavi_adapters/deepseek.hpp"
#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_adapters/workbuddy.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform/toml.hpp"

namespace ortavi_adapters::patches {

using ortavi_platform::AppError;
namespace jsonc = ortavi_platform::jsonc;
namespace toml = ortavi_platform::toml;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view skip_boms(std::string_view text) {
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

AppError unsupported(const char* message) { return detail::fail("CONFIG_WRITE_UNSUPPORTED", message); }
AppError empty_path() { return unsupported("待修改字段的路径为空。"); }

// The JSONC editor fails only past its nesting limit: a write this file
// cannot take.
AppError jsonc_refused(const ortavi_platform::Failure<jsonc::Refusal>&) { return unsupported("JSONC 嵌套层级过深"); }

// A TOML editor operation that fails is a write this file cannot take.
AppError toml_refused(const ortavi_platform::Failure<toml::Refusal>& f) {
  switch (f.kind) {
    case toml::Refusal::gone:
      return unsupported("待修改的 TOML 配置段已不在文档中。");
    case toml::Refusal::not_utf8:
      return unsupported("TOML 文本须为 UTF-8 编码。");
    case toml::Refusal::too_deep:
      return unsupported("TOML 嵌套层数过深。");
    case toml::Refusal::bad_datetime:
      return unsupported("TOML 日期时间无效。");
    case toml::Refusal::exists:
      return unsupported("TOML 键已存在。");
    case toml::Refusal::has_header:
      return unsupported("已有表头的 TOML 配置段不能改为隐式。");
    case toml::Refusal::bad_decor:
      return unsupported("TOML 值的修饰只能是空白和行尾注释。");
    case toml::Refusal::null_value:
      return unsupported("TOML 不支持空值。");
    case toml::Refusal::number:
      return unsupported("不支持此 TOML 数值。");
    case toml::Refusal::invalid:
      break;
  }
  return unsupported("TOML 格式无效。");
}
Status editor_status(const toml::Done& s) {
  if (s.ok()) return {};
  return toml_refused(s.failure());
}

bool workbuddy_shaped(const json::Value& document, const std::vector<FieldChange>& changes) {
  if (document.is_array()) {
    for (const auto& c : changes) {
      if (c.path.size() == 1 || (!c.path.empty() && c.path.front() == "models")) return true;
    }
    return false;
  }
  if (document.is_object()) {
    auto models = document.find("models");
    if (models == document.end() || !models->is_array()) return false;
    for (const auto& c : changes) {
      if (c.path.size() >= 2 && c.path.front() == "models") return true;
    }
  }
  return false;
}

// The value model's equality, except that a NaN read from TOML equals
// itself: an unrelated "nan" elsewhere in a file must not fail every edit.
bool same_document(const json::Value& a, const json::Value& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>();
    double y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return json::equal(a, b);
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_document(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_document(a[i], b[i])) return false;
    }
    return true;
  }
  return json::equal(a, b);
}

// `earlier` (an undo's) is what the document the forward edit began from
// holds at `object`, none where that object was not there.
Status json_set_at(jsonc::Object& object, const Path& path, std::size_t at, const std::optional<json::Value>& value,
                   const std::optional<const json::Value*>& earlier = std::nullopt) {
  const std::string& key = path[at];
  // A member the forward edit created: the user's comments in it stay.
  const bool created = earlier && (*earlier == nullptr || !(*earlier)->is_object() || !(*earlier)->contains(key));
  const auto comments = created ? jsonc::Object::Comments::keep : jsonc::Object::Comments::drop;
  if (at + 1 == path.size()) {
    jsonc::Member* member = object.find(key);
    if (value) {
      if (member != nullptr) {
        auto set = member->set_value(cst_input(*value));
        if (!set.ok()) return jsonc_refused(set.failure());
        return {};
      }
      auto appended = object.append(key, cst_input(*value));
      if (!appended.ok()) return jsonc_refused(appended.failure());
      return {};
    }
    if (member != nullptr) object.remove(member, comments);
    return {};
  }
  if (!value && object.find(key) == nullptr) return {};
  auto member = object.object_member(key);
  if (!member.ok()) return jsonc_refused(member.failure());
  jsonc::Object* inner = *member;
  if (inner == nullptr) return unsupported("待修改字段的结构不是对象，请先检查配置原文。");
  std::optional<const json::Value*> inner_earlier;
  if (earlier) inner_earlier = created ? nullptr : &(**earlier)[key];
  ORTAVI_TRY(json_set_at(*inner, path, at + 1, value, inner_earlier));
  // An object that holds comments is the user's: it stays, emptied, unless
  // the forward edit created it; then it goes and its comments stay.
  if (inner->empty() && (created || !inner->has_comments())) {
    if (jsonc::Member* m = object.find(key)) object.remove(m, comments);
  }
  return {};
}

// `removed_table` tells the caller that what left `table` was a table.
// `earlier` (an undo's) is what the document the forward edit began from
// holds at `table`, none where that table was not there.
Status toml_set_at(toml::Table table, const Path& path, std::size_t at, const std::optional<json::Value>& value,
                   bool& removed_table, const std::optional<const json::Value*>& earlier = std::nullopt) {
  const std::string& key = path[at];
  removed_table = false;
  if (at + 1 == path.size()) {
    if (!value) {
      std::optional<toml::ItemKind> kind = table.kind(key);
      removed_table = kind && *kind != toml::ItemKind::Value;
      // A table the forward edit created: the user's comments in it stay.
      const bool created = earlier && (*earlier == nullptr || !(*earlier)->is_object() || !(*earlier)->contains(key));
      table.remove(key, created ? toml::Table::Comments::keep : toml::Table::Comments::drop);
      return {};
    }
    ORTAVI_ASSIGN(toml::Value converted, toml_value(*value));
    return editor_status(table.set(key, converted));
  }
  std::optional<toml::ItemKind> kind = table.kind(key);
  std::optional<toml::Table> inner;
  if (!kind) {
    if (!value) return {};
    auto created = table.insert_table(key);
    if (!created.ok()) return toml_refused(created.failure());
    inner = *created;
  } else if (*kind != toml::ItemKind::ArrayOfTables) {
    inner = table.table(key);
  }
  if (!inner) return unsupported("待修改的 TOML 配置段不是表。");
  std::optional<const json::Value*> inner_earlier;
  if (earlier) {
    const json::Value* e = *earlier;
    inner_earlier = e != nullptr && e->is_object() && e->contains(key) ? &(*e)[key] : nullptr;
  }
  bool inner_lost_table = false;
  ORTAVI_TRY(toml_set_at(*inner, path, at + 1, value, inner_lost_table, inner_earlier));
  if (!inner->empty()) return {};
  // A table the forward edit created goes with its header once the undo
  // empties it; comments the user wrote in it since stay where they were.
  if (inner_earlier && *inner_earlier == nullptr) {
    table.remove(key, toml::Table::Comments::keep);
    removed_table = true;
    return {};
  }
  // An emptied table stays when it is the user's: it holds comments of its
  // own, or it has a header although only sub-tables left it (a table the
  // editor creates for sub-tables alone gets no header).
  if (!inner->has_own_text() && !(inner_lost_table && inner->has_header())) {
    table.remove(key);
    removed_table = true;
  }
  return {};
}

bool is_prefix(const Path& a, const Path& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The order an edit takes the changes in. An undo of changes on independent
// paths takes them last first: the exact reverse of the forward edit, so
// that every insertion is taken out from the text it went into and the
// bytes come back. The value is the same in either order.
std::vector<const FieldChange*> edit_order(const std::vector<FieldChange>& changes, bool revert) {
  std::vector<const FieldChange*> order;
  for (const auto& c : changes) order.push_back(&c);
  if (!revert) return order;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (std::size_t j = i + 1; j < changes.size(); ++j) {
      if (is_prefix(changes[i].path, changes[j].path) || is_prefix(changes[j].path, changes[i].path)) {
        return order;
      }
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

Result<std::string> edit_toml(const std::string& working, const std::vector<FieldChange>& changes, bool revert,
                              const json::Value* earlier) {
  auto parsed = toml::Document::parse(working);
  if (!parsed.ok()) return unsupported("TOML 格式无效。");
  toml::Document doc = std::move(parsed).value();
  for (const FieldChange* change : edit_order(changes, revert)) {
    if (change->path.empty()) return empty_path();
    bool removed_table = false;
    std::optional<const json::Value*> at;
    if (earlier != nullptr) at = earlier;
    ORTAVI_TRY(toml_set_at(doc.root(), change->path, 0, revert ? change->before : change->after, removed_table, at));
  }
  return doc.print();
}

Result<std::string> edit_json(const std::string& working, const std::vector<FieldChange>& changes, bool revert,
                              const json::Value* earlier) {
  auto parsed = jsonc::Document::parse(working);
  if (!parsed.ok()) return unsupported("JSON 格式无效。");
  jsonc::Document doc = std::move(parsed).value();
  for (const FieldChange* change : edit_order(changes, revert)) {
    jsonc::Object* root = doc.root_object();
    if (root == nullptr) return unsupported("配置根节点须为对象。");
    if (change->path.empty()) return empty_path();
    std::optional<const json::Value*> at;
    if (earlier != nullptr) at = earlier;
    ORTAVI_TRY(json_set_at(*root, change->path, 0, revert ? change->before : change->after, at));
  }
  return doc.print();
}

}  // namespace

Result<json::Value> data(std::string_view text, std::string_view format) {
  return documents::parse_data(skip_boms(text), format);
}

Result<std::shared_ptr<const json::Value>> shared_data(std::string_view text, std::string_view format) {
  return documents::shared_data(skip_boms(text), format);
}

namespace {

Result<std::string> edit_with(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                              bool revert, const json::Value* earlier) {
  const std::string_view body = skip_boms(text);
  ORTAVI_ASSIGN(const auto shared, documents::shared_data(body, format));
  const json::Value& document = *shared;

  if (format == "json" && workbuddy_shaped(document, changes)) {
    return workbuddy::edit(text, changes, revert);
  }
  if (revert) ORTAVI_TRY(check_undo(document, changes));

  const bool bom = text.size() >= 3 && text.substr(0, 3) == kBom;
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string working = replace_all(body, "\r\n", "\n");

  std::string edited;
  if (format == "yaml" || format == "yml") {
    ORTAVI_ASSIGN(edited, deepseek::edit(working, changes, revert));
  } else if (format == "toml") {
    ORTAVI_ASSIGN(edited, edit_toml(working, changes, revert, earlier));
  } else {
    ORTAVI_ASSIGN(edited, edit_json(working, changes, revert, earlier));
  }

  std::string out;
  if (bom) out.append(kBom);
  if (crlf) {
    out.append(replace_all(replace_all(edited, "\r\n", "\n"), "\n", "\r\n"));
  } else {
    out.append(edited);
  }

  ORTAVI_TRY(verify_edit(out, format, document, changes, revert));
  return out;
}

}  // namespace

Result<std::string> edit(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                         bool revert) {
  return edit_with(text, format, changes, revert, nullptr);
}

Result<std::string> undo(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                         const json::Value& earlier) {
  return edit_with(text, format, changes, true, &earlier);
}

namespace {

// The expected document keeps every object that a change emptied; the
// editors drop such an object unless the user's text is in it (comments, a
// header of its own). So an empty object on a change's path that the output
// no longer holds is dropped from the expected document too.
void drop_emptied(json::Value& expected, const json::Value& output, const std::vector<FieldChange>& changes) {
  for (const auto& change : changes) {
    for (std::size_t n = change.path.size(); n-- > 1;) {
      const Path prefix(change.path.begin(), change.path.begin() + static_cast<std::ptrdiff_t>(n));
      const json::Value* found = resolve(expected, prefix);
      if (found == nullptr || !found->is_object() || !found->empty()) continue;
      if (resolve(output, prefix) != nullptr) continue;
      const Path parent(prefix.begin(), prefix.end() - 1);
      auto* holder = const_cast<json::Value*>(resolve(expected, parent));
      if (holder != nullptr && holder->is_object()) holder->erase(prefix.back());
    }
  }
}

}  // namespace

Status verify_edit(std::string_view output, std::string_view format, const json::Value& document,
                   const std::vector<FieldChange>& changes, bool revert) {
  // Reading back is not enough: an edit that landed elsewhere (a root key
  // under the last TOML table, say) still parses. The value must be exactly
  // the one the changes describe.
  ORTAVI_ASSIGN(const auto shared, documents::shared_data(skip_boms(output), format));
  const json::Value& reread = *shared;
  auto expected = apply_to_value(document, changes, revert, EmptiedObjects::keep);
  if (expected.ok()) drop_emptied(*expected, reread, changes);
  if (!expected.ok() || !same_document(reread, *expected)) {
    return unsupported("修改后的配置与预期不一致，未写入任何改动。");
  }
  return {};
}

Status json_set(jsonc::Object& object, const Path& path, const std::optional<json::Value>& value) {
  if (path.empty()) return empty_path();
  return json_set_at(object, path, 0, value);
}

Status toml_set(toml::Table table, const Path& path, const std::optional<json::Value>& value) {
  if (path.empty()) return empty_path();
  bool removed_table = false;
  return toml_set_at(table, path, 0, value, removed_table);
}

Result<toml::Value> toml_value(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return unsupported("TOML 不支持空值。");
    case json::Value::value_t::boolean:
      return toml::Value::boolean(value.get<bool>());
    case json::Value::value_t::number_integer:
      return toml::Value::integer(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return unsupported("不支持此 TOML 数值。");
      }
      return toml::Value::integer(static_cast<std::int64_t>(u));
    }
    case json::Value::value_t::number_float:
      return toml::Value::floating(value.get<double>());
    case json::Value::value_t::string:
      return toml::Value::string(value.get<std::string>());
    case json::Value::value_t::array: {
      std::vector<toml::Value> items;
      for (const auto& item : value) {
        ORTAVI_ASSIGN(toml::Value converted, toml_value(item));
        items.push_back(std::move(converted));
      }
      return toml::Value::array(std::move(items));
    }
    case json::Value::value_t::object: {
      if (value.size() == 1) {
        auto it = value.find(toml::kDateTimeKey);
        if (it != value.end() && it->is_string()) {
          if (auto dt = toml::DateTime::parse(it->get_ref<const std::string&>())) {
            return toml::Value::datetime(std::move(*dt));
          }
        }
      }
      std::vector<std::pair<std::string, toml::Value>> members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        ORTAVI_ASSIGN(toml::Value converted, toml_value(it.value()));
        members.emplace_back(it.key(), std::move(converted));
      }
      return toml::Value::table(std::move(members));
    }
    default:
      return unsupported("不支持此 TOML 数值。");
  }
}

json::Value cst_input(const json::Value& value) {
  // The JSONC editor writes from the value model itself: numbers in the
  // model's decimal text, objects in its ascending key order.
  return value;
}

}  // namespace ortavi_adapters::patches
