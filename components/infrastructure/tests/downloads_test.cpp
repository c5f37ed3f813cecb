/*
 * Checks how the update service's JSON answer becomes a download link, or a single kind of error
 * if anything about it is wrong. The first test gives bodies straight to parse_workbuddy_url; the
 * fixture tests go through workbuddy_url and a local server, which adds the request, the status
 * and the size limit. The links themselves are only compared as text, not fetched.
 */
#include "ortavi_infrastructure/downloads.hpp"

#include <gtest/gtest.h>

#include "ortavi_platform_testing/http_server.hpp"

namespace {

using namespace ortavi_infrastructure::downloads;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::TestServer;

constexpr const char* kHost = "dl.example.test";

// The url goes into the JSON unescaped, so it must hold no quotes or backslashes. The version
// differs from the one in most file names and has no effect on the link.
std::string answer(const std::string& url) { return "{\"url\":\"" + url + "\",\"version\":\"1.0\"}"; }

TEST(WorkbuddyLink, ChecksOfTheAnswer) {
  using P = WorkbuddyPlatform;
  const std::string base = "https://dl.example.test/workbuddy/saas/";
  struct Case {
    P platform;
    std::string body;
    // nullopt means the answer must be refused.
    std::optional<std::string> want;
  } cases[] = {
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-2.1.0.zip"), base + "darwin-arm64/WorkBuddy-2.1.0.dmg"},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-2.1.0.dmg"), base + "darwin-arm64/WorkBuddy-2.1.0.dmg"},
      {P::mac_x64, answer(base + "darwin-x64/WorkBuddy-2.1.0.zip"), base + "darwin-x64/WorkBuddy-2.1.0.dmg"},
      {P::win_x64, answer(base + "win32-x64-user/WorkBuddy-2.1.0.exe"), base + "win32-x64-user/WorkBuddy-2.1.0.exe"},
      {P::mac_arm64, answer("https://dl.example.test:443/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"),
       base + "darwin-arm64/WorkBuddy-1.dmg"},
      {P::mac_arm64, answer("https://DL.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"),
       base + "darwin-arm64/WorkBuddy-1.dmg"},
      {P::win_x64, answer(base + "win32-x64-user/WorkBuddy-2.1.0.zip"), std::nullopt},
      {P::win_x64, answer(base + "win32-x64-user/WorkBuddy-2.1.0.dmg"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-2.1.0.exe"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-2.1.0.ZIP"), std::nullopt},
      {P::mac_arm64, answer("http://dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer("https://dl.example.test:8443/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-1.dmg?"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-1.dmg?x=1"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/WorkBuddy-1.dmg#"), std::nullopt},
      {P::mac_arm64, answer("https://u:p@dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer("https://u@dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-x64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64/Other-1.dmg"), std::nullopt},
      {P::mac_arm64, answer(base + "darwin-arm64WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer("https://cdn.dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, answer("/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg"), std::nullopt},
      {P::mac_arm64, R"({"url":1})", std::nullopt},
      {P::mac_arm64, R"({"link":"x"})", std::nullopt},
      {P::mac_arm64, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_workbuddy_url(c.body, c.platform, kHost);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.body;
      // The link is rebuilt in normal form: the rows with :443 and with DL in capitals both come
      // out with the plain lower-case host.
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // Broken JSON, a missing url and a link that breaks a rule all end in the same retryable
      // error.
      EXPECT_EQ(r.error().code, "DOWNLOAD_LINK_FAILED");
      EXPECT_EQ(r.error().message, "无法获取官方下载链接，请稍后重试或前往官网。");
      EXPECT_TRUE(r.error().retryable);
    }
  }
}

class WorkbuddyService : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so the list of requests starts empty.
  TestServer server;
  DownloadOptions options() {
    DownloadOptions o;
    // The request goes to the local server, but the link in its answer is still checked against
    // kHost. The server's own certificate authority has to be added for the connection to be
    // accepted.
    o.service = server.origin();
    o.download_host = kHost;
    o.extra_ca_pem = server.ca_pem();
    return o;
  }
};

TEST_F(WorkbuddyService, AsksThePlatformAndReturnsTheLink) {
  server.on("/v2/update", Reply::json(answer("https://dl.example.test/workbuddy/saas/win32-x64-user/WorkBuddy-3.exe")));
  auto r = workbuddy_url(WorkbuddyPlatform::win_x64, options());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "https://dl.example.test/workbuddy/saas/win32-x64-user/WorkBuddy-3.exe");
  auto seen = server.requests();
  // One call makes one request, with no retry or second lookup.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v2/update?platform=workbuddy-win32-x64-user");
  EXPECT_EQ(rule(WorkbuddyPlatform::mac_arm64).query, "workbuddy-darwin-arm64");
  EXPECT_EQ(rule(WorkbuddyPlatform::mac_x64).query, "workbuddy-darwin-x64");
}

TEST_F(WorkbuddyService, AnswerSizeStatusAndRedirect) {
  std::string link = "https://dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.zip";
  std::string small = answer(link);
  std::string exact = small;
  // Pads with spaces before the closing brace, so the JSON stays valid: the body grows by kBodyCap
  // - small.size() to exactly the cap. The next row adds one more space, still valid JSON, so only
  // its size can make it fail.
  exact.insert(exact.size() - 1, std::string(kBodyCap - small.size(), ' '));
  ASSERT_EQ(exact.size(), kBodyCap);
  struct Case {
    Reply reply;
    bool ok;
  } cases[] = {
      {Reply::json(exact), true},
      {Reply::json(exact + " "), false},
      {Reply::json(small, 404), false},
      {Reply::json(small, 503), false},
      {[&] {
         Reply r = Reply::redirect("https://elsewhere.test/");
         r.body = small;  // not followed: its own body is the answer
         return r;
       }(),
       true},
  };
  for (auto& c : cases) {
    // Sets the reply for this round; the rows share one server and one path.
    server.on("/v2/update", c.reply);
    auto r = workbuddy_url(WorkbuddyPlatform::mac_arm64, options());
    EXPECT_EQ(r.ok(), c.ok) << c.reply.status << " " << c.reply.body.size();
    if (r.ok()) {
      EXPECT_EQ(*r, "https://dl.example.test/workbuddy/saas/darwin-arm64/WorkBuddy-1.dmg");
    } else {
      EXPECT_EQ(r.error().code, "DOWNLOAD_LINK_FAILED");
    }
  }
  auto o = options();
  // Nothing is expected to listen on port 1, so this covers a failed connection, which must come
  // back as an error result.
  o.service = "https://127.0.0.1:1";
  EXPECT_FALSE(workbuddy_url(WorkbuddyPlatform::mac_arm64, o).ok());
}

}  // namespace
