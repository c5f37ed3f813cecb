// Everything the application reaches outside through: the environment it
// discovers agents in, its directories, the keychain, the clock, dialogs,
// openers, launchers, the restart, network endpoints and their CA, and the
// time limits of child processes. The shell fills it from the real system;
// tests and the headless driver point it at fixtures and loopback servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ortavi_desktop/dialogs.hpp"
#include "ortavi_desktop/opener.hpp"
#include "ortavi_desktop/update_url.hpp"
#include "ortavi_desktop/updater.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_infrastructure/launch.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_infrastructure/updates.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/proxy.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_desktop {

// The process environment as agent lookups see it. Every field left unset is
// read from the running process when a snapshot is taken.
struct EnvironmentSource {
  std::optional<std::filesystem::path> home;
  std::optional<ortavi_infrastructure::DiscoveryContext::Variables> variables;
  std::optional<std::vector<std::filesystem::path>> path_dirs;
  std::optional<std::string> os;    // e.g. "macos" to take the macOS paths
  std::optional<std::string> arch;  // e.g. "aarch64"
  std::optional<ortavi_infrastructure::SystemLayout> layout;

  // A fresh snapshot (each command that needs one takes its own).
  ortavi_infrastructure::DiscoveryContext snapshot() const;
};

// The official pages of `official_link_open`: destination -> https address,
// as the build settings give them.
std::map<std::string, std::string> default_official_pages();

struct AppEnv {
  EnvironmentSource environment;

  // The per-user application-data directory (created at start-up) and a
  // directory for temporary files.
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;

  // Null: the system's keychain (Secret Service on Linux).
  std::shared_ptr<ortavi_platform::keychain::Keychain> keychain;
  // Null: the system clock.
  std::shared_ptr<const ortavi_platform::time::Clock> clock;
  // Null: the system's steady clock (elapsed time, such as a probe's age).
  std::shared_ptr<const ortavi_platform::time::MonotonicClock> monotonic;

  std::shared_ptr<DialogProvider> dialogs = std::make_shared<NoDialogs>();
  // Null: "xdg-open" from the snapshot's PATH with `opener_limit`.
  std::shared_ptr<Opener> opener;
  std::chrono::milliseconds opener_limit{15000};
  ortavi_infrastructure::launch::Launchers launchers{};
  // Called after a successful update install; does not return in the app.
  std::function<void()> restart = [] {};
  std::shared_ptr<Updater> updater = std::make_shared<UnconfiguredUpdater>();
  // The update server's address and port (plain http is allowed only to it).
  std::string update_host = built_in_update_host();
  std::uint16_t update_port = self_updater::kPlainHttpPort;

  // Network endpoints. Empty `relay_origin`: the build's relay origin.
  std::string relay_origin;
  ortavi_infrastructure::updates::Sources version_sources{};
  std::string workbuddy_service = "https://www.codebuddy.cn";
  std::string workbuddy_download_host = "download.codebuddy.cn";
  std::map<std::string, std::string> official_pages = default_official_pages();
  // PEM certificates trusted beside the built-in authorities (tests).
  std::string extra_ca_pem;
  // Where proxy variables are read; empty: the process environment.
  ortavi_platform::proxy::Environment proxy_environment{};

  // Child process limits.
  std::chrono::milliseconds probe_limit{15000};
  std::chrono::milliseconds codex_run_limit{15000};

  // The windows of the application; a call from any other webview is
  // refused by the shell. Only "main" passes the gate.
  std::set<std::string> windows = {"main"};
  std::size_t worker_threads = 8;

  const ortavi_platform::time::Clock& now() const;
  std::string origin() const;
  // The relay site's client settings: origin, extra CA, proxies, clock.
  ortavi_infrastructure::site::GatewayOptions relay_gateway() const;
};

}  // namespace ortavi_desktop
