// The connection test of a model endpoint: its request, its report and the
// test itself.
//
//   auto report = probes::run(std::move(request));  // AppError: bad input
//   report->status == "model_ok" ...                 // transport/HTTP: in the report
//
// A test sends exactly one request: a GET of the address ("reachability")
// or one small generation request with the user's key ("model"). Plain http
// is accepted only for localhost, 127.0.0.1 and ::1, and such a request never
// goes through a proxy, so the key cannot reach one in clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ortavi_domain/records.hpp"
#include "ortavi_platform/http.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_infrastructure::probes {

using ortavi_domain::AppError;
using ortavi_domain::SelfOf;

enum class ProbeKind : std::uint8_t { reachability, model };
inline constexpr std::array<std::string_view, 2> kProbeKindStrings = {"reachability", "model"};
constexpr std::span<const std::string_view> enum_strings(ProbeKind) { return kProbeKindStrings; }

enum class Protocol : std::uint8_t { responses, anthropic, chat_completions };
inline constexpr std::array<std::string_view, 3> kProtocolStrings = {"responses", "anthropic", "chat_completions"};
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

// The fixed prompt of a model test.
inline constexpr std::string_view kPrompt = "Reply with exactly OK. Do not use any tools.";
// Longest `baseUrl`, key and model accepted, in bytes.
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxKeyBytes = 8192;
inline constexpr std::size_t kMaxModelBytes = 256;
// Longest 2xx body of a model test that is read.
inline constexpr std::size_t kMaxBodyBytes = 262144;
// Characters kept of the model text.
inline constexpr std::size_t kMaxReplyChars = 300;

// The client settings of a test: connect limit 5 s, total limit 25 s (body
// included), proxies from the process environment. Tests add their CA and
// environment to these.
ortavi_platform::http::ClientOptions client_options();

// Builds a client with client_options() and runs the test. "PROBE_CLIENT"
// when the client cannot be built; otherwise as run_with_client. The key of
// `request` is wiped before this returns, on every path.
ortavi_platform::Result<ProbeReport> run(ProbeRequest&& request);

// The test itself with a given client. An invalid address, key or model is
// returned as an AppError ("PROBE_URL", "PROBE_URL_PROTOCOL", "PROBE_KEY",
// "PROBE_MODEL") and nothing is sent; every outcome of the exchange is a
// report. `checkedAt` is read from `clock`. The key of `request` is wiped
// before this returns, on every path.
ortavi_platform::Result<ProbeReport> run_with_client(
    ProbeRequest&& request, const ortavi_platform::http::Client& client,
    const ortavi_platform::time::Clock& clock = ortavi_platform::time::system_clock());

// The model text of a parsed answer of `protocol`, untrimmed; none when the
// answer carries an `error`, is unfinished, or holds only white space.
std::optional<std::string> reply(Protocol protocol, const ortavi_platform::json::Value& answer);

// The endpoint a model test of `protocol` requests for a parsed address:
// its normalised text, or "PROBE_URL_PROTOCOL" when the path names another
// protocol's endpoint or a model listing.
ortavi_platform::Result<std::string> endpoint_for(Protocol protocol, const ortavi_platform::url::Url& address);

}  // namespace ortavi_infrastructure::probes
