// The command envelopes: the request every command reads and the answer it
// writes, with the payloads and results that belong to the command layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ortavi_domain/decode.hpp"
#include "ortavi_domain/encode.hpp"
#include "ortavi_domain/records.hpp"
#include "ortavi_domain/site.hpp"
#include "ortavi_infrastructure/metadata.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

namespace json = ortavi_platform::json;
using ortavi_domain::AgentId;
using ortavi_domain::AppError;
using ortavi_domain::SelfOf;
using ortavi_platform::Result;
using ortavi_platform::Status;

inline constexpr std::string_view kAppVersion = "0.1.3";
inline constexpr std::string_view kContractVersion = "0.2.0-draft.1";

namespace detail {
// The shell's refusal of an argument that does not read.
AppError invalid_argument(std::string_view command, std::string_view fault);
}  // namespace detail

// The argument "request" of every command.
template <class P>
struct Request {
  static constexpr std::string_view kName = "Request";
  std::string request_id;  // any string reads; the command's gate checks it is a UUID
  P payload{};

  // Reads the member "request" of a command's argument object (other members
  // are not looked at). The error is the shell's invalid-argument refusal of
  // the call: the command must not run and no answer envelope is written.
  static Result<Request> from_command(const json::Value& args, std::string_view command) {
    if (!args.is_object()) return detail::invalid_argument(command, "the arguments are not a map");
    auto it = args.find("request");
    if (it == args.end()) {
      return detail::invalid_argument(command, "missing required key `request`");
    }
    auto read = ortavi_domain::decode::read<Request>(*it);
    if (!read.ok()) return detail::invalid_argument(command, read.error().message);
    return std::move(read).value();
  }
};
template <class P, class F>
void fields(Request<P>& r, F&& f) {
  f("requestId", r.request_id);
  f("payload", r.payload);
}
template <class P, class F>
void fields(const Request<P>& r, F&& f) {
  f("requestId", r.request_id);
  f("payload", r.payload);
}

// --- payloads -----------------------------------------------------------------

// No input: an empty object or an empty array.
struct Empty {
  static constexpr std::string_view kName = "Empty";
};
template <SelfOf<Empty> S, class F>
void fields(S&, F&&) {}

struct SaveSiteKey {
  static constexpr std::string_view kName = "SaveSiteKey";
  std::string key;
  std::uint64_t expected_generation = 0;
  bool save_unverified = false;
};
template <SelfOf<SaveSiteKey> S, class F>
void fields(S& s, F&& f) {
  f("key", s.key);
  f("expectedGeneration", s.expected_generation);
  f("saveUnverified", s.save_unverified);
}

struct CredentialGeneration {
  static constexpr std::string_view kName = "CredentialGeneration";
  std::uint64_t expected_generation = 0;
};
template <SelfOf<CredentialGeneration> S, class F>
void fields(S& s, F&& f) {
  f("expectedGeneration", s.expected_generation);
}

struct ReadPreview {
  static constexpr std::string_view kName = "ReadPreview";
  std::string source_id;
  std::string expected_content_hash;
};
template <SelfOf<ReadPreview> S, class F>
void fields(S& s, F&& f) {
  f("sourceId", s.source_id);
  f("expectedContentHash", s.expected_content_hash);
}

struct ChooseSource {
  static constexpr std::string_view kName = "ChooseSource";
  AgentId agent_id = AgentId::codex;
};
template <SelfOf<ChooseSource> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
}

struct SourceRequest {
  static constexpr std::string_view kName = "SourceRequest";
  std::string source_id;
};
template <SelfOf<SourceRequest> S, class F>
void fields(S& s, F&& f) {
  f("sourceId", s.source_id);
}

struct UpdateSettings {
  static constexpr std::string_view kName = "UpdateSettings";
  std::uint64_t expected_revision = 0;
  ortavi_infrastructure::metadata::SettingsPatch patch;
};
template <SelfOf<UpdateSettings> S, class F>
void fields(S& s, F&& f) {
  f("expectedRevision", s.expected_revision);
  f("patch", s.patch);
}

// --- results ------------------------------------------------------------------

// The answer of `app_bootstrap`.
struct Bootstrap {
  std::string app_version{kAppVersion};
  std::string contract_version{kContractVersion};
  std::vector<ortavi_domain::AgentSnapshot> agents;
  ortavi_infrastructure::metadata::Settings settings;
  ortavi_domain::site::SiteStatus site;
};
template <SelfOf<Bootstrap> S, class F>
void fields(S& s, F&& f) {
  f("appVersion", s.app_version);
  f("contractVersion", s.contract_version);
  f("agents", s.agents);
  f("settings", s.settings);
  f("site", s.site);
}

// The result of a command that answers nothing: `data` is null.
using Nothing = std::monostate;

// The answer envelope: {ok, requestId, data} or {ok, requestId, error}.
template <class T>
class CommandResult {
 public:
  static CommandResult success(std::string request_id, T data) {
    return CommandResult(std::move(request_id), std::variant<T, AppError>(std::in_place_index<0>, std::move(data)));
  }
  static CommandResult failure(std::string request_id, AppError error) {
    return CommandResult(std::move(request_id), std::variant<T, AppError>(std::in_place_index<1>, std::move(error)));
  }
  static CommandResult from(std::string request_id, Result<T> result) {
    if (result.ok()) return success(std::move(request_id), std::move(result).value());
    return failure(std::move(request_id), std::move(result).error());
  }

  bool ok() const { return outcome_.index() == 0; }
  const std::string& request_id() const { return request_id_; }
  // The result on success, the error on failure; null otherwise.
  const T* data() const { return std::get_if<0>(&outcome_); }
  const AppError* error() const { return std::get_if<1>(&outcome_); }

  // The compact JSON text handed to the user interface.
  std::string body() const {
    std::string out;
    out.reserve(ortavi_domain::encode::kInitialBuffer);
    ortavi_domain::encode::Writer w(out);
    w.begin_object();
    w.key("ok");
    w.boolean(ok());
    w.key("requestId");
    w.string(request_id_);
    if (const T* d = data()) {
      w.key("data");
      put(w, *d);
    } else {
      w.key("error");
      put(w, *error());
    }
    w.end_object();
    return out;
  }

 private:
  CommandResult(std::string request_id, std::variant<T, AppError> outcome)
      : request_id_(std::move(request_id)), outcome_(std::move(outcome)) {}

  std::string request_id_;
  std::variant<T, AppError> outcome_;
};

// The answer of a command without result, from its status.
inline CommandResult<Nothing> from_status(std::string request_id, const Status& status) {
  if (status.ok()) return CommandResult<Nothing>::success(std::move(request_id), Nothing{});
  return CommandResult<Nothing>::failure(std::move(request_id), status.error());
}

}  // namespace ortavi_desktop
