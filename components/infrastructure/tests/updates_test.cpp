/*
 * Tests the comparison of an installed version with a published one, the extraction of that
 * version from JSON or YAML, and whole update checks over HTTP. The fixture runs a local server,
 * points each source at it and supplies a fixed clock. A test first registers replies for the
 * paths it needs, then runs a check, then looks at the result and often at what the server
 * recorded. Request counts matter as much as statuses, because several cases must fail or be
 * turned away without asking a source.
 */
#include "ortavi_infrastructure/updates.hpp"

#include <gtest/gtest.h>

#include "ortavi_platform_testing/http_server.hpp"

namespace {

using namespace ortavi_infrastructure;
using namespace std::chrono_literals;
using ortavi_domain::AgentId;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::TestServer;

// The status is seen from the installed side: a higher latest is "available", a lower one
// "local_newer". Numeric identifiers compare as numbers, so beta.10 beats beta.2 although the text
// "10" sorts before "2". Repeated lower-case v prefixes are dropped, but a capital V, a two-part
// version or a plain word makes the comparison fail.
TEST(CompareChannel, Table) {
  struct Case {
    std::optional<std::string> current;
    std::string latest;
    // Whether a pre-release is acceptable as the latest version. The pair 0.46.0 and 0.47.0-beta.1
    // fails with false and is "available" with true.
    bool pre;
    std::optional<std::string> want;  // none: UPDATE_CHECK_FAILED
  } cases[] = {
      {"0.46.0", "0.47.0", false, "available"},
      {"v0.47.0", "0.47.0", false, "current"},
      {"vv0.47.0", "v0.47.0", false, "current"},
      {"0.48.0", "0.47.0", false, "local_newer"},
      {std::nullopt, "0.47.0", false, "not_installed"},
      {std::nullopt, "0.47.0-beta.1", false, std::nullopt},  // the pre-release rule comes first
      {"0.46.0", "0.47.0-beta.1", false, std::nullopt},
      {"0.46.0", "0.47.0-beta.1", true, "available"},
      {"0.47.0", "0.47.0-beta.1", true, "local_newer"},
      {"0.47.0-beta.1", "0.47.0-beta.2", true, "available"},
      {"0.47.0-beta.10", "0.47.0-beta.2", true, "local_newer"},
      {"0.47.0-alpha", "0.47.0-1", true, "local_newer"},    // numeric below alphanumeric
      {"0.47.0-beta", "0.47.0-beta.1", true, "available"},  // longer list ranks above
      {"1.0.0", "1.0.0+build.2", false, "available"},       // build-only difference is not current
      {"1.0.0+build.2", "1.0.0", false, "local_newer"},
      {"1.0.0+build.10", "1.0.0+build.9", false, "local_newer"},  // numeric build ids by length
      {"1.0.0+build.9", "1.0.0+build.9", false, "current"},
      {"1.0.0", "V1.0.0", false, std::nullopt},
      {"1.0", "1.0.0", false, std::nullopt},
      {"1.0.0", "latest", false, std::nullopt},
      {"garbage", "1.0.0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = updates::compare_channel(c.current, c.latest, c.pre);
    // Stands in for an absent current version, so rows without one still get a readable label.
    std::string label = c.current.value_or("null") + " vs " + c.latest;
    if (c.want) {
      // A failed ASSERT leaves the whole test, so later rows are not tried. It is needed because
      // the next line dereferences r.
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(*r, *c.want) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().code, "UPDATE_CHECK_FAILED");
    }
  }
}

// The YAML feed is read line by line and not as a full document. The key must start in the first
// column, in lower case, with a space after its colon, and must occur once. Spaces and a carriage
// return around the value are trimmed, so "version:   1.2.3  \r\n" gives 1.2.3. A byte that is not
// UTF-8 spoils the body even when it comes after a good version line.
TEST(LatestFromFeed, YamlLines) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"version: 0.3.0-nightly.20250101\npath: x.dmg\n", "0.3.0-nightly.20250101"},
      {"files:\n  - url: a\nversion:   1.2.3  \r\nsha512: x", "1.2.3"},
      {"version: '1.2.3'", "'1.2.3'"},  // quotes are kept
      {"version: 1.0.0\nversion: 1.0.1\n", std::nullopt},
      {"  version: 1.0.0\n", std::nullopt},
      {"Version: 1.0.0\n", std::nullopt},
      {"version:1.0.0\n", std::nullopt},
      {"path: x\n", std::nullopt},
      {"version: 1.0.0\n\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::latest_from_yaml(c.body), c.want) << c.body;
  // From JSON the version must be a string member of a top-level object; a number or an array
  // gives nothing.
  EXPECT_EQ(updates::latest_from_json(R"({"version":"1.0.0","name":"x"})"), "1.0.0");
  EXPECT_FALSE(updates::latest_from_json(R"({"version":1})"));
  EXPECT_FALSE(updates::latest_from_json(R"(["1.0.0"])"));
  EXPECT_FALSE(updates::latest_from_json("not json"));
}

// GoogleTest builds a new fixture object for each test, so registered replies and request counts
// start afresh.
class UpdateCheck : public ::testing::Test {
 protected:
  TestServer server;
  // Options carry a pointer to this clock, so it is a member and outlives the checks made in a
  // test body.
  ortavi_platform::time::ManualClock clock{*ortavi_platform::time::UtcTime::from_unix(1767225600)};
  // Returns a fresh set on each call, so a test can change a limit or a source without touching
  // later calls. The paths match the endings of the built-in sources.
  updates::CheckOptions options() {
    updates::CheckOptions o;
    o.sources.codex = server.url("/@openai/codex/latest");
    o.sources.claude_code = server.url("/@anthropic-ai/claude-code/latest");
    o.sources.opencode = server.url("/update/api/latest/cli/npm");
    o.sources.harness_cli = server.url("/@deepseek-ai/dsh/latest");
    o.sources.harness_desktop = server.url("/dsh-desk/feeds/mac-arm64/nightly-mac.yml");
    // Plain http sources are refused, so the test server speaks TLS and its own authority has to
    // be accepted for the requests to succeed.
    o.extra_ca_pem = server.ca_pem();
    o.clock = &clock;
    return o;
  }
};

TEST_F(UpdateCheck, BuiltInSourcesHaveTheFixedPaths) {
  updates::Sources s;
  // Only the path and the scheme are pinned down; the host part can change without failing this
  // test.
  EXPECT_TRUE(s.codex.ends_with("/@openai/codex/latest"));
  EXPECT_TRUE(s.claude_code.ends_with("/@anthropic-ai/claude-code/latest"));
  EXPECT_TRUE(s.opencode.ends_with("/update/api/latest/cli/npm"));
  EXPECT_TRUE(s.harness_cli.ends_with("/@deepseek-ai/dsh/latest"));
  EXPECT_TRUE(s.harness_desktop.ends_with("/dsh-desk/feeds/mac-arm64/nightly-mac.yml"));
  for (const auto* a : {&s.codex, &s.claude_code, &s.opencode, &s.harness_cli, &s.harness_desktop})
    EXPECT_EQ(a->rfind("https://", 0), 0u);
}

TEST_F(UpdateCheck, EveryAgentAgainstItsSource) {
  server.on("/@openai/codex/latest", Reply::json(R"({"name":"@openai/codex","version":"0.47.0"})"));
  server.on("/@anthropic-ai/claude-code/latest", Reply::json(R"({"version":"2.0.14"})"));
  // The v prefix is dropped for the comparison, where 0.17.0 beats 0.16.0, but stays in the
  // reported latest_version.
  server.on("/update/api/latest/cli/npm", Reply::json(R"({"version":"v0.16.0"})"));
  server.on("/@deepseek-ai/dsh/latest", Reply::json(R"({"version":"1.2.0-beta.3"})"));
  auto o = options();
  auto codex = updates::check(AgentId::codex, "0.46.0", o);
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->current_version, "0.46.0");
  EXPECT_EQ(codex->latest_version, "0.47.0");
  EXPECT_EQ(codex->status, "available");
  EXPECT_EQ(codex->source_url, o.sources.codex);
  // A whole second is written without a fraction, and the offset as +00:00 rather than Z.
  EXPECT_EQ(codex->checked_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(updates::check(AgentId::claude_code, "2.0.14", o)->status, "current");
  auto oc = updates::check(AgentId::opencode, "0.17.0", o);
  EXPECT_EQ(oc->status, "local_newer");
  EXPECT_EQ(oc->latest_version, "v0.16.0");  // as the source gave it
  // The published version is a pre-release and still gives a result, so the check allows
  // pre-releases for this agent. With them disallowed, even an absent current version would end in
  // UPDATE_CHECK_FAILED, as the comparison table shows.
  auto dsh = updates::check(AgentId::deepseek_harness, std::nullopt, o);
  ASSERT_TRUE(dsh.ok());
  EXPECT_EQ(dsh->status, "not_installed");
  EXPECT_FALSE(dsh->current_version);
  EXPECT_EQ(dsh->latest_version, "1.2.0-beta.3");

  auto seen = server.requests();
  // Four checks, one request each, recorded in the order of the calls; this must hold before
  // seen[0] is read.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/@openai/codex/latest");
  EXPECT_EQ(seen[0].header("User-Agent"), "Corvana-version-check");
}

TEST_F(UpdateCheck, PreReleaseRefusedForNpmAgentsButNotForHarness) {
  server.on("/@openai/codex/latest", Reply::json(R"({"version":"0.48.0-alpha.1"})"));
  // 0.48.0-alpha.1 ranks above 0.46.0, yet the check fails instead of reporting "available" or
  // "current". The caller gets the same retryable error as for a network failure.
  auto r = updates::check(AgentId::codex, "0.46.0", options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "UPDATE_CHECK_FAILED");
  EXPECT_EQ(r.error().message, "无法获取官方最新版本，请检查网络后重试。");
  EXPECT_TRUE(r.error().retryable);
}

// These agents are turned away before any connection is opened, whether or not a current version
// is given. The message names the application in which to look for updates, and the error is not
// retryable because asking again would not change it.
TEST_F(UpdateCheck, NativeAgentsAskNoSource) {
  auto o = options();
  auto wb = updates::check(AgentId::workbuddy, "1.0.0", o);
  ASSERT_FALSE(wb.ok());
  EXPECT_EQ(wb.error().code, "UPDATE_NATIVE_REQUIRED");
  EXPECT_EQ(wb.error().message, "请在 WorkBuddy 内检查版本更新。");
  EXPECT_FALSE(wb.error().retryable);
  auto cd = updates::check(AgentId::claude_desktop, std::nullopt, o);
  EXPECT_EQ(cd.error().message, "请在 Claude Desktop 内检查版本更新。");
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(UpdateCheck, HarnessDesktopFeed) {
  server.on("/dsh-desk/feeds/mac-arm64/nightly-mac.yml",
            Reply::text("version: 0.4.0-nightly.20251201\nfiles:\n  - url: DSH.dmg\n"));
  // Platform and architecture are passed in rather than taken from the host, so the result does
  // not depend on where the test runs. The two contexts further down each change one of them,
  // which shows that both must match.
  DiscoveryContext mac("/h", {}, {}, "macos", "aarch64");
  auto r = updates::check_harness_desktop(mac, "0.3.9", options());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->latest_version, "0.4.0-nightly.20251201");
  // A nightly is accepted here, and 0.4.0 outranks 0.3.9 before the pre-release part is even
  // considered.
  EXPECT_EQ(r->status, "available");
  EXPECT_EQ(r->source_url, options().sources.harness_desktop);
  // No feed for other platforms.
  DiscoveryContext intel("/h", {}, {}, "macos", "x86_64");
  EXPECT_EQ(updates::check_harness_desktop(intel, "0.3.9", options()).error().code, "UPDATE_CHECK_FAILED");
  DiscoveryContext linux_ctx("/h", {}, {}, "linux", "aarch64");
  EXPECT_FALSE(updates::check_harness_desktop(linux_ctx, "0.3.9", options()).ok());
  // The single request is the one from the matching platform; the other two fail without asking
  // the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(UpdateCheck, SourceFailures) {
  // A second server that must stay unused. A followed redirect would show up both as version 9.9.9
  // and in its request count.
  TestServer elsewhere;
  elsewhere.on("/doc", Reply::json(R"({"version":"9.9.9"})"));
  // The 404 and 500 rows carry a valid document, so the status code alone has to cause the
  // failure. In the size rows the JSON around the padding takes 28 bytes: 1048576 - 28 fill bytes
  // make exactly 1 MiB, and one more goes over.
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  } cases[] = {
      {"404", Reply::json(R"({"version":"1.0.0"})", 404), false},
      {"500", Reply::json(R"({"version":"1.0.0"})", 500), false},
      {"no string version", Reply::json(R"({"version":1})"), false},
      {"not json", Reply::text("<html>"), false},
      {"exactly 1 MiB", Reply::json(R"({"version":"1.0.0","pad":")" + std::string(1048576 - 28, 'x') + "\"}"), true},
      {"over 1 MiB", Reply::json(R"({"version":"1.0.0","pad":")" + std::string(1048576 - 27, 'x') + "\"}"), false},
      // A redirect is not followed: its own body is the document.
      {"redirect body", Reply::redirect(elsewhere.url("/doc")), true},
  };
  // Index 6 is the redirect row, so a row added above it shifts this index. The body is set here
  // to make the redirect reply itself a readable version document.
  cases[6].reply.body = R"({"version":"1.0.0"})";
  for (auto& c : cases) {
    // Registered again for each row on the same path; the loop relies on the newest reply
    // replacing the one before.
    server.on("/@openai/codex/latest", c.reply);
    auto r = updates::check(AgentId::codex, "1.0.0", options());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "UPDATE_CHECK_FAILED") << c.name;
    } else {
      EXPECT_EQ(r->latest_version, "1.0.0") << c.name;
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(UpdateCheck, TimeoutAndUnreachableSourceFail) {
  // The lambda is called on the spot, so the server is handed a finished Reply with its delay set,
  // not a callback.
  server.on("/@openai/codex/latest", [] {
    Reply r = Reply::json(R"({"version":"1.0.0"})");
    r.stall_before_head = 10s;
    return r;
  }());
  auto o = options();
  // Far shorter than the 10 s stall, so a check that ends within 6 s was stopped by this limit and
  // not by the reply arriving.
  o.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(updates::check(AgentId::codex, "1.0.0", o).error().code, "UPDATE_CHECK_FAILED");
  // Far below the stall; loose enough for a loaded sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  // Starts from fresh options again, which also drops the 300 ms limit. The next source is a
  // loopback port where normally nothing listens, so the connection fails at once instead of
  // timing out.
  o = options();
  o.sources.codex = "https://127.0.0.1:1/@openai/codex/latest";
  EXPECT_EQ(updates::check(AgentId::codex, "1.0.0", o).error().code, "UPDATE_CHECK_FAILED");
  // Plain http is refused.
  o.sources.codex = "http://127.0.0.1:1/@openai/codex/latest";
  EXPECT_FALSE(updates::check(AgentId::codex, "1.0.0", o).ok());
}

}  // namespace
