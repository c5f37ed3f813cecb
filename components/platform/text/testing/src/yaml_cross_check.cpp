/*
 * Sets a global flag in the YAML code; nothing here clears it.
 */
#include "ortavi_platform_testing/yaml_cross_check.hpp"

#include "yaml_impl.hpp"

namespace ortavi_platform_testing {

void enable_yaml_cross_check() { ortavi_platform::yaml::detail::g_cross_check = true; }

}  // namespace ortavi_platform_testing
