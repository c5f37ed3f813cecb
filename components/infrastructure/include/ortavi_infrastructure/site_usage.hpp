// The relay site's balance answer ("/api/usage/token/") read into a KeyUsage.
//
// The three totals are kept as the integer literals the site wrote, so totals
// beyond 64 bits arrive exactly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ortavi_domain/site.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_infrastructure::site_usage {

// Largest balance answer accepted.
inline constexpr std::size_t kMaxBytes = 65536;

// {"code": true, "data": {"object": "token_usage", "total_available": N,
// "total_used": N, "total_granted": N, "unlimited_quota": bool}}; other
// members are ignored, a repeated member or trailing text refuses the answer.
// `fetchedAt` is the clock's time. Refusal: "SITE_RESPONSE_INVALID".
ortavi_platform::Result<ortavi_domain::site::KeyUsage> parse_usage(
    std::string_view bytes, const ortavi_platform::time::Clock& clock = ortavi_platform::time::system_clock());

// One total: an optional "-", then digits without a leading zero ("0" and
// "-0" allowed), of any length. Answers the text unchanged, or
// "SITE_RESPONSE_INVALID".
ortavi_platform::Result<std::string> integer_quota(std::string_view text);

}  // namespace ortavi_infrastructure::site_usage
