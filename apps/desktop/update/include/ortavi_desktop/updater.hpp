// What the application asks of its self-updater. The command layer keeps the
// rules around it (one update at a time, the pending update, the URL rule,
// the installing flag, progress messages); an implementation only fetches
// the manifest, downloads, verifies the signature and installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_platform/result.hpp"

namespace ortavi_desktop {

using ortavi_platform::Result;
using ortavi_platform::Status;

// The "updater" section of the application's configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key, exactly as configured
};

// What a check hands to the updater: one endpoint, the key, the time limit.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::chrono::milliseconds timeout{30000};
};

// A release newer than the running application.
struct UpdateHandle {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  UpdaterSettings settings;  // the updater that found it
};

class Updater {
 public:
  virtual ~Updater() = default;

  // The configuration section; an error when it is missing or unreadable.
  virtual Result<UpdaterConfig> config() = 0;

  // Asks the endpoint for a newer release: none when there is none. Any
  // error is shown to the user only as "UPDATE_FAILED".
  virtual Result<std::optional<UpdateHandle>> check(const UpdaterSettings& settings) = 0;

  using ChunkSink = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

  // Downloads the archive (`on_chunk(length, announced total)` per piece,
  // `on_done()` after the last) and verifies its signature; then calls
  // `before_install()` and installs. An error of `before_install` ends the
  // call unchanged before anything is installed.
  virtual Status download_and_install(const UpdateHandle& update, const ChunkSink& on_chunk,
                                      const std::function<void()>& on_done,
                                      const std::function<Status()>& before_install) = 0;
};

// The update server's address of this build (its ORTAVI_UPDATE_HOST).
std::string built_in_update_host();

// The updater of a build without update settings: no endpoint and no public
// key, so every check answers "not_configured".
class UnconfiguredUpdater final : public Updater {
 public:
  Result<UpdaterConfig> config() override { return UpdaterConfig{}; }
  Result<std::optional<UpdateHandle>> check(const UpdaterSettings&) override;
  Status download_and_install(const UpdateHandle&, const ChunkSink&, const std::function<void()>&,
                              const std::function<Status()>&) override;
};

}  // namespace ortavi_desktop
