// The relay site's token log ("/api/log/token") summed into a
// RecentTokenUsage.
//
// Only records of type 2 count; their token counts are summed in 128-bit
// arithmetic, so 1000 records of 2^64 - 1 tokens each are summed exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ortavi_domain/site.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_infrastructure::token_usage {

// Largest token-log answer accepted, and most records in it.
inline constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxRecords = 1000;
// The last second that a UTC time can hold.
inline constexpr std::int64_t kMaxSeconds = 8210266876799;

// {"success": bool, "data": [records] | null}. Every record needs `type`
// (0-255); `prompt_tokens` and `completion_tokens` (0 to 2^64 - 1) and
// `created_at` (seconds since 1970) may be null except in type-2 records.
// `success` false: "TOKEN_USAGE_UNAVAILABLE"; every other refusal (format,
// size, more than 1000 records): "TOKEN_USAGE_INVALID". `fetchedAt` is the
// clock's time.
ortavi_platform::Result<ortavi_domain::site::RecentTokenUsage> parse(
    std::string_view bytes, const ortavi_platform::time::Clock& clock = ortavi_platform::time::system_clock());

// "1970-01-01T00:00:00Z" for 0; seconds from 0 to kMaxSeconds, else
// "TOKEN_USAGE_INVALID".
ortavi_platform::Result<std::string> date(std::int64_t seconds);

// Unsigned decimal text without leading zeros.
std::string decimal(unsigned __int128 value);

}  // namespace ortavi_infrastructure::token_usage
