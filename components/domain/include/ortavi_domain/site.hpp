// The relay-site account as the user interface sees it, and the rule by which
// a stored key is shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"

namespace ortavi_domain::site {

enum class CredentialState : std::uint8_t {
  missing,
  saved_unverified,
  verified,
  invalid,
  vault_unavailable,
};
inline constexpr std::array<std::string_view, 5> kCredentialStateStrings = {"missing", "saved_unverified", "verified",
                                                                            "invalid", "vault_unavailable"};
constexpr std::span<const std::string_view> enum_strings(CredentialState) { return kCredentialStateStrings; }

// A key's balance as the relay site reports it. Totals are decimal texts,
// possibly negative.
struct KeyUsage {
  std::string total_available;
  std::string total_used;
  std::string total_granted;
  bool unlimited_quota = false;
  std::string fetched_at;  // RFC 3339, milliseconds, "Z"
  std::string unit = "raw_quota";
};
template <SelfOf<KeyUsage> S, class F>
void fields(S& s, F&& f) {
  f("totalAvailable", s.total_available);
  f("totalUsed", s.total_used);
  f("totalGranted", s.total_granted);
  f("unlimitedQuota", s.unlimited_quota);
  f("fetchedAt", s.fetched_at);
  f("unit", s.unit);
}

// A key's recent token usage from the relay's token log. Token sums are
// unsigned decimal texts; the counts are numbers (at most 1000).
struct RecentTokenUsage {
  std::string input_tokens;
  std::string output_tokens;
  std::string total_tokens;
  std::uint64_t request_count = 0;
  std::uint64_t record_count = 0;
  std::optional<std::string> from;  // whole seconds, "Z"; null when nothing counted
  std::optional<std::string> to;
  std::string fetched_at;
};
template <SelfOf<RecentTokenUsage> S, class F>
void fields(S& s, F&& f) {
  f("inputTokens", s.input_tokens);
  f("outputTokens", s.output_tokens);
  f("totalTokens", s.total_tokens);
  f("requestCount", s.request_count);
  f("recordCount", s.record_count);
  f("from", s.from);
  f("to", s.to);
  f("fetchedAt", s.fetched_at);
}

struct SiteStatus {
  bool configured = true;
  std::string site_id = "corvana";
  std::string api_origin;
  std::string usage_endpoint;
  std::uint64_t credential_generation = 0;
  CredentialState credential_state = CredentialState::missing;
  std::optional<std::string> masked_key;
  std::optional<KeyUsage> usage;
  std::optional<AppError> error;
};
template <SelfOf<SiteStatus> S, class F>
void fields(S& s, F&& f) {
  f("configured", s.configured);
  f("siteId", s.site_id);
  f("apiOrigin", s.api_origin);
  f("usageEndpoint", s.usage_endpoint);
  f("credentialGeneration", s.credential_generation);
  f("credentialState", s.credential_state);
  f("maskedKey", s.masked_key);
  f("usage", s.usage);
  f("error", s.error);
}

// The built-in relay origin (scheme and host) and its usage endpoint.
std::string_view relay_origin();
std::string usage_endpoint();

// A status with its four fixed members set (configured, "corvana", the
// origin, the usage endpoint), generation 0, no key.
SiteStatus base_status();

// The text shown for a stored key, counted in characters: 12 or more show the
// first 6 and last 4 around "••••••"; 8 to 11 the first 2 and last 2 around
// "••••••"; 7 or fewer (the empty key too) are "••••". Bytes that are not
// UTF-8 count one character each.
std::string mask_api_key(std::string_view key);

}  // namespace ortavi_domain::site
