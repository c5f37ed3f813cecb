// The root authorities the HTTPS client trusts.
//
// Embedded at build time from the build machine's CA bundle (CMake cache
// variable ORTAVI_CA_BUNDLE); the system's trust store is never read at run
// time.
#pragma once

#include <cstddef>
#include <string_view>

namespace ortavi_platform::ca_bundle {

// PEM text of every built-in root certificate, concatenated.
std::string_view pem();

// Number of certificates in pem().
std::size_t count();

}  // namespace ortavi_platform::ca_bundle
