// Configuration documents read by their format name, and the paths of the
// credentials inside them (for views that mask those values).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_domain/agent_id.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::documents {

namespace json = ortavi_platform::json;

// One step per level from the root: a member name, or an array index in
// decimal.
using Path = std::vector<std::string>;

// Reads `text` by the format name: "yaml"/"yml" (the Harness YAML reader),
// "toml", "jsonc" (comments and trailing commas; repeated names refused), and
// strict JSON for "json" and every other name. The root must be an object;
// an array is accepted for "json", "yaml" and "yml". "CONFIG_PARSE_ERROR"
// (or the YAML reader's error), never quoting the text.
ortavi_platform::Result<json::Value> parse_data(std::string_view text, std::string_view format);
// The same reading, shared and never to be changed: a text read before in
// the same format (the same bytes, compared whole) is not read again while
// it is among the last few read. parse_data copies this document.
ortavi_platform::Result<std::shared_ptr<const json::Value>> shared_data(std::string_view text, std::string_view format);

// The format name an agent's file is read and edited in: OpenCode reads
// "opencode.json" as JSON with comments and trailing commas too, so its file
// is "jsonc" whatever its name; every other agent's file keeps `format`.
// Editing as JSONC adds no comment, so a strict JSON file stays strict.
std::string_view edit_format(ortavi_domain::AgentId agent, std::string_view format);

// A reading error that names the file it is about: the message followed by
// "（文件：PATH）" (the path only, never a line of the text). The user
// interface translates the message and keeps the path.
ortavi_platform::AppError naming_file(ortavi_platform::AppError error, std::string_view path);

// Every string value held under a credential-bearing member, depth first,
// objects in key order and arrays by index.
std::vector<Path> sensitive_paths(const json::Value& value);

// A member name that holds a credential ("token", "apiKey", "client_secret",
// "experimental_bearer_token", anything ending in "apikey" or "authtoken"...,
// or whose last word is key, token, secret, password, auth or credential:
// "GITHUB_PERSONAL_ACCESS_TOKEN"), compared on its ASCII letters, lower-cased.
// A string under a "...headers" member whose "Name: value" lines name a
// credential is listed by sensitive_paths too.
bool is_credential(std::string_view name);

}  // namespace ortavi_adapters::documents
