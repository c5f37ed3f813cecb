/*
 * Finds, downloads, verifies and installs a newer release, then starts it. check fetches the
 * manifest, compares versions and vets the offered URL and signature; download_and_install vets
 * them again, streams the archive to disk while hashing it, and hands it to the install layout
 * once the signature holds. Settings carry the limits and addresses through these steps, and each
 * failing step records a Failure for the log while the user gets one common error. SystemUpdater
 * wraps the steps for the command layer, and restart replaces the running process after an
 * install.
 */
#include "ortavi_desktop/self_updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ortavi_desktop/installed_start.hpp"
#include "ortavi_desktop/minisign.hpp"
#include "ortavi_desktop/update_url.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/http.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/semver.hpp"
#include "update_install.hpp"

#ifndef ORTAVI_UPDATE_HOST
#define ORTAVI_UPDATE_HOST "127.0.0.1"
#endif
#ifndef ORTAVI_UPDATE_PUBKEY
#define ORTAVI_UPDATE_PUBKEY ""
#endif
#ifndef ORTAVI_UPDATE_TARGET
#define ORTAVI_UPDATE_TARGET "linux-x86_64"
#endif
#ifndef ORTAVI_APP_VERSION
#define ORTAVI_APP_VERSION "0.1.3"
#endif

namespace ortavi_desktop::self_updater {
namespace {

namespace http = ortavi_platform::http;
namespace json = ortavi_platform::json;
namespace url = ortavi_platform::url;
namespace files = ortavi_platform::files;

// Records the failing step and returns the common error, so a caller can leave with one statement.
// A null `why` is allowed.
AppError fail(Failure* why, Failure f) {
  if (why != nullptr) *why = f;
  return update_failed();
}

// The checked parts of an update: its archive URL and signature.
struct Vetted {
  url::Url archive;
  minisign::PublicKey key;
  minisign::Signature signature;
};

std::optional<minisign::PublicKey> configured_key(const Settings& s) {
  // The setting is the base64 of the key file; a bare key line reads too.
  if (auto file = minisign::base64_decode(s.pubkey)) {
    // A bare key line is itself base64, but decodes to raw key bytes, not key text. It fails here
    // and is read directly below.
    if (auto k = minisign::PublicKey::read(*file)) return k;
  }
  return minisign::PublicKey::read(s.pubkey);
}

// Both check and download_and_install call this, so an Update that passed through the caller is
// judged again before it is used.
Result<Vetted> vet(const Settings& s, const Update& u, Failure* why) {
  auto parsed = url::Url::parse(u.url);
  if (!parsed.ok() || !allowed_update_url(*parsed, s.update_host, s.update_port))
    return fail(why, Failure::url_refused);
  auto key = configured_key(s);
  if (!key) return fail(why, Failure::signature_invalid);
  // The manifest carries the ".minisig" text base64-encoded; the text itself reads too.
  std::optional<minisign::Signature> sig;
  if (auto text = minisign::base64_decode(u.signature)) sig = minisign::Signature::read(*text);
  if (!sig) sig = minisign::Signature::read(u.signature);
  // The comment's own signature must hold before the version is read from it. The archive's digest
  // can't be checked yet; Verifier does that after the download.
  if (!sig || !minisign::trusted_comment_valid(*key, *sig)) return fail(why, Failure::signature_invalid);
  // Keeps a validly signed older archive from being offered under a newer version number. A
  // comment without a version field compares unequal too, and is refused.
  if (sig->comment_field("version") != u.version) return fail(why, Failure::version_mismatch);
  return Vetted{std::move(*parsed), *key, std::move(*sig)};
}

enum class Fetch { manifest, archive };

// The manifest has a total limit; the archive, which may be large, a rate
// floor instead (and a generous total one).
http::Request request_for(const Settings& s, const url::Url& u, Fetch what) {
  http::Request r;
  r.url = u.href();
  r.connect_timeout = s.connect_timeout;
  r.stall_timeout = s.stall_timeout;
  if (what == Fetch::manifest) {
    r.total_timeout = s.manifest_timeout;
  } else {
    r.total_timeout = s.total_timeout;
    // With the defaults, a download averaging under 10240 bytes per second over 30 seconds is
    // given up, even if bytes keep arriving and the stall limit never applies.
    r.low_speed = http::Request::LowSpeed{s.archive_min_rate, s.archive_min_rate_window};
  }
  if (u.scheme() == "http") r.plain_http_origin = "http://" + u.hostname() + ":" + std::to_string(s.update_port);
  return r;
}

// `f` is the step to report, since the manifest fetch and the archive download both build their
// client here.
Result<http::Client> client_for(const Settings& s, Failure* why, Failure f) {
  http::ClientOptions o;
  o.total_timeout = s.total_timeout;
  o.connect_timeout = s.connect_timeout;
  o.extra_ca_pem = s.extra_ca_pem;
  auto c = http::Client::create(o);
  if (!c) return fail(why, f);
  return std::move(*c);
}

// Build metadata does not make a release newer.
bool newer(const ortavi_platform::semver::Version& a, const ortavi_platform::semver::Version& b) {
  return ortavi_platform::semver::compare_precedence(a, b) > 0;
}

// The pointer leads into `v` and is valid only while `v` lives. Null means the member is missing;
// a JSON null is returned as a value.
const json::Value* member(const json::Value& v, const char* name) {
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& v, const char* name) {
  const json::Value* m = member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::string_view failure_name(Failure f) {
  // There is no default case, so a compiler can warn when a new Failure has no name here.
  switch (f) {
    case Failure::none:
      return "none";
    case Failure::not_configured:
      return "not_configured";
    case Failure::endpoint_refused:
      return "endpoint_refused";
    case Failure::manifest_fetch:
      return "manifest_fetch";
    case Failure::manifest_invalid:
      return "manifest_invalid";
    case Failure::url_refused:
      return "url_refused";
    case Failure::signature_invalid:
      return "signature_invalid";
    case Failure::version_mismatch:
      return "version_mismatch";
    case Failure::download:
      return "download";
    case Failure::stalled:
      return "stalled";
    case Failure::too_large:
      return "too_large";
    case Failure::archive_invalid:
      return "archive_invalid";
    case Failure::install:
      return "install";
    case Failure::relaunch:
      return "relaunch";
  }
  return "unknown";
}

AppError update_failed() {
  return AppError::make("UPDATE_FAILED", "更新检查或安装失败，请检查网络与发布配置后重试。", true);
}

std::filesystem::path app_data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored, so the directory does not depend on where the program was
  // started. With HOME unset too, the base is /.local/share.
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return base / "dev.ortavi.desktop";
}

std::filesystem::path default_install_root() { return app_data_dir() / "install"; }

}  // namespace ortavi_desktop::self_updater

// Defined here because the build's host macro gets its fallback in this file.
std::string ortavi_desktop::built_in_update_host() { return ORTAVI_UPDATE_HOST; }

namespace ortavi_desktop::self_updater {

Settings built_in() {
  Settings s;
  s.update_host = built_in_update_host();
  // Uses the host and port set just before, so the endpoint fits the URL rule that check applies
  // with the same two settings.
  s.endpoints = {plain_http_manifest(s.update_host, s.update_port)};
  s.pubkey = ORTAVI_UPDATE_PUBKEY;
  s.running_version = ORTAVI_APP_VERSION;
  s.target = ORTAVI_UPDATE_TARGET;
  s.install_root = default_install_root();
  return s;
}

bool configured(const Settings& s) {
  auto blank = s.pubkey.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  return !s.endpoints.empty() && !blank;
}

Result<std::optional<Update>> check(const Settings& s, Failure* why) {
  // Cleared first, so a variable reused by the caller doesn't keep an earlier failure.
  if (why != nullptr) *why = Failure::none;
  if (!configured(s)) return fail(why, Failure::not_configured);
  auto endpoint = url::Url::parse(s.endpoints.front());
  if (!endpoint.ok() || !allowed_update_url(*endpoint, s.update_host, s.update_port)) {
    return fail(why, Failure::endpoint_refused);
  }
  auto running = ortavi_platform::semver::parse(s.running_version);
  // Without a readable running version nothing can be called newer, so the check ends before any
  // request is sent.
  if (!running) return fail(why, Failure::not_configured);

  ORTAVI_ASSIGN(auto client, client_for(s, why, Failure::manifest_fetch));
  http::Request req = request_for(s, *endpoint, Fetch::manifest);
  req.headers.emplace_back("Accept", "application/json");
  auto resp = client.send(req);
  if (!resp) return fail(why, Failure::manifest_fetch);
  // 204 is the server's way to say there is no release to offer; it is a success with no update.
  if (resp->status() == 204) return std::optional<Update>();
  if (resp->status() != 200) return fail(why, Failure::manifest_fetch);
  auto body = resp->read_body(s.max_manifest_bytes);
  if (!body) return fail(why, Failure::manifest_fetch);
  auto doc = json::parse_strict(body->bytes);
  if (!doc.ok() || !doc->is_object()) return fail(why, Failure::manifest_invalid);

  auto version_text = text_member(*doc, "version");
  auto version = version_text ? ortavi_platform::semver::parse(*version_text) : std::nullopt;
  if (!version) return fail(why, Failure::manifest_invalid);
  Update u;
  u.version = *version_text;
  // Missing or null notes are fine and stay nullopt. Any other type that isn't a string makes the
  // whole manifest invalid.
  if (const json::Value* notes = member(*doc, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return fail(why, Failure::manifest_invalid);
    u.notes = notes->get<std::string>();
  }
  if (const json::Value* date = member(*doc, "pub_date"); date != nullptr && !date->is_null() && !date->is_string()) {
    return fail(why, Failure::manifest_invalid);
  }
  // The URL and signature come from the entry for `target` when "platforms" exists, else from the
  // top level. Version and notes are read from the top level in both cases.
  const json::Value* source = &*doc;
  if (const json::Value* platforms = member(*doc, "platforms")) {
    if (!platforms->is_object()) return fail(why, Failure::manifest_invalid);
    source = member(*platforms, s.target.c_str());
    if (source == nullptr || !source->is_object()) return fail(why, Failure::manifest_invalid);
  }
  auto archive = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!archive || !signature) return fail(why, Failure::manifest_invalid);
  u.url = *archive;
  u.signature = *signature;

  // Not newer: nothing to offer, whatever else the manifest says.
  if (!newer(*version, *running)) return std::optional<Update>();
  ORTAVI_TRY(vet(s, u, why));
  return std::optional<Update>(std::move(u));
}

Result<std::filesystem::path> download_and_install(const Settings& s, const Update& update, const PieceSink& on_piece,
                                                   const std::function<void()>& on_done, Failure* why,
                                                   const InstallGate& before_install) {
  if (why != nullptr) *why = Failure::none;
  ORTAVI_ASSIGN(Vetted vetted, vet(s, update, why));
  auto running = ortavi_platform::semver::parse(s.running_version);
  auto version = ortavi_platform::semver::parse(update.version);
  // The version is compared again, so an Update that is equal to or older than the running build
  // can't be installed through this call.
  if (!running || !version || !newer(*version, *running)) return fail(why, Failure::version_mismatch);

  // The layout and download file are opened before the request, so a disk problem shows up before
  // anything is fetched.
  auto layout = install::Layout::open(s.install_root);
  if (!layout) return fail(why, Failure::install);
  auto download = layout->create_download(update.version);
  if (!download) return fail(why, Failure::install);

  ORTAVI_ASSIGN(auto client, client_for(s, why, Failure::download));
  auto resp = client.send(request_for(s, vetted.archive, Fetch::archive));
  if (!resp) return fail(why, http::is_timeout(resp.error()) ? Failure::stalled : Failure::download);
  if (resp->status() != 200) return fail(why, Failure::download);
  // Ends early on the announced size alone. The limit given to stream_body covers a body whose
  // size was not announced.
  if (resp->announced_over(s.max_archive_bytes)) return fail(why, Failure::too_large);
  const std::optional<std::uint64_t> total = resp->content_length();

  minisign::Verifier verifier(vetted.key, vetted.signature);
  bool write_failed = false;
  // The same bytes go to the file and into the hash, so the archive need not be read back for
  // verification. Returning false stops the stream.
  auto got = resp->stream_body(s.max_archive_bytes, [&](std::string_view piece) {
    if (files::system().write_all(download->fd(), piece) != 0) {
      write_failed = true;
      return false;
    }
    verifier.update(piece);
    // Called after the write, so progress counts only bytes already written to the file.
    if (on_piece) on_piece(piece.size(), total);
    return true;
  });
  // Tested before `got`, so a full disk is reported as an install failure and not as a network
  // one.
  if (write_failed) return fail(why, Failure::install);
  if (!got) {
    if (got.error().kind == http::ErrorKind::too_large) return fail(why, Failure::too_large);
    return fail(why, http::is_timeout(got.error()) ? Failure::stalled : Failure::download);
  }
  // A body shorter than announced is an incomplete download: with 1000 bytes announced and 900
  // received, the step is download, not signature_invalid.
  if (total && *got != *total) return fail(why, Failure::download);
  if (on_done) on_done();
  // The pieces were on disk unverified until now. The install below must stay behind this test.
  if (!verifier.finish()) return fail(why, Failure::signature_invalid);
  // The gate's own error is returned as it is, and `why` stays Failure::none.
  if (before_install) ORTAVI_TRY(before_install());

  install::Failure f = install::Failure::none;
  auto launcher = layout->install(update.version, *download, &f);
  if (!launcher) {
    // Only an archive fault is told apart; every other install failure is reported as install.
    return fail(why, f == install::Failure::archive ? Failure::archive_invalid : Failure::install);
  }
  return *launcher;
}

std::optional<ProgressMeter::Message> ProgressMeter::piece(std::uint64_t length, std::optional<std::uint64_t> total) {
  downloaded_ += length;
  // Sends a message when at least kStep bytes have come since the last one, or when the total is
  // reached. With pieces of 100000 bytes, the third (300000) and the sixth (600000) send one.
  // Without a total, a last remainder under kStep sends none.
  if (downloaded_ - last_sent_ >= kStep || (total && downloaded_ == *total)) {
    last_sent_ = downloaded_;
    return Message{"downloading", downloaded_, total};
  }
  return std::nullopt;
}

Result<UpdaterConfig> SystemUpdater::config() { return UpdaterConfig{settings_.endpoints, settings_.pubkey}; }

// Works on a copy, so the endpoint and key of one check never change the stored settings. The
// caller can shorten the manifest limit but not lengthen it.
Settings SystemUpdater::with(const UpdaterSettings& u) const {
  Settings s = settings_;
  s.endpoints = {u.endpoint};
  s.pubkey = u.pubkey;
  // The caller's time limit bounds the manifest fetch.
  s.manifest_timeout = std::min(s.manifest_timeout, u.timeout);
  return s;
}

Result<std::optional<UpdateHandle>> SystemUpdater::check(const UpdaterSettings& settings) {
  Failure why = Failure::none;
  auto found = self_updater::check(with(settings), &why);
  if (!found.ok()) {
    // The step goes to standard error only, as the returned error is the same for every step.
    std::fprintf(stderr, "Corvana: update check failed (%s)\n", std::string(failure_name(why)).c_str());
    return std::move(found).error();
  }
  if (!*found) return std::optional<UpdateHandle>();
  Update& u = **found;
  // The handle keeps the settings of this check, so the later download verifies with the same key
  // that vetted the release.
  return std::optional<UpdateHandle>(
      UpdateHandle{std::move(u.version), std::move(u.notes), std::move(u.url), std::move(u.signature), settings});
}

ortavi_platform::Status SystemUpdater::download_and_install(
    const UpdateHandle& update, const ChunkSink& on_chunk, const std::function<void()>& on_done,
    const std::function<ortavi_platform::Status()>& before_install) {
  Failure why = Failure::none;
  auto installed = self_updater::download_and_install(
      with(update.settings), Update{update.version, update.notes, update.download_url, update.signature}, on_chunk,
      on_done, &why, before_install);
  if (!installed.ok()) {
    std::fprintf(stderr, "Corvana: update install failed (%s)\n", std::string(failure_name(why)).c_str());
    return std::move(installed).error();
  }
  return ortavi_platform::ok_status();
}

// Built from the fixed install root, so it needs no result from an earlier install.
std::filesystem::path SystemUpdater::launcher() const { return install::Layout::launcher_path(settings_.install_root); }

void restart(const std::filesystem::path& launcher) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new program gets its own session, so it isn't tied to this process's terminal or process
  // group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string path = launcher.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // Adds the marker that makes run_installed return at once in the started program. The strings
  // must outlive the spawn, since envp points into them.
  std::vector<std::string> env = handed_over_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so rc is what has to be tested.
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The new version is installed; staying up would leave updates blocked.
    std::fprintf(stderr, "Corvana: the updated application could not be started; start it again.\n");
    std::fflush(stderr);
    _exit(1);
  }
  // Leaves without running destructors or atexit handlers and without flushing stdio, so anything
  // that must be saved has to be written before restart is called.
  _exit(0);
}

}  // namespace ortavi_desktop::self_updater
