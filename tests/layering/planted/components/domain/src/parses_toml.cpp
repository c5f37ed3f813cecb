// The domain parsing a format itself: refused.
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/toml.hpp"
