// WorkBuddy's "models.json": its model list, the application's own entry,
// and (in workbuddy_edit) the whole-file editor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_adapters/patches.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::workbuddy {

namespace json = ortavi_platform::json;

// The relay address the application's entries point at.
std::string site_url();

// The model entries in file order: a top-level array, or the `models` array
// of a top-level object (none when `models` is absent). Each entry must be
// an object with a non-empty string `id`, no id twice. Otherwise
// "WORKBUDDY_CONFIG_INVALID".
ortavi_platform::Result<std::vector<json::Value>> models(const json::Value& document);

// The application's enabled entry: the first marked `ortavi` true, whose
// `url` is exactly site_url() and whose `disabled` is not true. None also
// when the list itself is invalid.
std::optional<json::Value> site(const json::Value& document);

// Applies `changes` to the caller's text as given (byte-order marks and line
// ends included), rewriting the whole file; `patches::edit` hands
// WorkBuddy-shaped "json" documents here.
ortavi_platform::Result<std::string> edit(std::string_view text, const std::vector<patches::FieldChange>& changes,
                                          bool revert);

}  // namespace ortavi_adapters::workbuddy
