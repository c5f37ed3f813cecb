/*
 * Covers three rewrites of a Codex TOML config. The relay patch points the root settings and one
 * provider table at the relay, the catalog patch then sets the model catalog, aligns the active
 * profile layer and removes foreign providers, and codex_original_route() redirects to a copy of
 * the provider the config already used. The two patches return text plus a list of field changes,
 * and the lists joined in order let edit() restore the original data; the route returns text
 * alone. The catalog patch must run second, since it copies the root model that the relay patch
 * has written.
 */
#include <gtest/gtest.h>

#include "ortavi_adapters/site_patch.hpp"
#include "site_patch_test_support.hpp"

namespace ortavi_adapters::patches {
namespace {

using ortavi_domain::AgentId;
using testing::find_change;
using testing::origin;
using testing::patched_and_checked;

constexpr const char* kCatalog = "/Users/me/Library/Application Support/corvana/profiles/codex-models/ab12.json";

// Only the text and the provider id vary between the tests; key and model are fixed so that the
// expected values can be written out.
testing::Patcher relay(std::string provider = "corva") {
  return [=](const std::string& text) {
    return site_patch_with_provider(AgentId::codex, text, "toml", "sk-relay", "gpt-5.1-codex", 0, provider);
  };
}
// No model is passed in: the value for the profile layer comes from the root "model" in the text
// itself.
testing::Patcher catalog(std::string provider = "corva") {
  return [=](const std::string& text) { return codex_catalog_patch(text, kCatalog, provider); };
}

json::Value toml_data(const std::string& text) { return data(text, "toml").value(); }

// The fixture sets near misses beside the things that must change: "Authorisation" beside two
// spellings of the authorization header, cc-switchx beside cc-switch-main, and two providers with
// the same managed token, of which one is still named by another profile. Trailing comments and
// uneven spacing are deliberate, as the tests search for them literally.
const std::string kRealistic = R"(# Codex, set up by hand
model = "gpt-5"   # the default
model_provider = "cc-switch-main"
profile = "work"
openai_base_url = "https://proxy.example/v1"
forced_chatgpt_workspace_id = "ws-1"
approval_policy = "on-request"

[features]
standalone_web_search = true  # searched
other_flag = true

[model_providers.corva]
name = "Old"  # renamed later
base_url = "https://old.example/v1"
env_key = "CORVA_KEY"
custom = "keep"   # mine
http_headers = { "Authorization" = "Bearer x", "X-Trace" = "1" }

[model_providers.corva.env_http_headers]
AUTHORIZATION = "TOKEN_ENV"
authorization = "T2"
Authorisation = "kept"
X-Env = "E"

[model_providers.openai]
base_url = "https://mine.example/v1"

[model_providers.cc-switch-main]
name = "cc"

[model_providers.cc-switchx]
name = "not foreign"

[model_providers.proxied]
experimental_bearer_token = "PROXY_MANAGED"

[model_providers.shared-proxy]
experimental_bearer_token = "PROXY_MANAGED"

[profiles.work]
model = "o3"
model_provider = "cc-switch-main"

[profiles.work.features]
responses_websockets = true

[profiles.other]
model_provider = "shared-proxy"

[projects."/Users/me/src/app"]
trust_level = "trusted"
)";

TEST(CodexRelayPatch, RealisticConfig) {
  auto out = patched_and_checked(relay(), kRealistic, "toml");
  // The comparison covers order as well as content. A path goes down to the single key where its
  // siblings must survive, as with the headers, and stops at the table where the whole table goes,
  // as with model_providers.openai. The authorization header is matched regardless of case, so
  // both spellings get a change of their own.
  std::vector<Path> expected = {
      {"model"},
      {"model_provider"},
      {"openai_base_url"},
      {"cli_auth_credentials_store"},
      {"forced_login_method"},
      {"forced_chatgpt_workspace_id"},
      {"model_providers", "openai"},
      {"model_providers", "corva", "name"},
      {"model_providers", "corva", "base_url"},
      {"model_providers", "corva", "wire_api"},
      {"model_providers", "corva", "supports_websockets"},
      {"model_providers", "corva", "supports_standalone_web_search"},
      {"model_providers", "corva", "requires_openai_auth"},
      {"model_providers", "corva", "experimental_bearer_token"},
      {"model_providers", "corva", "env_key"},
      {"model_providers", "corva", "http_headers", "Authorization"},
      {"model_providers", "corva", "env_http_headers", "AUTHORIZATION"},
      {"model_providers", "corva", "env_http_headers", "authorization"},
      {"web_search"},
      {"features", "standalone_web_search"},
      {"features", "enable_request_compression"},
      {"features", "responses_websockets"},
      {"features", "responses_websockets_v2"},
  };
  EXPECT_EQ(testing::paths(out.changes), expected);
  // An overwritten key carries its old value so that it can be put back; an added key has none, so
  // undoing it means removal.
  EXPECT_EQ(*find_change(out.changes, {"model_providers", "corva", "name"})->before, "Old");
  EXPECT_FALSE(find_change(out.changes, {"forced_login_method"})->before);

  const json::Value d = toml_data(out.text);
  const json::Value& corva = d["model_providers"]["corva"];
  EXPECT_EQ(corva["base_url"], origin() + "/v1");
  EXPECT_EQ(corva["experimental_bearer_token"], "sk-relay");
  EXPECT_EQ(corva["custom"], "keep");
  EXPECT_EQ(corva["http_headers"], (json::Value{{"X-Trace", "1"}}));
  EXPECT_EQ(corva["env_http_headers"], (json::Value{{"Authorisation", "kept"}, {"X-Env", "E"}}));
  EXPECT_FALSE(corva.contains("env_key"));
  EXPECT_FALSE(d["model_providers"].contains("openai"));
  EXPECT_EQ(d["features"]["other_flag"], true);
  EXPECT_EQ(d["profiles"]["work"]["model"], "o3");  // the layer is the catalog patch's

  // New root keys stay above the first table.
  const std::size_t first_table = out.text.find("\n[");
  // In TOML a key written after a table header belongs to that table, so a root key appended at
  // the end would land in the projects table. The leading newline in the search string makes it
  // match only at the start of a line.
  for (const char* root : {"cli_auth_credentials_store = ", "forced_login_method = ", "web_search = "}) {
    const std::size_t at = out.text.find(std::string("\n") + root);
    ASSERT_NE(at, std::string::npos) << root << out.text;
    EXPECT_LT(at, first_table) << root << "\n" << out.text;
  }
  // These fragments prove that values are replaced in place, with spacing and trailing comments
  // intact. The last one shows that this patch leaves the profile's own feature table alone.
  for (const char* kept :
       {"# Codex, set up by hand\n", "model = \"gpt-5.1-codex\"   # the default\n",
        "standalone_web_search = false  # searched\n", "name = \"Corvana\"  # renamed later\n",
        "custom = \"keep\"   # mine\n", "[projects.\"/Users/me/src/app\"]\ntrust_level = \"trusted\"\n",
        "[profiles.work.features]\nresponses_websockets = true\n"}) {
    EXPECT_NE(out.text.find(kept), std::string::npos) << kept << "\n" << out.text;
  }
}

TEST(CodexRelayPatch, EmptyFileAndShortProviderId) {
  auto out = patched_and_checked(relay("c"), "", "toml");
  // An empty file gets the dotted header only; TOML creates the parent table implicitly, so a
  // separate empty header would be noise.
  EXPECT_EQ(out.text.find("[model_providers]\n"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("[model_providers.c]\n"), std::string::npos) << out.text;
  const json::Value d = toml_data(out.text);
  EXPECT_EQ(d["model_provider"], "c");
  EXPECT_EQ(d["model_providers"]["c"]["wire_api"], "responses");
  EXPECT_EQ(d["features"]["responses_websockets_v2"], false);
}

TEST(CodexRelayPatch, FeaturesThatAreNotATable) {
  // A string cannot take the feature flags, and overwriting it would lose the user's value, so the
  // patch refuses.
  auto r = relay()("features = \"x\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
  EXPECT_EQ(r.error().message, "待修改的 TOML 配置段不是表。");
}

TEST(CodexCatalogPatch, RealisticConfigAfterTheRelayPatch) {
  auto site = relay()(kRealistic);
  ASSERT_TRUE(site.ok()) << site.error().display();
  auto out = patched_and_checked(catalog(), site->text, "toml");
  // In the active layer, members are rewritten only where they exist, so no web_search appears.
  // The features table is the exception: since it is present, the three transport flags are all
  // set, even those it lacked. cc-switch-main can go because neither the root nor the work profile
  // names it any more, while shared-proxy stays because profiles.other does.
  std::vector<Path> expected = {
      {"model_catalog_json"},
      {"profiles", "work", "model_provider"},
      {"profiles", "work", "model"},
      {"profiles", "work", "features", "enable_request_compression"},
      {"profiles", "work", "features", "responses_websockets"},
      {"profiles", "work", "features", "responses_websockets_v2"},
      {"model_providers", "cc-switch-main"},
      {"model_providers", "proxied"},
  };
  EXPECT_EQ(testing::paths(out.changes), expected);
  const json::Value d = toml_data(out.text);
  EXPECT_EQ(d["model_catalog_json"], kCatalog);
  EXPECT_EQ(d["profiles"]["work"]["model"], "gpt-5.1-codex");
  EXPECT_EQ(d["profiles"]["work"]["model_provider"], "corva");
  EXPECT_FALSE(d["profiles"]["work"].contains("web_search"));
  // standalone_web_search is not among the flags added to an existing features table; it is
  // changed only where the layer already sets it.
  EXPECT_FALSE(d["profiles"]["work"]["features"].contains("standalone_web_search"));
  EXPECT_TRUE(d["model_providers"].contains("cc-switchx"));
  EXPECT_TRUE(d["model_providers"].contains("shared-proxy"));

  // Both lists together, as the profile record keeps them.
  std::vector<FieldChange> all = site->changes;
  // The relay changes come first, in the order in which they were applied, and the single edit()
  // call below reverts both patches at once.
  all.insert(all.end(), out.changes.begin(), out.changes.end());
  EXPECT_TRUE(testing::independent_paths(all));
  auto undone = edit(out.text, "toml", all, true);
  ASSERT_TRUE(undone.ok()) << undone.error().display();
  // Compared as data, not as text: the values must all return, but the layout of restored tables
  // may differ.
  EXPECT_TRUE(json::equal(toml_data(*undone), toml_data(kRealistic)));
}

TEST(CodexCatalogPatch, ForeignProviders) {
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::string> removed;
  };
  // A provider is removed if its id is "cc-switch" or starts with "cc-switch-", or if its token is
  // exactly PROXY_MANAGED. The relay's own id is exempt, and so is one named by a profile that is
  // not active. Being named by the active profile gives no protection, because that layer is
  // pointed at the relay by the same patch.
  const std::vector<Case> cases = {
      {"no profile: only the catalog", "model = \"m\"\n", {}},
      {"cc-switch itself", "[model_providers.cc-switch]\nname = \"x\"\n", {"cc-switch"}},
      {"cc-switch- prefix", "[model_providers.cc-switch-2]\nname = \"x\"\n", {"cc-switch-2"}},
      {"cc-switch followed by a letter", "[model_providers.cc-switchy]\nname = \"x\"\n", {}},
      {"proxy-managed token", "[model_providers.p]\nexperimental_bearer_token = \"PROXY_MANAGED\"\n", {"p"}},
      {"token in other case", "[model_providers.p]\nexperimental_bearer_token = \"proxy_managed\"\n", {}},
      {"the relay's own id", "[model_providers.corva]\nexperimental_bearer_token = \"PROXY_MANAGED\"\n", {}},
      {"named by another profile",
       "[model_providers.cc-switch-a]\nname = \"x\"\n[profiles.p2]\nmodel_provider = \"cc-switch-a\"\n",
       {}},
      {"named only by the active profile",
       "profile = \"p1\"\n[model_providers.cc-switch-a]\nname = \"x\"\n"
       "[profiles.p1]\nmodel_provider = \"cc-switch-a\"\n",
       {"cc-switch-a"}},
      {"model_providers not a table", "model_providers = \"x\"\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = patched_and_checked(catalog(), c.toml, "toml");
    std::vector<std::string> removed;
    for (const auto& change : out.changes) {
      // A path of two parts stands for a whole provider table; such a change must have no new
      // value, which makes it a removal.
      if (change.path.size() == 2 && change.path[0] == "model_providers") {
        EXPECT_FALSE(change.after);
        removed.push_back(change.path[1]);
      }
    }
    EXPECT_EQ(removed, c.removed);
    // The catalog is set in each case, even when model_providers is a string and there are no
    // providers to look through.
    EXPECT_EQ(toml_data(out.text)["model_catalog_json"], kCatalog);
  }
}

TEST(CodexCatalogPatch, LayerWithoutMembersStaysWithout) {
  // The layer holds none of the members the patch aligns, and they already fall through to the
  // root, so the catalog path is the only change.
  auto out = patched_and_checked(catalog(), "model = \"m\"\nprofile = \"p\"\n[profiles.p]\nx = 1\n", "toml");
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].path, (Path{"model_catalog_json"}));

  // Here the layer overrides almost everything, so each override has to be rewritten or it would
  // beat the root. The model becomes "m" from the root, the workspace id is removed, and the
  // inline features table keeps its one flag, now false, and gains three.
  auto full =
      patched_and_checked(catalog("c"),
                          "model = \"m\"\nprofile = \"p\"\n[profiles.p]\nmodel_provider = \"x\"\nmodel = \"o\"\n"
                          "cli_auth_credentials_store = \"keyring\"\nforced_login_method = \"chatgpt\"\n"
                          "model_catalog_json = \"old\"\nweb_search = \"cached\"\nforced_chatgpt_workspace_id = \"w\"\n"
                          "features = { standalone_web_search = true }\n",
                          "toml");
  const json::Value layer = toml_data(full.text)["profiles"]["p"];
  const json::Value want = {{"model_provider", "c"},
                            {"model", "m"},
                            {"cli_auth_credentials_store", "file"},
                            {"forced_login_method", "api"},
                            {"model_catalog_json", kCatalog},
                            {"web_search", "live"},
                            {"features",
                             {{"standalone_web_search", false},
                              {"enable_request_compression", false},
                              {"responses_websockets", false},
                              {"responses_websockets_v2", false}}}};
  EXPECT_TRUE(json::equal(layer, want)) << json::write(layer);
}

TEST(CodexOriginalRoute, BuiltInProvider) {
  // Without a model_provider the built-in OpenAI provider is in use, and it has no table to copy.
  // The route therefore writes a full definition under the new id and takes base_url from
  // openai_base_url.
  auto out = codex_original_route("openai_base_url = \"https://gw.example/v1\"\n# note\n", "openai-r");
  ASSERT_TRUE(out.ok()) << out.error().display();
  const json::Value d = toml_data(*out);
  EXPECT_EQ(d["model_provider"], "openai-r");
  const json::Value want = {
      {"name", "OpenAI"},
      {"wire_api", "responses"},
      {"requires_openai_auth", true},
      {"supports_standalone_web_search", true},
      {"include_internal_metadata", true},
      {"env_http_headers", {{"OpenAI-Organization", "OPENAI_ORGANIZATION"}, {"OpenAI-Project", "OPENAI_PROJECT"}}},
      {"base_url", "https://gw.example/v1"},
      {"supports_websockets", false}};
  EXPECT_TRUE(json::equal(d["model_providers"]["openai-r"], want)) << *out;
  EXPECT_NE(out->find("# note\n"), std::string::npos);
}

TEST(CodexOriginalRoute, CustomProviderInTheActiveLayer) {
  // The provider is named only in the active profile, so it has to be looked up through that
  // layer. Both the root and the layer are then switched to the new id, because a layer left at
  // "mine" would override the root. The copy turns websockets off and the original table stays.
  const std::string text =
      "profile = \"p\"\n[model_providers.mine]\nwire_api = \"responses\"\nbase_url = \"https://m/v1\"\n"
      "supports_websockets = true\n[profiles.p]\nmodel_provider = \"mine\"\n";
  auto out = codex_original_route(text, "mine-r");
  ASSERT_TRUE(out.ok()) << out.error().display();
  const json::Value d = toml_data(*out);
  EXPECT_EQ(d["model_provider"], "mine-r");
  EXPECT_EQ(d["profiles"]["p"]["model_provider"], "mine-r");
  EXPECT_EQ(d["model_providers"]["mine-r"],
            (json::Value{{"wire_api", "responses"}, {"base_url", "https://m/v1"}, {"supports_websockets", false}}));
  EXPECT_TRUE(d["model_providers"].contains("mine"));
}

TEST(CodexOriginalRoute, ProvidersThatCannotBeRouted) {
  // Routing needs a provider table that states wire_api = "responses". The cases lack the table,
  // lack wire_api, use "chat", or have a string where the table should be; a missing wire_api is
  // not taken as a default.
  for (const char* text : {"model_provider = \"x\"\n", "model_provider = \"x\"\n[model_providers.x]\nname = \"n\"\n",
                           "model_provider = \"x\"\n[model_providers.x]\nwire_api = \"chat\"\n",
                           "model_provider = \"x\"\nmodel_providers = { x = \"s\" }\n"}) {
    auto r = codex_original_route(text, "r");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, "CONFIG_WRITE_UNSUPPORTED");
    EXPECT_EQ(r.error().message, "原配置的 provider 不支持 Responses，配置与历史未切换。");
  }
  // Text that is not TOML is reported as a parse error, apart from a provider that cannot be
  // routed.
  EXPECT_EQ(codex_original_route("x = [", "r").error().code, "CONFIG_PARSE_ERROR");
}

}  // namespace
}  // namespace ortavi_adapters::patches
