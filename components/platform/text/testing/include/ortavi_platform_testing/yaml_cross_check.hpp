// The YAML tree's self-check, for tests and fuzz targets: while on, every
// edit and every print is compared with a second reading and a mismatch
// aborts the process.
#pragma once

namespace ortavi_platform_testing {

void enable_yaml_cross_check();

}  // namespace ortavi_platform_testing
