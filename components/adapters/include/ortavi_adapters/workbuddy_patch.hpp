// The relay version of WorkBuddy's "models.json". Declared here, in
// `workbuddy`, beside the model-list readers of workbuddy.hpp; the
// whole-file editor `workbuddy::edit` declared there is defined with it.
#pragma once

#include <string_view>

#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_adapters/workbuddy.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::workbuddy {

// The name prefix of the application's entries (a middle dot between
// single blanks).
inline constexpr std::string_view kNamePrefix = "Corvana \xC2\xB7 ";

// Removes the application's entries for other models, writes (or takes
// over) the entry for `model` and lists it in `availableModels` when the
// file has that list. Pass "[]" for a file not there yet. The whole file is
// rewritten as two-space pretty JSON with sorted keys and a final line feed.
// "WORKBUDDY_CONFIG_INVALID" for a list of neither layout, repeated ids or
// an `availableModels` that is not an array of strings.
ortavi_platform::Result<patches::Patched> patch(std::string_view text, std::string_view key, std::string_view model);

}  // namespace ortavi_adapters::workbuddy
