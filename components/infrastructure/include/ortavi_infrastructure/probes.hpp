// The connection test of a model endpoint: its request and its report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ortavi_domain/lib.hpp"

namespace ortavi_infrastructure::probes {

using ortavi_domain::AppError;
using ortavi_domain::SelfOf;

enum class ProbeKind : std::uint8_t { reachability, model };
inline constexpr std::array<std::string_view, 2> kProbeKindStrings = {"reachability", "model"};
constexpr std::span<const std::string_view> enum_strings(ProbeKind) { return kProbeKindStrings; }

enum class Protocol : std::uint8_t { responses, anthropic, chat_completions };
inline constexpr std::array<std::string_view, 3> kProtocolStrings = {"responses", "anthropic",
                                                                     "chat_completions"};
constexpr std::span<const std::string_view> enum_strings(Protocol) { return kProtocolStrings; }

enum class AuthMethod : std::uint8_t { bearer, api_key };
inline constexpr std::array<std::string_view, 2> kAuthMethodStrings = {"bearer", "api_key"};
constexpr std::span<const std::string_view> enum_strings(AuthMethod) { return kAuthMethodStrings; }

// The payload of `provider_test`; every key is required.
struct ProbeRequest {
  static constexpr std::string_view kName = "ProbeRequest";
  ProbeKind kind = ProbeKind::reachability;
  std::string base_url;
  Protocol protocol = Protocol::responses;
  AuthMethod auth = AuthMethod::bearer;
  std::string model;
  std::string key;
};
template <SelfOf<ProbeRequest> S, class F>
void fields(S& s, F&& f) {
  f("kind", s.kind);
  f("baseUrl", s.base_url);
  f("protocol", s.protocol);
  f("auth", s.auth);
  f("model", s.model);
  f("key", s.key);
}

struct ProbeReport {
  std::string status;  // "reachable", "model_ok" or "failed"
  std::string endpoint;
  std::optional<std::uint16_t> http_status;
  std::uint64_t duration_ms = 0;
  std::string checked_at;  // RFC 3339
  std::optional<std::string> reply;
  std::optional<AppError> error;
};
template <SelfOf<ProbeReport> S, class F>
void fields(S& s, F&& f) {
  f("status", s.status);
  f("endpoint", s.endpoint);
  f("httpStatus", s.http_status);
  f("durationMs", s.duration_ms);
  f("checkedAt", s.checked_at);
  f("reply", s.reply);
  f("error", s.error);
}

}  // namespace ortavi_infrastructure::probes
