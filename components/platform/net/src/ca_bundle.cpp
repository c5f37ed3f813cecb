/*
 * Exposes the embedded PEM text of the certificate authorities as a view, and counts its
 * certificates once per process by their BEGIN lines.
 */
#include "ortavi_platform/ca_bundle.hpp"

namespace ortavi_platform::ca_bundle {

namespace detail {
extern const unsigned char kPem[];
extern const std::size_t kPemSize;
}  // namespace detail

std::string_view pem() { return {reinterpret_cast<const char*>(detail::kPem), detail::kPemSize}; }

std::size_t count() {
  static const std::size_t n = [] {
    std::size_t c = 0;
    constexpr std::string_view marker = "-----BEGIN CERTIFICATE-----";
    const std::string_view text = pem();
    // The search resumes behind the marker just found, so each one counts once.
    for (auto pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + marker.size())) {
      ++c;
    }
    return c;
  }();
  return n;
}

}  // namespace ortavi_platform::ca_bundle
