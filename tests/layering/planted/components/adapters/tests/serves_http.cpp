// An adapter test starting a server: refused.
#include "ortavi_platform/yaml.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
