// Claude Desktop's gateway configuration library: the relay version of its
// configuration file, its library index and the application's own inference
// profile, edited format-preservingly member by member.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::claude_desktop {

namespace json = ortavi_platform::json;

// The application's inference profile: its id in the library index, and
// its file (the id followed by ".json").
inline constexpr std::string_view kProfileId = "b36ba668-4a90-4cc3-a830-2a814d7e6972";
inline constexpr std::string_view kProfileName = "Corvana";

// The relay version of one library file, chosen by the final component of
// `path`: "claude_desktop_config.json", "_meta.json" or the application's
// profile file; anything else, a root that is not an object, or an index
// whose entries are malformed is "CONFIG_WRITE_UNSUPPORTED". Every owned
// member gets a change, equal or not. Pass "{}" for a file not there yet.
ortavi_platform::Result<patches::Patched> patch(std::string_view text, const std::filesystem::path& path,
                                                std::string_view key, std::string_view model);

// The first model of a parsed inference profile: `inferenceModels`[0] as a
// string, else its `name`; none otherwise.
std::optional<std::string> model(const json::Value& document);

}  // namespace ortavi_adapters::claude_desktop
