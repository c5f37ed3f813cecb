// Field changes and the format-preserving edit of configuration texts.
//
// Every rewrite of an agent's file is a list of FieldChange: it is applied
// to the text to produce the new file, stored in the profile record, and
// applied backwards (after checking the file still holds what was written)
// to give the user's own configuration back.
//
// The change model and `edit` live here (patches_change.cpp,
// patches_edit.cpp); the relay patches that build change lists live in
// their own source files of this module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_platform::jsonc {
class Object;
}
namespace ortavi_platform::toml {
class Table;
class Value;
}  // namespace ortavi_platform::toml

namespace ortavi_adapters::patches {

namespace json = ortavi_platform::json;
using ortavi_platform::Result;
using ortavi_platform::Status;

using Path = std::vector<std::string>;

// One planned change. `path` steps through objects by member name and
// through arrays by the "id" of the element meant. `before` is what stood
// there (none: nothing), `after` what the change puts there (none: remove).
struct FieldChange {
  Path path;
  std::optional<json::Value> before;
  std::optional<json::Value> after;
};
// Same path, and both values absent or equal by json::equal.
bool operator==(const FieldChange& a, const FieldChange& b);

// ---- Stored form -----------------------------------------------------------
// {"path": [...], "before": v|null, "after": v|null}, keys in that order.
json::Record stored(const FieldChange& change);
json::Record stored(const std::vector<FieldChange>& changes);
// Reads the object form (missing or null values read as absent, unknown keys
// skipped) or the sequence form [path, before, after]. A JSON null that was
// stored reads back as absent. Repeated keys are refused where the text is
// read (json::parse_strict). "BACKUP_INVALID".
Result<FieldChange> from_stored(const json::Value& value);
Result<std::vector<FieldChange>> list_from_stored(const json::Value& value);

// ---- Values ----------------------------------------------------------------

// The value at `path`: objects by member name, arrays by the first element
// that is an object whose "id" is a string equal to the step. Null when the
// path does not resolve.
const json::Value* resolve(const json::Value& document, const Path& path);

// The undo check: every change's `after` must be what `document` holds at
// its path (absent when `after` is none), all checked before anything is
// written. "PROFILE_CONFLICT".
Status check_undo(const json::Value& document, const std::vector<FieldChange>& changes);

// The document that `changes` give when applied to a parsed document, as the
// editors apply them: missing objects on the way are created, an object left
// empty by a change is removed level by level, and at an array the step
// names the element by its "id" (one step replaces, removes or appends it).
// With `revert` each change's `before` is written. "CONFIG_WRITE_UNSUPPORTED"
// when a step goes through something else. With `EmptiedObjects::keep` an
// object that a change leaves empty stays.
enum class EmptiedObjects { drop, keep };
Result<json::Value> apply_to_value(json::Value document, const std::vector<FieldChange>& changes, bool revert,
                                   EmptiedObjects emptied = EmptiedObjects::drop);

// ---- Texts -----------------------------------------------------------------

// Leading U+FEFF characters skipped, then documents::parse_data.
Result<json::Value> data(std::string_view text, std::string_view format);
// The same, shared with earlier readings of the same text
// (documents::shared_data): for readers that change nothing.
Result<std::shared_ptr<const json::Value>> shared_data(std::string_view text, std::string_view format);

// Applies `changes` to `text` in the format "json", "jsonc", "toml", "yaml"
// or "yml", keeping comments, layout, line ends and one byte-order mark.
// With `revert` off each `after` is written and nothing is checked; with it
// on the text must still hold every `after` ("PROFILE_CONFLICT") and each
// `before` is written. WorkBuddy-shaped "json" documents go to
// workbuddy::edit whole, YAML to deepseek::edit. The output is read again
// and must equal the document with the changes applied, else
// "CONFIG_WRITE_UNSUPPORTED".
Result<std::string> edit(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                         bool revert);
// edit with revert on, in a text whose forward edit began from the document
// `earlier`: a TOML table or a JSON object that edit created goes, header
// and all, once the undo empties it, even when the user wrote comments in it
// since; those comments stay. Otherwise as edit.
Result<std::string> undo(std::string_view text, std::string_view format, const std::vector<FieldChange>& changes,
                         const json::Value& earlier);

// The check every edited text passes before it is handed out: `output`
// (leading byte-order marks skipped) must read in `format` (else that
// reader's error) and equal `document` with `changes` applied (else
// "CONFIG_WRITE_UNSUPPORTED"). `document` is the reading of the text before
// the edit.
Status verify_edit(std::string_view output, std::string_view format, const json::Value& document,
                   const std::vector<FieldChange>& changes, bool revert);

// Sets (or with none removes) the member at `path` in a JSONC object.
Status json_set(ortavi_platform::jsonc::Object& object, const Path& path, const std::optional<json::Value>& value);
// The same in a TOML table or inline table.
Status toml_set(ortavi_platform::toml::Table table, const Path& path, const std::optional<json::Value>& value);
// The TOML value of a JSON value. Every TOML kind comes back as itself:
// floats are written as floats and a date-time object (as the TOML reader
// gives it) as a date-time. Refused: null ("TOML 不支持空值。") and integers
// beyond 64 signed bits ("不支持此 TOML 数值。"), also nested.
Result<ortavi_platform::toml::Value> toml_value(const json::Value& value);
// The value put into the JSONC tree (objects with sorted keys).
json::Value cst_input(const json::Value& value);

}  // namespace ortavi_adapters::patches
