// The bootstrap, site-account, keychain, scan, configuration-source and settings
// commands.
#include <filesystem>

#include "ortavi_platform/keychain.hpp"
#include "task.hpp"

namespace ortavi_desktop {
namespace {

using ortavi_domain::AgentSnapshot;
using ortavi_infrastructure::site::SiteService;
namespace metadata = ortavi_infrastructure::metadata;

// The file-type filter of the configuration-file dialog.
std::vector<std::string> source_extensions(AgentId agent) {
  // Agents without a case of their own get the JSON filter. The list only narrows what the dialog
  // offers; the chosen path is still judged by choose_source.
  switch (agent) {
    case AgentId::codex:
      return {"toml", "json"};
    case AgentId::opencode:
      return {"json", "jsonc"};
    case AgentId::deepseek_harness:
      return {"yml", "yaml"};
    default:
      return {"json"};
  }
}

}  // namespace

// Reads the agents and settings first and the site status afterwards, in two separate visits
// rather than one nested in the other. The agents are the cached list, so no scan runs here and
// placeholders are returned until agents_scan has run. If either visit fails, the whole reply is
// an error.
void app_bootstrap(App::Task& t) {
  respond<Empty>(t, [&](Empty&) -> Result<Bootstrap> {
    using Cached = std::pair<std::vector<AgentSnapshot>, metadata::Settings>;
    auto first = blocking(t.app, [](Backend& b) -> Result<Cached> {
      // A copy, because the reply is built after the backend has been left and a scan may replace
      // the list meanwhile.
      auto agents = b.agents;
      ORTAVI_ASSIGN(auto settings, b.metadata.get_settings());
      return Cached{std::move(agents), std::move(settings)};
    });
    if (!first.ok()) return std::move(first).error();
    ORTAVI_ASSIGN(auto site, site_blocking(t.app, [](SiteService& s) { return s.status(); }));
    Bootstrap out;
    out.agents = std::move(first->first);
    out.settings = std::move(first->second);
    out.site = std::move(site);
    return out;
  });
}

void site_get_status(App::Task& t) {
  respond<Empty>(t, [&](Empty&) { return site_blocking(t.app, [](SiteService& s) { return s.status(); }); });
}

// The key is moved out of the request into the service, so p.key must not be read after this call.
void site_save_key(App::Task& t) {
  respond<SaveSiteKey>(t, [&](SaveSiteKey& p) {
    return site_blocking(t.app, [&p](SiteService& s) {
      // The service takes the key and wipes it.
      return s.save_key(std::move(p.key), p.expected_generation, p.save_unverified);
    });
  });
}

void site_refresh_balance(App::Task& t) {
  respond<CredentialGeneration>(t, [&](CredentialGeneration& p) {
    return site_blocking(t.app, [&p](SiteService& s) { return s.refresh(p.expected_generation); });
  });
}

void site_remove_key(App::Task& t) {
  respond<CredentialGeneration>(t, [&](CredentialGeneration& p) {
    return site_blocking(t.app, [&p](SiteService& s) { return s.remove_key(p.expected_generation); });
  });
}

// Ends the keychain calls now waiting (on a keyring's unlock prompt): the
// command that made one fails as the keychain refusing, having changed
// nothing. It takes no lock: the waiting command holds its service's lock.
// True when a call was waiting.
void keychain_cancel(App::Task& t) {
  respond<Empty>(t, [&](Empty&) -> Result<bool> {
    // The Secret Service keychains of the process share their calls in
    // progress: this one cancel reaches the site's and the profiles' alike.
    auto& kc = t.app.env().keychain ? *t.app.env().keychain : ortavi_platform::keychain::system_keychain();
    // The number of calls ended becomes a yes or no: 0 gives false, 1 or more gives true.
    return kc.cancel_waiting() > 0;
  });
}

// Stores the result before returning it, so app_bootstrap and diagnostics_export later see the
// same list.
void agents_scan(App::Task& t) {
  respond<Empty>(t, [&](Empty&) {
    return blocking(t.app, [](Backend& b) -> Result<std::vector<AgentSnapshot>> {
      b.agents = b.config.scan();
      return b.agents;
    });
  });
}

// Takes the same request as config_read_document and differs only in asking the configuration
// service for the preview.
void config_read_preview(App::Task& t) {
  respond<ReadPreview>(t, [&](ReadPreview& p) {
    return blocking(t.app, [&p](Backend& b) { return b.config.preview(p.source_id, p.expected_content_hash); });
  });
}

void config_read_document(App::Task& t) {
  respond<ReadPreview>(t, [&](ReadPreview& p) {
    return blocking(t.app, [&p](Backend& b) { return b.config.document(p.source_id, p.expected_content_hash); });
  });
}

// Works in two steps: the dialog runs on the pool, outside the backend, and only a chosen path
// enters the backend. Other backend commands can therefore run while the user is still choosing.
void config_choose_source(App::Task& t) {
  respond<ChooseSource>(t, [&](ChooseSource& p) -> Result<std::optional<AgentSnapshot>> {
    DialogRequest dialog;
    dialog.kind = DialogRequest::Kind::open;
    dialog.title = "选择配置文件（只读）";
    dialog.filter_name = "Agent 配置";
    dialog.extensions = source_extensions(p.agent_id);
    auto dialogs = t.app.env().dialogs;
    using Picked = std::optional<std::filesystem::path>;
    ORTAVI_ASSIGN(Picked picked,
                  t.app.pool().submit([dialogs, dialog]() -> Result<Picked> { return dialogs->show(dialog); }).wait());
    // A cancelled dialog is a successful empty answer, not an error, and leaves the cached agents
    // as they were.
    if (!picked) return std::optional<AgentSnapshot>();
    return blocking(t.app, [&](Backend& b) -> Result<std::optional<AgentSnapshot>> {
      ORTAVI_ASSIGN(auto snapshot, b.config.choose_source(p.agent_id, *picked));
      // Reached only when choose_source succeeded, so a refused file does not disturb the cached
      // entry.
      b.agents[ortavi_domain::ordinal(p.agent_id)] = snapshot;
      return std::optional<AgentSnapshot>(std::move(snapshot));
    });
  });
}

// The caller names a source by id and the path comes from the configuration service, so a request
// cannot name a directory itself.
void config_reveal_source(App::Task& t) {
  respond<SourceRequest>(t, [&](SourceRequest& p) {
    return blocking(t.app, [&](Backend& b) -> Result<Nothing> {
      ORTAVI_ASSIGN(auto path, b.config.source_path(p.source_id));
      auto dir = path.parent_path();
      // A bare file name has an empty parent and "/" is its own parent; neither gives a directory
      // to show. For "/home/u/.tool/config.toml" the directory opened is "/home/u/.tool".
      if (dir.empty() || dir == path) return core_unavailable();
      if (!t.app.opener().open_directory(dir).ok()) {
        return AppError::make("OPEN_DIRECTORY_FAILED", "无法打开配置目录。", true);
      }
      return Nothing{};
    });
  });
}

// The expected revision and the patch go to the repository in one call, so no read and later write
// are split across two backend visits here.
void settings_update(App::Task& t) {
  respond<UpdateSettings>(t, [&](UpdateSettings& p) {
    return blocking(t.app, [&p](Backend& b) { return b.metadata.update_settings(p.expected_revision, p.patch); });
  });
}

}  // namespace ortavi_desktop
