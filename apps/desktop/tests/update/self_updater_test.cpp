/*
 * Drives the update check, the download and the install against a local HTTP server, with archives
 * signed by freshly made keys, and then looks at what is left on disk. A test usually publishes a
 * manifest and an archive, lets the check turn them into an update, and passes that to the
 * install, sometimes changing the settings or the served content in between. The exact cause of a
 * failure comes back through a separate pointer, because the install reports its own failures
 * under one common error. The tests at the end try the progress steps, the URL rule, the settings
 * and the signature reader without a server.
 */
#include "ortavi_desktop/self_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ortavi_desktop/minisign.hpp"
#include "ortavi_desktop/update_url.hpp"
#include "update_fixture.hpp"

namespace {

namespace su = ortavi_desktop::self_updater;
namespace fs = std::filesystem;
using namespace update_testing;
using ortavi_platform_testing::TempDir;
using Message = su::ProgressMeter::Message;

std::string read_file(const fs::path& p) { return TempDir::read(p); }

class SelfUpdater : public ::testing::Test {
 protected:
  // Has to come before the keys, which are written into this directory.
  TempDir tmp;
  Keys keys = Keys::make(tmp / "keys");
  UpdateServer server;

  // Builds a new value on each call, so a test can change one field without touching what a later
  // call gets. The plain HTTP host and port are those of the test server, since its URLs would
  // otherwise be refused.
  su::Settings settings() {
    su::Settings s;
    s.endpoints = {server.url("/ortavi/latest.json")};
    s.pubkey = keys.setting();
    s.update_host = "127.0.0.1";
    s.update_port = server.port();
    s.running_version = "0.1.3";
    s.target = "linux-x86_64";
    s.install_root = tmp / "install";
    s.connect_timeout = std::chrono::seconds(5);
    // Shorter than the 3 s pause of the stalled transfer below, so that case ends by this limit.
    s.stall_timeout = std::chrono::seconds(1);
    return s;
  }

  // Serves `archive` at /ortavi/corvana.tar.gz and a manifest naming it.
  void publish(const std::string& version, const std::string& archive, bool platforms = true,
               std::string signature = {}) {
    // Without a given signature the archive gets a valid one whose trusted comment names the same
    // version. The check compares that version with the manifest's, so a fault in either has to be
    // passed in on purpose.
    if (signature.empty()) signature = keys.sign(archive, "version:" + version + " file:corvana.tar.gz");
    nlohmann::json entry = {{"url", server.url("/ortavi/corvana.tar.gz")}, {"signature", base64(signature)}};
    nlohmann::json m = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"}};
    if (platforms) {
      // The entry for the other platform holds unusable values, so an install can succeed only if
      // the entry for the configured target is picked.
      m["platforms"] = {{"linux-x86_64", entry},
                        {"darwin-aarch64", {{"url", "https://x.example/a"}, {"signature", "x"}}}};
    } else {
      // The flat shape has the URL and the signature at the top level, beside the version.
      m.update(entry);
    }
    serve_manifest(m.dump());
    // The handler runs after this method has returned, so it keeps its own copy of the archive.
    // Tests count on a later call for the same path taking over from this one.
    server.on("/ortavi/corvana.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
  }
  void serve_manifest(std::string body) {
    server.on("/ortavi/latest.json", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }

  // Runs the check for tests that need an offered update. A failure or an empty answer gives an
  // empty update; a failure is also noted against the test, which then goes on.
  su::Update found(const su::Settings& s) {
    su::Failure why{};
    auto r = su::check(s, &why);
    EXPECT_TRUE(r.ok()) << su::failure_name(why);
    if (!r.ok() || !*r) return {};
    return **r;
  }

  // Runs the install; answers the failure (none on success).
  su::Failure install(const su::Settings& s, const su::Update& u, std::vector<Message>* messages = nullptr) {
    su::ProgressMeter meter;
    su::Failure why{};
    auto r = su::download_and_install(
        s, u,
        [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          // The meter adds up the piece sizes and answers a message only when one is due, so far
          // fewer messages than pieces can arrive.
          if (auto m = meter.piece(n, total); m && messages) messages->push_back(*m);
        },
        [&] {
          if (messages) messages->push_back(su::ProgressMeter::installing());
        },
        &why);
    // Checks what holds for each install made through this helper: success gives the launcher's
    // path and no cause, and failure gives the common retryable error. Tests therefore compare
    // only the cause.
    if (r.ok()) {
      EXPECT_EQ(why, su::Failure::none);
      EXPECT_EQ(*r, s.install_root / "bin" / "corvana");
    } else {
      EXPECT_EQ(r.error().code, "UPDATE_FAILED");
      EXPECT_EQ(r.error().message, "更新检查或安装失败，请检查网络与发布配置后重试。");
      EXPECT_TRUE(r.error().retryable);
    }
    return why;
  }

  // Runs the launcher through the shell and returns its output. Error output is merged in, so a
  // launcher that fails shows up in the compared text.
  std::string run_launcher(const su::Settings& s) {
    std::string cmd = (s.install_root / "bin" / "corvana").string() + " --flag 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }

  // True when no version, no download and no "current" link is left. A directory that does not
  // exist sets the error code and counts as empty, since an early refusal may come before it is
  // made. The link's own status is asked for, because a link to a missing target would otherwise
  // look absent.
  bool nothing_installed(const su::Settings& s) {
    std::error_code ec;
    bool empty_versions = fs::is_empty(s.install_root / "versions", ec) || ec;
    bool no_downloads = fs::is_empty(s.install_root / "downloads", ec) || ec;
    return empty_versions && no_downloads && !fs::exists(fs::symlink_status(s.install_root / "current"));
  }
};

TEST_F(SelfUpdater, BothManifestShapesInstallAndTheLauncherRunsTheNewVersion) {
  for (bool platforms : {true, false}) {
    SCOPED_TRACE(platforms);
    auto s = settings();
    // Each shape gets its own root, so the second install cannot pass on what the first one left.
    s.install_root = tmp / (platforms ? "i1" : "i2");
    publish("0.2.0", app_archive("0.2.0"), platforms);
    su::Update u = found(s);
    EXPECT_EQ(u.version, "0.2.0");
    EXPECT_EQ(u.notes, "Fixes");
    EXPECT_EQ(u.url, server.url("/ortavi/corvana.tar.gz"));
    ASSERT_EQ(install(s, u), su::Failure::none);
    // The link is relative to the install root, not an absolute path.
    EXPECT_EQ(fs::read_symlink(s.install_root / "current"), "versions/0.2.0");
    EXPECT_EQ(read_file(s.install_root / "versions/0.2.0/lib/data.txt"), "data of 0.2.0");
    EXPECT_EQ(run_launcher(s), "corvana 0.2.0 --flag\n");
    EXPECT_TRUE(fs::is_empty(s.install_root / "downloads"));
  }
  // A later version swaps "current"; the launcher follows it.
  auto s = settings();
  // Goes back to the root where 0.2.0 is installed, to see an update over an existing version.
  s.install_root = tmp / "i1";
  publish("0.3.0", app_archive("0.3.0"));
  ASSERT_EQ(install(s, found(s)), su::Failure::none);
  EXPECT_EQ(run_launcher(s), "corvana 0.3.0 --flag\n");
  // The version before stays on disk after the swap.
  EXPECT_TRUE(fs::exists(s.install_root / "versions/0.2.0/corvana"));
}

TEST_F(SelfUpdater, ReleasesThatAreNotNewerAreNotOffered) {
  // 0.1.3+build.7 ranks equal to the running 0.1.3, and 0.1.3-rc.1 ranks below it. Each is a valid
  // release, so the check succeeds with nothing to offer.
  for (std::string v : {"0.1.3", "0.1.2", "0.1.3+build.7", "0.1.3-rc.1", "0.0.9"}) {
    SCOPED_TRACE(v);
    publish(v, app_archive(v));
    auto r = su::check(settings());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  // An answer of 204 without a manifest also means that there is no update, and is not an error.
  server.on("/ortavi/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto r = su::check(settings());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(SelfUpdater, TheInstallRefusesAVersionThatIsNotNewer) {
  auto s = settings();
  publish("0.2.0", app_archive("0.2.0"));
  su::Update u = found(s);
  // The update was found while 0.1.3 was running. Raising the running version afterwards shows
  // that the install compares again and does not rely on the earlier check.
  s.running_version = "0.2.0";
  EXPECT_EQ(install(s, u), su::Failure::version_mismatch);
  EXPECT_TRUE(nothing_installed(s));
}

TEST_F(SelfUpdater, SignatureFaultsAreRefused) {
  const std::string archive = app_archive("0.2.0");
  Keys other = Keys::make(tmp / "other");
  struct Case {
    const char* name;
    std::string signature;
    // The cause expected from the check alone, before an archive is downloaded.
    su::Failure at_check;
  } cases[] = {
      {"another key", other.sign(archive, "version:0.2.0"), su::Failure::signature_invalid},
      {"comment names another version", keys.sign(archive, "version:0.2.1"), su::Failure::version_mismatch},
      {"comment names no version", keys.sign(archive, "timestamp:1 file:x"), su::Failure::version_mismatch},
      {"not a signature", "untrusted comment: x\nAAAA\n", su::Failure::signature_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", archive, true, c.signature);
    su::Failure why{};
    auto r = su::check(settings(), &why);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(why, c.at_check);
  }
  // A trusted comment edited after signing.
  std::string edited = keys.sign(archive, "version:0.1.0");
  // Both texts are 13 characters long. The comment now names the version in the manifest, so the
  // version comparison would pass, and only the signature over the comment itself can refuse it.
  edited.replace(edited.find("version:0.1.0"), 13, "version:0.2.0");
  publish("0.2.0", archive, true, edited);
  su::Failure why{};
  EXPECT_FALSE(su::check(settings(), &why).ok());
  EXPECT_EQ(why, su::Failure::signature_invalid);
}

TEST_F(SelfUpdater, ArchivesThatDoNotMatchTheirSignatureAreNotInstalled) {
  const std::string archive = app_archive("0.2.0");
  std::string tampered = archive;
  // Flips a single bit in the middle and leaves the length as it was, so the size cannot give the
  // change away.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string another = app_archive("0.2.0-other");
  struct Case {
    const char* name;
    std::string served;
  } cases[] = {{"another file's signature", another}, {"a tampered byte", tampered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    publish("0.2.0", archive);
    su::Update u = found(s);
    // The update was found with the right archive, and only now are the served bytes exchanged.
    // The signature is passed in because publish would otherwise sign the exchanged archive and
    // make it valid.
    publish("0.2.0", c.served, true, keys.sign(archive, "version:0.2.0"));
    EXPECT_EQ(install(s, u), su::Failure::signature_invalid);
    EXPECT_TRUE(nothing_installed(s));
  }
}

TEST_F(SelfUpdater, TransferFaultsFailTheInstall) {
  const std::string archive = app_archive("0.2.0");
  auto s = settings();
  publish("0.2.0", archive);
  // One good check serves all the cases, so that only the transfer differs between them.
  su::Update u = found(s);
  struct Case {
    const char* name;
    httplib::Server::Handler handler;
    su::Failure expected;
  } cases[] = {
      {"404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; }, su::Failure::download},
      {"redirect",
       [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/ortavi/moved")); },
       su::Failure::download},
      {"truncated",
       [archive](const httplib::Request&, httplib::Response& res) {
         // Announces the full size but delivers half of it, so the client can tell that the body
         // ended early.
         res.set_content_provider(archive.size(), "application/gzip",
                                  [archive](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // close after the first half
                                    sink.write(archive.data(), archive.size() / 2);
                                    return true;
                                  });
       },
       su::Failure::download},
      {"stall",
       [archive](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(archive.size(), "application/gzip",
                                  [archive](size_t offset, size_t, httplib::DataSink& sink) {
                                    // Sends 10 bytes at once and then nothing for 3 s. The
                                    // connection stays open, which makes this a stall and not a
                                    // cut transfer.
                                    if (offset == 0) {
                                      sink.write(archive.data(), 10);
                                      return true;
                                    }
                                    std::this_thread::sleep_for(std::chrono::seconds(3));
                                    return false;
                                  });
       },
       su::Failure::stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/ortavi/corvana.tar.gz", c.handler);
    // The target of the redirect serves the right archive. If the client followed it, the install
    // would succeed and the case would fail.
    server.on("/ortavi/moved", [archive](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(install(s, u), c.expected);
    // Leaves room for the 3 s pause but catches a transfer that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_TRUE(nothing_installed(s));
  }
  // The redirect has to be refused without its target being asked for at all.
  for (const auto& p : server.requested()) EXPECT_NE(p, "/ortavi/moved");
}

TEST_F(SelfUpdater, ManifestFaultsFailTheCheck) {
  struct Case {
    const char* name;
    httplib::Server::Handler handler;
    su::Failure expected;
  } cases[] = {
      {"404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; }, su::Failure::manifest_fetch},
      {"redirect",
       [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/ortavi/other.json")); },
       su::Failure::manifest_fetch},
      {"not json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{", "application/json"); },
       su::Failure::manifest_invalid},
      {"no platform entry",
       [](const httplib::Request&, httplib::Response& res) {
         // The manifest can be read and names a newer version, but has no entry for linux-x86_64.
         res.set_content(
             R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://a.example/x","signature":"x"}}})",
             "application/json");
       },
       su::Failure::manifest_invalid},
      {"over 1 MiB",
       [](const httplib::Request&, httplib::Response& res) {
         // One byte more than 1 MiB. Spaces alone are not JSON, so the expected fetch failure, in
         // place of an invalid manifest, shows that the size stops it before parsing.
         res.set_content(std::string(1024 * 1024 + 1, ' '), "application/json");
       },
       su::Failure::manifest_fetch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/ortavi/latest.json", c.handler);
    su::Failure why{};
    EXPECT_FALSE(su::check(settings(), &why).ok());
    EXPECT_EQ(why, c.expected);
  }
  for (const auto& p : server.requested()) EXPECT_NE(p, "/ortavi/other.json");
}

TEST_F(SelfUpdater, ArchiveUrlsOutsideTheRuleAreRefusedAtTheCheck) {
  const std::string archive = app_archive("0.2.0");
  const std::string port = std::to_string(server.port());
  // Each URL breaks the rule in a different part: the path, the host, an added query, the port or
  // the scheme. Port 18009 is refused because the settings name the test server's port instead.
  for (const std::string& bad : std::vector<std::string>{
           server.url("/elsewhere/a.tar.gz"), "http://127.0.0.2:" + port + "/ortavi/a.tar.gz",
           server.url("/ortavi/a.tar.gz?x=1"), "http://127.0.0.1:18009/ortavi/a.tar.gz", "ftp://127.0.0.1/ortavi/a"}) {
    SCOPED_TRACE(bad);
    // The signature is valid and names the right version, so the URL is the only ground for
    // refusal.
    nlohmann::json m = {{"version", "0.2.0"}, {"url", bad}, {"signature", base64(keys.sign(archive, "version:0.2.0"))}};
    serve_manifest(m.dump());
    su::Failure why{};
    EXPECT_FALSE(su::check(settings(), &why).ok());
    EXPECT_EQ(why, su::Failure::url_refused);
  }
}

TEST_F(SelfUpdater, TheInstallGateRunsAfterVerificationAndItsErrorEndsTheInstall) {
  const std::string archive = app_archive("0.2.0");
  auto s = settings();
  publish("0.2.0", archive);
  su::Update u = found(s);
  std::vector<std::string> order;
  // Runs one install with a gate that gives the chosen answer, and notes the order of the
  // callbacks.
  auto run = [&](ortavi_platform::Status gate_answer) {
    order.clear();
    su::Failure why{};
    auto r = su::download_and_install(
        s, u,
        [&](std::uint64_t, std::optional<std::uint64_t>) {
          // The number of pieces depends on the transfer, so a run of them is noted as one.
          if (order.empty() || order.back() != "piece") order.push_back("piece");
        },
        [&] { order.push_back("done"); }, &why,
        [&]() -> ortavi_platform::Status {
          order.push_back("gate");
          return gate_answer;
        });
    return r;
  };
  // The gate's error comes back unchanged, and nothing is installed.
  auto refused = run(ortavi_platform::AppError::make("LOCAL_CORE_UNAVAILABLE", "x", true));
  ASSERT_FALSE(refused.ok());
  // The gate's own code comes through, not the UPDATE_FAILED that the install gives for its own
  // failures.
  EXPECT_EQ(refused.error().code, "LOCAL_CORE_UNAVAILABLE");
  EXPECT_EQ(order, (std::vector<std::string>{"piece", "done", "gate"}));
  EXPECT_TRUE(nothing_installed(s));
  // An archive that fails its signature never reaches the gate.
  publish("0.2.0", app_archive("0.2.0-other"), true, keys.sign(archive, "version:0.2.0"));
  // An empty status lets the install pass the gate, so this failure comes from the signature. The
  // "done" call still happens, as it marks the end of the download and not of the verification.
  EXPECT_FALSE(run({}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"piece", "done"}));
  publish("0.2.0", archive);
  // The same update installs after two failed tries, so neither of them left anything in the root
  // that blocks a new one.
  ASSERT_TRUE(run({}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"piece", "done", "gate"}));
  EXPECT_EQ(run_launcher(s), "corvana 0.2.0 --flag\n");
}

TEST_F(SelfUpdater, ChunkedDownloadReportsNoTotal) {
  // 600,000 bytes of incompressible content inside the archive.
  std::string noise(600000, '\0');
  // A fixed start value gives the same bytes on each run. The sum wraps at 32 bits, and the top
  // byte is taken because the low bits of such a generator repeat after a short period, which gzip
  // could shrink.
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string archive = tar_gz({{"corvana", "#!/bin/sh\necho big\n", 0755}, {"blob", noise}});
  auto s = settings();
  publish("0.2.0", archive);
  su::Update u = found(s);
  // Replaces the handler after the check with one that sends chunks and no length, so the client
  // has no total to report.
  server.on("/ortavi/corvana.tar.gz", [archive](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/gzip", [archive](size_t offset, httplib::DataSink& sink) {
      // At most 100,000 bytes a call; the last call sends the rest and closes the body.
      size_t n = std::min<size_t>(100000, archive.size() - offset);
      sink.write(archive.data() + offset, n);
      if (offset + n == archive.size()) sink.done();
      return true;
    });
  });
  std::vector<Message> messages;
  ASSERT_EQ(install(s, u, &messages), su::Failure::none);
  // More than 600,000 bytes at a step of 300,000 give at least two download messages, and the
  // install message makes three.
  ASSERT_GE(messages.size(), 3u);
  std::uint64_t last = 0;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].stage, "downloading");
    EXPECT_EQ(messages[i].total, std::nullopt);
    // Measured as a distance and not as exact multiples, because a piece from the network may run
    // past a step.
    EXPECT_GE(messages[i].downloaded - last, su::ProgressMeter::kStep);
    last = messages[i].downloaded;
  }
  EXPECT_EQ(messages.back(), su::ProgressMeter::installing());
  EXPECT_EQ(run_launcher(s), "big\n");
}

TEST_F(SelfUpdater, DownloadGoesToAnOwnerOnlyFileWithoutContentDecoding) {
  const std::string archive = app_archive("0.2.0");
  auto s = settings();
  publish("0.2.0", archive);
  su::Update u = found(s);
  std::vector<unsigned> modes;
  (void)su::download_and_install(
      s, u,
      [&](std::uint64_t, std::optional<std::uint64_t>) {
        // Looks from inside the progress callback, while the download file is still there; a
        // finished install leaves that directory empty.
        for (const auto& e : fs::directory_iterator(s.install_root / "downloads")) {
          struct stat st {};
          ::stat(e.path().c_str(), &st);
          // Keeps the permission bits with set-id and sticky, and drops the file type, so that the
          // whole mode can be compared with 0600.
          modes.push_back(st.st_mode & 07777);
        }
      },
      nullptr);
  ASSERT_FALSE(modes.empty());
  for (unsigned m : modes) EXPECT_EQ(m, 0600u);
  auto h = server.headers_of("/ortavi/corvana.tar.gz");
  // The signature covers the archive as published, so the request must not invite the server to
  // encode the body once more.
  EXPECT_EQ(h.count("Accept-Encoding"), 0u);
}

TEST_F(SelfUpdater, AnArchiveOverTheCapIsRefused) {
  auto s = settings();
  publish("0.2.0", app_archive("0.2.0"));
  su::Update u = found(s);
  // Lowered after the check, so the limit has to act during the install.
  s.max_archive_bytes = 100;
  EXPECT_EQ(install(s, u), su::Failure::too_large);
  EXPECT_TRUE(nothing_installed(s));
}

TEST_F(SelfUpdater, HostileArchivesAreRefused) {
  const std::string exe = "#!/bin/sh\necho x\n";
  // Each archive holds a proper executable and is validly signed, so the check passes and only the
  // added entry can make the install refuse it.
  struct Case {
    const char* name;
    Entry entry;
  } cases[] = {
      {"dot-dot", {"../escaped", "x"}},
      {"nested dot-dot", {"lib/../../escaped", "x"}},
      {"absolute path", {(tmp / "absolute-escape").string(), "x"}},
      {"symbolic link", {"link", "", 0777, Entry::symlink, "/etc/passwd"}},
      {"hard link", {"hard", "", 0644, Entry::hardlink, "corvana"}},
      {"device", {"dev", "", 0644, Entry::chardev}},
      {"fifo", {"pipe", "", 0644, Entry::fifo}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    // A root for each case, so that something left by one cannot be blamed on the next.
    s.install_root = tmp / ("hostile" + std::to_string(++n));
    const std::string archive = tar_gz({{"corvana", exe, 0755}, c.entry});
    publish("0.2.0", archive);
    EXPECT_EQ(install(s, found(s)), su::Failure::archive_invalid);
    EXPECT_TRUE(nothing_installed(s));
    EXPECT_FALSE(fs::exists(s.install_root / "escaped"));
    EXPECT_FALSE(fs::exists(tmp / "absolute-escape"));
  }
  // No "corvana" executable at the top: not an application.
  auto s = settings();
  // The signature is valid here too, so it is the contents of the archive that are refused.
  publish("0.2.0", tar_gz({{"other", exe, 0755}}));
  EXPECT_EQ(install(s, found(s)), su::Failure::archive_invalid);
  EXPECT_TRUE(nothing_installed(s));
}

TEST_F(SelfUpdater, AnUnwritableInstallRootAnswersUpdateFailed) {
  auto s = settings();
  publish("0.2.0", app_archive("0.2.0"));
  su::Update u = found(s);
  // The child runs as another user and has to be able to pass through this directory. It may read
  // and enter the install root but not write there, so the failure comes from the install step.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::create_directories(s.install_root);
  fs::permissions(s.install_root, fs::perms(0755));
  // The user is changed in a child because the test process could not get its rights back
  // afterwards. The server goes on answering from the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since the right to change it is lost with the user. Both calls need a
    // privileged test process; without that the child exits with 2 and the test fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    su::Failure why{};
    auto r = su::download_and_install(s, u, nullptr, nullptr, &why);
    // Exits with 0 only for the expected error and cause. _exit skips the exit handlers and
    // buffered output that the child has copied from the parent.
    _exit(!r.ok() && r.error().code == "UPDATE_FAILED" && why == su::Failure::install ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.install_root / "current")));
}

TEST(ProgressMeter, SendsAtEveryStepAndAtTheAnnouncedTotal) {
  su::ProgressMeter meter;
  std::vector<Message> sent{su::ProgressMeter::start()};
  // Six pieces of 100,000 make messages at 300,000 and at 600,000. The second one is both a step
  // and the announced total, and is sent once.
  for (int i = 0; i < 6; ++i) {
    if (auto m = meter.piece(100000, 600000)) sent.push_back(*m);
  }
  sent.push_back(su::ProgressMeter::installing());
  std::vector<Message> expected{{"downloading", 0, std::nullopt},
                                {"downloading", 300000, 600000},
                                {"downloading", 600000, 600000},
                                {"installing", 0, std::nullopt}};
  EXPECT_EQ(sent, expected);

  su::ProgressMeter unknown;
  std::vector<std::uint64_t> at;
  for (int i = 0; i < 6; ++i) {
    if (auto m = unknown.piece(100000, std::nullopt)) at.push_back(m->downloaded);
  }
  EXPECT_EQ(at, (std::vector<std::uint64_t>{300000, 600000}));
  // The sum is now 600,001, just 1 past the last message. Without a total the meter cannot know
  // that this piece is the last, so it stays silent.
  EXPECT_EQ(unknown.piece(1, std::nullopt), std::nullopt);  // nothing merely because it ended
}

// HTTPS may use any host, port and path shown here, but no user data, query or fragment; even a
// bare "?" counts as a query. Plain HTTP needs the given host, port 18009 and a path below
// "/ortavi/", so "/ortavi" without its slash is refused, and so is a URL without a port, which
// would mean 80.
TEST(UpdateUrlRule, AcceptsHttpsAndOnlyThePlainHttpUpdatePath) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example/x.json", true},       {"https://updates.example:8443/any/path", true},
      {"http://127.0.0.1:18009/ortavi/", true},       {"http://127.0.0.1:18009/ortavi/latest.json", true},
      {"http://127.0.0.1:18009/ortavi", false},       {"http://127.0.0.1:18009/other/latest.json", false},
      {"http://127.0.0.1/ortavi/latest.json", false}, {"http://127.0.0.2:18009/ortavi/latest.json", false},
      {"https://user@updates.example/x", false},      {"https://:pw@updates.example/x", false},
      {"https://updates.example/x?q", false},         {"https://updates.example/x?", false},
      {"https://updates.example/x#f", false},         {"file:///ortavi/x", false},
      {"ftp://127.0.0.1:18009/ortavi/x", false},
  };
  for (const Case& c : cases) {
    auto u = ortavi_platform::url::Url::parse(c.url);
    // Each URL has to parse, so that a refusal comes from the rule and not from the parser.
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(ortavi_desktop::self_updater::allowed_update_url(*u, "127.0.0.1"), c.ok) << c.url;
  }
}

// The third argument takes the place of 18009 and does not add to it, so the usual port is now
// refused. HTTPS is not affected.
TEST(UpdateUrlRule, AnotherPortGivenMovesPlainHttpThereOnly) {
  const std::pair<const char*, bool> cases[] = {{"http://127.0.0.1:40123/ortavi/latest.json", true},
                                                {"http://127.0.0.1:18009/ortavi/latest.json", false},
                                                {"https://updates.example/x.json", true}};
  for (auto [url, ok] : cases) {
    auto u = ortavi_platform::url::Url::parse(url);
    ASSERT_TRUE(u.ok()) << url;
    EXPECT_EQ(ortavi_desktop::self_updater::allowed_update_url(*u, "127.0.0.1", 40123), ok) << url;
  }
  EXPECT_EQ(ortavi_desktop::self_updater::plain_http_manifest("127.0.0.1", 40123),
            "http://127.0.0.1:40123/ortavi/latest.json");
}

TEST(SelfUpdaterSettings, ABlankKeyOrNoEndpointIsNotConfigured) {
  su::Settings s = su::built_in();
  EXPECT_EQ(s.endpoints, (std::vector<std::string>{"http://" + s.update_host + ":18009/ortavi/latest.json"}));
  // White space alone counts as no key. The built-in endpoint is still set, so the key decides.
  s.pubkey = " \t\n";
  EXPECT_FALSE(su::configured(s));
  // The key is no longer blank, which leaves the missing endpoint as the case under test.
  s.pubkey = "RWQ";
  s.endpoints.clear();
  EXPECT_FALSE(su::configured(s));
}

TEST(Minisign, VerifiesFilesSignedByMinisignStreamed) {
  TempDir tmp;
  Keys keys = Keys::make(tmp / "k");
  auto key = ortavi_desktop::minisign::PublicKey::read(keys.public_file);
  ASSERT_TRUE(key);
  const std::string file(300000, 'q');
  // A tab parts the fields of this comment, while the fixture above uses a space.
  auto sig = ortavi_desktop::minisign::Signature::read(keys.sign(file, "version:1.2.3\tfile:q"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->comment_field("version"), "1.2.3");
  EXPECT_EQ(sig->comment_field("file"), "q");
  // A field is found by its whole name, so the start of "version" does not match.
  EXPECT_EQ(sig->comment_field("vers"), std::nullopt);
  ortavi_desktop::minisign::Verifier v(*key, *sig);
  // 300,000 bytes in pieces of 7,777 make 39 updates, the last with 4,474 bytes because substr
  // stops at the end. The result must not depend on how the file is cut.
  for (size_t i = 0; i < file.size(); i += 7777) v.update(std::string_view(file).substr(i, 7777));
  EXPECT_TRUE(v.finish());
  ortavi_desktop::minisign::Verifier short_file(*key, *sig);
  // All bytes are the same, so leaving out the first one changes only the length, to 299,999, and
  // that is enough to fail.
  short_file.update(std::string_view(file).substr(1));
  EXPECT_FALSE(short_file.finish());
}

}  // namespace
