// The application's self-updater for Linux: manifest check, streamed
// download, signature check and installation into a per-user layout.
//
//   auto s = self_updater::built_in();                // build settings
//   auto found = self_updater::check(s);              // nullopt: up to date
//   auto launcher = self_updater::download_and_install(s, **found, on_piece, on_done);
//   self_updater::restart(*launcher);                 // does not return
//
// Everything from the server is untrusted: the manifest's version must be
// newer than the running one and equal to the version the signature's
// trusted comment names; URLs pass `allowed_update_url`; no redirect is
// followed; the archive is capped in size, read without content decoding,
// written to a 0600 file and unpacked only after its signature holds.
//
// Install layout under `install_root`:
//   versions/<version>/...   one unpacked archive per version ("corvana" inside)
//   current -> versions/<v>  swapped by rename
//   bin/corvana              the stable launcher, runs current/corvana
// Every failure is "UPDATE_FAILED" with one message; `Failure` tells tests
// (and the log) which step failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_desktop/update_url.hpp"
#include "ortavi_desktop/updater.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_desktop::self_updater {

using ortavi_platform::AppError;
using ortavi_platform::Result;

struct Settings {
  std::vector<std::string> endpoints;          // only the first is used
  std::string pubkey;                          // base64 of a minisign public-key file
  std::string update_host;                     // the IPv4 address plain http may reach
  std::uint16_t update_port = kPlainHttpPort;  // and its port there
  std::string running_version;                 // semantic version of this build
  std::string target;                          // manifest platform key, "linux-x86_64"
  std::filesystem::path install_root;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds stall_timeout{30};  // no byte for this long ends a request
  // The whole manifest fetch, body included.
  std::chrono::milliseconds manifest_timeout{30000};
  // The archive download fails once it averaged less than this rate over
  // this long (a trickling server cannot hold the install).
  std::uint32_t archive_min_rate = 10 * 1024;  // bytes per second
  std::chrono::seconds archive_min_rate_window{30};
  std::chrono::milliseconds total_timeout{std::chrono::hours(2)};  // the archive download
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_archive_bytes = 512ull * 1024 * 1024;
  std::string extra_ca_pem;  // tests
};

// The build's settings: endpoint and key from the build, install root under
// the user's data directory.
Settings built_in();

// The per-user application-data directory: $XDG_DATA_HOME (else
// ~/.local/share)/dev.ortavi.desktop.
std::filesystem::path app_data_dir();
// Default install root: app_data_dir()/install.
std::filesystem::path default_install_root();

enum class Failure {
  none,
  not_configured,
  endpoint_refused,
  manifest_fetch,
  manifest_invalid,
  url_refused,
  signature_invalid,
  version_mismatch,
  download,
  stalled,
  too_large,
  archive_invalid,
  install,
  relaunch,
};
std::string_view failure_name(Failure f);

// "UPDATE_FAILED" "更新检查或安装失败，请检查网络与发布配置后重试。" (retryable).
AppError update_failed();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the archive
  std::string signature;  // the text of its ".minisig" file
};

// True when endpoint and key are set (the key not blank).
bool configured(const Settings& s);

// Fetches and checks the manifest of the first endpoint. nullopt: no newer
// release. `why` (when given) receives the failing step.
Result<std::optional<Update>> check(const Settings& s, Failure* why = nullptr);

// Called with each piece's length and the announced size (or none).
using PieceSink = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

// Runs just before the install writes; its error ends the install unchanged.
using InstallGate = std::function<ortavi_platform::Status()>;

// Downloads, verifies and installs `update`; answers the launcher to start.
// `on_done` runs once after the last piece, before verification;
// `before_install` (when given) after verification, before anything of the
// layout but the download file is written.
Result<std::filesystem::path> download_and_install(const Settings& s, const Update& update, const PieceSink& on_piece,
                                                   const std::function<void()>& on_done, Failure* why = nullptr,
                                                   const InstallGate& before_install = nullptr);

// The progress messages of an install, from the pieces of its download.
class ProgressMeter {
 public:
  static constexpr std::uint64_t kStep = 262144;
  struct Message {
    std::string stage;  // "downloading" or "installing"
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Message&) const = default;
  };
  static Message start() { return {"downloading", 0, std::nullopt}; }
  static Message installing() { return {"installing", 0, std::nullopt}; }
  // The message this piece makes due, if any.
  std::optional<Message> piece(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_sent_ = 0;
};

// The command layer's updater: these steps over fixed settings. The check's
// endpoint and key come from the caller (the command layer reads them from
// config() first); the install root, version and limits stay the settings'.
class SystemUpdater final : public ortavi_desktop::Updater {
 public:
  explicit SystemUpdater(Settings settings) : settings_(std::move(settings)) {}
  Result<UpdaterConfig> config() override;
  Result<std::optional<UpdateHandle>> check(const UpdaterSettings& settings) override;
  ortavi_platform::Status download_and_install(const UpdateHandle& update, const ChunkSink& on_chunk,
                                               const std::function<void()>& on_done,
                                               const std::function<ortavi_platform::Status()>& before_install) override;
  // The stable launcher a restart starts.
  std::filesystem::path launcher() const;

 private:
  Settings with(const UpdaterSettings& u) const;
  Settings settings_;
};

// Starts `launcher` detached (handed over, see installed_start.hpp) and
// ends this process: status 0 when it started, 1 (with one line on standard
// error) when it did not. Never returns.
[[noreturn]] void restart(const std::filesystem::path& launcher);

}  // namespace ortavi_desktop::self_updater
