// One GET of a small public document (a version feed, a download link
// answer): callers only need the body or "it failed", and report failure
// with their own error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_platform/http.hpp"

namespace ortavi_infrastructure::public_fetch {

struct Request {
  std::string url;
  std::vector<ortavi_platform::http::Header> headers{};
  std::chrono::milliseconds limit{15000};  // in total
  std::string extra_ca_pem{};
  std::size_t body_cap = 0;  // a longer body fails
};

// The body; none when the request fails, the status is 4xx/5xx or the body
// is over the cap.
std::optional<std::string> body(const Request& request);

}  // namespace ortavi_infrastructure::public_fetch
