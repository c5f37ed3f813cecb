// What an agent's files amount to, read the way the agent reads them: the
// description of the original profile card, and whether the files already
// point at the relay site (with which key and model). Pure functions over
// texts in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_application/profile_records.hpp"
#include "ortavi_domain/profiles.hpp"

namespace ortavi_application::profiles {

// The relay settings found in an agent's files; `key` is never empty.
struct SiteSettings {
  std::string key;
  std::string model;
  bool operator==(const SiteSettings&) const = default;
};

// The original-profile card for `files` (file-set order); only a present
// file that does not parse fails (patches::data's error).
Result<ortavi_domain::profiles::OriginalProfile> describe(AgentId agent, const std::vector<RawFile>& files,
                                                          bool backed_up);

// The relay key and model when the files point at the relay whose origin is
// `relay_origin` (scheme and host; its host is the one tested). None when
// they do not.
Result<std::optional<SiteSettings>> import_existing_site(AgentId agent, const std::vector<RawFile>& files,
                                                         std::string_view relay_origin);

// True when `base_url` is https on the relay host, port 443 or none, no user
// name, password, query or fragment, and path "", "/", "/v1" or "/v1/".
bool is_relay_url(std::string_view base_url, std::string_view relay_origin);

}  // namespace ortavi_application::profiles
