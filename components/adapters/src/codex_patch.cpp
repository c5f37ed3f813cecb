// Codex "config.toml": the relay provider and its settings at the top
// level, the catalog and the active profile layer, and the explicit route
// of the original provider.
#include <set>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_platform/unicode.hpp"
#include "site_patch_support.hpp"

namespace ortavi_adapters::patch_support {

namespace {

// Held in lower case because names are lowered before they are compared with it.
constexpr std::string_view kAuthorization = "authorization";

// Header members named "authorization" in any letter case, ascending.
std::set<std::string> authorization_headers(const json::Value* headers) {
  std::set<std::string> names;
  // A missing table, or a value that is not one, simply yields no names.
  if (!headers || !headers->is_object()) return names;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    // Comparing lengths first spares lowering names that cannot match.
    if (it.key().size() == kAuthorization.size() && ortavi_platform::unicode::ascii_lower(it.key()) == kAuthorization) {
      names.insert(it.key());
    }
  }
  return names;
}

}  // namespace

// Lists the wanted state of the relay setup against `document` without touching the text.
// std::nullopt as a target asks for removal; paths under `model_providers` with `id` build or take
// over one provider entry.
std::vector<FieldChange> codex_changes(const json::Value& document, std::string_view key, std::string_view model,
                                       std::string_view provider) {
  const std::string id(provider);
  std::vector<FieldChange> out;
  target(out, document, {"model"}, std::string(model));
  target(out, document, {"model_provider"}, id);
  target(out, document, {"openai_base_url"}, std::nullopt);
  target(out, document, {"cli_auth_credentials_store"}, "file");
  target(out, document, {"forced_login_method"}, "api");
  target(out, document, {"forced_chatgpt_workspace_id"}, std::nullopt);
  target(out, document, {"model_providers", "openai"}, std::nullopt);
  target(out, document, {"model_providers", id, "name"}, std::string(patches::kProductName));
  target(out, document, {"model_providers", id, "base_url"}, relay_v1());
  target(out, document, {"model_providers", id, "wire_api"}, "responses");
  target(out, document, {"model_providers", id, "supports_websockets"}, false);
  target(out, document, {"model_providers", id, "supports_standalone_web_search"}, false);
  target(out, document, {"model_providers", id, "requires_openai_auth"}, false);
  target(out, document, {"model_providers", id, "experimental_bearer_token"}, std::string(key));
  // The key is written straight into the entry above, so the other sources of a credential are
  // taken out to keep them from competing with it.
  target(out, document, {"model_providers", id, "env_key"}, std::nullopt);
  target(out, document, {"model_providers", id, "auth"}, std::nullopt);
  // An authorization header here could clash with the bearer token. Other headers in both tables
  // stay.
  for (const char* table : {"http_headers", "env_http_headers"}) {
    const json::Value* headers = patches::resolve(document, {"model_providers", id, table});
    for (const auto& name : authorization_headers(headers)) {
      // Uses the name as the file spells it. TOML keys are case-sensitive, so "Authorization" and
      // "AUTHORIZATION" can both be present and need a removal each.
      target(out, document, {"model_providers", id, table, name}, std::nullopt);
    }
  }
  target(out, document, {"web_search"}, "live");
  for (const char* flag :
       {"standalone_web_search", "enable_request_compression", "responses_websockets", "responses_websockets_v2"}) {
    // Set even when the file has no `features` table, in contrast to the profile layer in
    // codex_catalog_patch.
    target(out, document, {"features", flag}, false);
  }
  return out;
}

}  // namespace ortavi_adapters::patch_support

namespace ortavi_adapters::patches {

using patch_support::member;
using patch_support::target;

namespace {

constexpr std::string_view kProxyManaged = "PROXY_MANAGED";

// Matches by id, either the exact name or that name followed by a hyphen, or by a placeholder
// token. rfind with position 0 tests for a prefix, so the name running on without a hyphen does
// not match.
bool foreign_provider(const std::string& name, const json::Value& entry) {
  if (name == "cc-switch" || name.rfind("cc-switch-", 0) == 0) return true;
  const json::Value* token = member(entry, "experimental_bearer_token");
  return token && token->is_string() && token->get_ref<const std::string&>() == kProxyManaged;
}

// A `profile` that is absent or not a string counts as no active profile. The name is not checked
// against `profiles`; callers must allow for a missing layer.
std::optional<std::string> active_profile(const json::Value& document) {
  const json::Value* profile = member(document, "profile");
  if (profile && profile->is_string()) return profile->get<std::string>();
  return std::nullopt;
}

ortavi_platform::AppError not_routable() {
  return patch_support::unsupported("原配置的 provider 不支持 Responses，配置与历史未切换。");
}

}  // namespace

// Reads the model from `text` itself, so the top level must already hold the wanted one when this
// runs. Changes are gathered against the unedited document and applied together at the end.
ortavi_platform::Result<Patched> codex_catalog_patch(std::string_view text, std::string_view catalog_path,
                                                     std::string_view provider_id) {
  ORTAVI_ASSIGN(const auto shared, shared_data(text, "toml"));
  const json::Value& document = *shared;
  const json::Value catalog = std::string(catalog_path);
  std::vector<FieldChange> out;
  target(out, document, {"model_catalog_json"}, catalog);

  const auto active = active_profile(document);
  if (active) {
    // Null when `profile` names a layer the file does not define; nothing is then written for it.
    const json::Value* layer = patches::resolve(document, {"profiles", *active});
    auto in_layer = [&](std::initializer_list<std::string> rest) {
      Path path{"profiles", *active};
      path.insert(path.end(), rest);
      return path;
    };
    // Dereferences `layer`, so it may be called only inside the check below. A setting the layer
    // lacks is left out, as the top-level value already applies there.
    auto set_if_present = [&](const std::string& name, json::Value value) {
      if (member(*layer, name)) target(out, document, in_layer({name}), std::move(value));
    };
    if (layer && layer->is_object()) {
      // A profile's settings override the top level, so a model left in the layer would hide the
      // one chosen there.
      const json::Value* model = member(document, "model");
      set_if_present("model_provider", std::string(provider_id));
      set_if_present("cli_auth_credentials_store", "file");
      set_if_present("forced_login_method", "api");
      set_if_present("model", model ? *model : json::Value(nullptr));
      set_if_present("model_catalog_json", catalog);
      set_if_present("web_search", "live");
      if (member(*layer, "forced_chatgpt_workspace_id")) {
        target(out, document, in_layer({"forced_chatgpt_workspace_id"}), std::nullopt);
      }
      // Without a `features` table in the layer none is created.
      if (const json::Value* features = member(*layer, "features")) {
        if (member(*features, "standalone_web_search")) {
          target(out, document, in_layer({"features", "standalone_web_search"}), false);
        }
        // Unlike the flag above, these three are written whether or not the table has them, once
        // the table exists.
        for (const char* flag : {"enable_request_compression", "responses_websockets", "responses_websockets_v2"}) {
          target(out, document, in_layer({"features", flag}), false);
        }
      }
    }
  }

  const json::Value* providers = member(document, "model_providers");
  if (providers && providers->is_object()) {
    // Provider ids that another profile layer still uses.
    std::set<std::string> in_use;
    if (const json::Value* profiles = member(document, "profiles"); profiles && profiles->is_object()) {
      for (auto it = profiles->begin(); it != profiles->end(); ++it) {
        // The active layer does not protect its old provider: a `model_provider` in it was pointed
        // at `provider_id` above.
        if (active && it.key() == *active) continue;
        const json::Value* used = member(it.value(), "model_provider");
        if (used && used->is_string()) in_use.insert(used->get<std::string>());
      }
    }
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      if (!foreign_provider(it.key(), it.value())) continue;
      // The entry in use stays even if it bears the marks of a foreign one, and so does one
      // another profile names, which would otherwise refer to a missing provider.
      if (it.key() == provider_id || in_use.count(it.key())) continue;
      // This only records the removal; `providers` is not altered while it is being iterated.
      target(out, document, {"model_providers", it.key()}, std::nullopt);
    }
  }

  ORTAVI_ASSIGN(auto edited, edit(text, "toml", out, false));
  return Patched{std::move(edited), std::move(out)};
}

// Works in three steps: find the provider in use, obtain its table and require the Responses
// protocol, then store that table under `route_id` and select it. The original entry is left in
// place.
ortavi_platform::Result<std::string> codex_original_route(std::string_view text, std::string_view route_id) {
  ORTAVI_ASSIGN(const auto shared, shared_data(text, "toml"));
  const json::Value& document = *shared;
  const json::Value provider = codex_setting(document, "model_provider");
  // No provider, or one that is not a string, means the built-in "openai".
  const std::string original = provider.is_string() ? provider.get<std::string>() : "openai";

  json::Value table;
  // The built-in provider has no entry to copy, so its table is written out here.
  if (original == "openai") {
    table = json::Value::object();
    table["name"] = "OpenAI";
    table["wire_api"] = "responses";
    table["requires_openai_auth"] = true;
    table["supports_standalone_web_search"] = true;
    table["include_internal_metadata"] = true;
    // The values are names of environment variables to read when a request is sent, not the header
    // values themselves.
    table["env_http_headers"] = {{"OpenAI-Organization", "OPENAI_ORGANIZATION"}, {"OpenAI-Project", "OPENAI_PROJECT"}};
    const json::Value base_url = codex_setting(document, "openai_base_url");
    // A base URL set for the built-in provider moves into the table, since the new route has its
    // own id; otherwise the member stays absent.
    if (base_url.is_string()) table["base_url"] = base_url;
  } else {
    const json::Value* entry = patches::resolve(document, {"model_providers", original});
    if (!entry || !entry->is_object()) return not_routable();
    // A whole copy, so headers, credentials and other members of the entry carry over to the
    // route.
    table = *entry;
  }
  const json::Value* wire = member(table, "wire_api");
  // A missing `wire_api` is refused just like a different protocol; no default is assumed.
  if (!wire || !wire->is_string() || wire->get_ref<const std::string&>() != "responses") {
    return not_routable();
  }
  // Set after the copy so that it overrides a true value taken from the original entry.
  table["supports_websockets"] = false;

  const std::string route(route_id);
  std::vector<FieldChange> changes;
  // Records a change without comparing old and new. `before` must be looked up before `path` is
  // moved into the change.
  auto always = [&](Path path, json::Value value) {
    FieldChange change;
    if (const json::Value* found = patches::resolve(document, path)) change.before = *found;
    change.path = std::move(path);
    change.after = std::move(value);
    changes.push_back(std::move(change));
  };
  always({"model_provider"}, route);
  // Replaces a table already stored under this id as a whole, so members of an earlier route do
  // not survive. `table` is moved from and not used again.
  always({"model_providers", route}, std::move(table));
  // Written even if the layer has no `model_provider`, so the active profile names the route
  // explicitly as well as the top level.
  if (const auto active = active_profile(document)) always({"profiles", *active, "model_provider"}, route);
  return edit(text, "toml", changes, false);
}

}  // namespace ortavi_adapters::patches
