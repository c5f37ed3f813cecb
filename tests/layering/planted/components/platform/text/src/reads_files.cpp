// A format reaching into the file system: refused.
#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/json.hpp"
