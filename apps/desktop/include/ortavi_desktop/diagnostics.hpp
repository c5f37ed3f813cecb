// The diagnostics file: what the last scan found, without paths, keys,
// summaries or messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/records.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

// Pretty JSON (two spaces, sorted keys, no final newline).
std::string diagnostics_text(const std::vector<ortavi_domain::AgentSnapshot>& agents, std::string_view os,
                             std::string_view arch);

// Writes the bytes in place: a new file gets mode 0600, an existing one is
// truncated and keeps its mode. "DIAGNOSTICS_WRITE_FAILED".
ortavi_platform::Status write_diagnostics(const std::filesystem::path& path, std::string_view text);

}  // namespace ortavi_desktop
