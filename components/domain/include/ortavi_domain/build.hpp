// The system and processor this program was built for.
#pragma once

#include <string_view>

namespace ortavi_domain {

// "macos"/"aarch64" on Apple silicon, "linux"/"x86_64" on a Linux PC;
// "unknown" for anything else.
std::string_view build_os();
std::string_view build_arch();

}  // namespace ortavi_domain
