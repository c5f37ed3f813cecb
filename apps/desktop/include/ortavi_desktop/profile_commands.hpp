// The payloads of the profile commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_domain/profiles.hpp"

namespace ortavi_desktop::profile_commands {

using ortavi_domain::profiles::ProfileKind;

// Lists the data each profile command takes and how it maps to JSON. Each struct has a `fields`
// overload that hands the visitor `f` a wire name and a reference to the matching member, one call
// per member. Except for `ExternalLink`, the structs carry an agent and a `revision` beside their
// own members. The camel-case keys live only in `fields`, so renaming a C++ member leaves the JSON
// unchanged, while a member left out of `fields` is not seen by the visitor.
struct ProfileRequest {
  static constexpr std::string_view kName = "ProfileRequest";
  AgentId agent_id = AgentId::codex;
  std::string revision;
};
template <SelfOf<ProfileRequest> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
}

struct SwitchProfile {
  static constexpr std::string_view kName = "SwitchProfile";
  AgentId agent_id = AgentId::codex;
  std::string revision;
  ProfileKind kind = ProfileKind::site;
};
template <SelfOf<SwitchProfile> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
  f("kind", s.kind);
}

struct NoteProfile {
  static constexpr std::string_view kName = "NoteProfile";
  AgentId agent_id = AgentId::codex;
  std::string revision;
  ProfileKind kind = ProfileKind::site;
  std::string note;
};
template <SelfOf<NoteProfile> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
  f("kind", s.kind);
  f("note", s.note);
}

struct TestProfile {
  static constexpr std::string_view kName = "TestProfile";
  AgentId agent_id = AgentId::codex;
  std::string revision;
  std::optional<std::string> key;  // no value: test the saved key
  std::string model;
};
// `key` goes to the visitor as the optional itself, so an absent key and an empty string remain
// two different requests.
template <SelfOf<TestProfile> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
  f("key", s.key);
  f("model", s.model);
}

// `destination`: an agent's JSON string or "corvana"; the command checks it.
struct ExternalLink {
  static constexpr std::string_view kName = "ExternalLink";
  std::string destination;
};
template <SelfOf<ExternalLink> S, class F>
void fields(S& s, F&& f) {
  f("destination", s.destination);
}

struct SaveProfile {
  static constexpr std::string_view kName = "SaveProfile";
  AgentId agent_id = AgentId::codex;
  std::string revision;
  std::optional<std::string> key;  // no value: keep the saved key
  std::string model;
  // Starts false, so a request built in code must ask for activation explicitly.
  bool activate = false;
  // An absent value and an empty object are distinct, and the type admits only a JSON object, not
  // an array or a scalar.
  std::optional<json::Value::object_t> advanced;
};
template <SelfOf<SaveProfile> S, class F>
void fields(S& s, F&& f) {
  f("agentId", s.agent_id);
  f("revision", s.revision);
  f("key", s.key);
  f("model", s.model);
  f("activate", s.activate);
  f("advanced", s.advanced);
}

}  // namespace ortavi_desktop::profile_commands
