/*
 * Checks how a key is validated and how the two usage queries, the balance and the token log,
 * behave over HTTP. Most tests set up a TestServer with a fixed reply, call a fetch function with
 * options that point to that server, then compare the error code or parsed figures with what the
 * server recorded. Replies have to be registered before the fetch, since the call runs to
 * completion before it returns. Request and connection counts show what left the client, and
 * elapsed time shows whether it waited on a stalled reply. A few tests need no server and check
 * key parsing, status mapping or client construction directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_platform_testing/http_server.hpp"

namespace ortavi_infrastructure::site {
namespace {

using namespace std::chrono_literals;
using ortavi_platform::time::ManualClock;
using ortavi_platform::time::UtcTime;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::ServerOptions;
using ortavi_platform_testing::TestServer;

constexpr const char* kKey = "sk-relay-5f1c9a7e3b2d4c6e";
// The figures agree with each other (100 available + 25 used = 125 granted), and tests that expect
// success look for them as strings.
constexpr const char* kBalance = R"({"code":true,"data":{"object":"token_usage","total_available":100,"total_used":25,)"
                                 R"("total_granted":125,"unlimited_quota":false}})";

// The 15 s default total is shorter than the 20 s stalls used below but longer than the 5 s
// bounds, so a call that wrongly waits on a stalled body fails its time check.
GatewayOptions options_for(const TestServer& site, std::chrono::milliseconds total = 15s) {
  GatewayOptions o;
  o.origin = site.origin();
  // The test server's own CA has to be added, or the TLS handshake with it would not verify.
  o.client.extra_ca_pem = site.ca_pem();
  o.client.total_timeout = total;
  // Every lookup through this callback finds nothing, so variables set on the machine running the
  // tests cannot change the client's behaviour through it.
  o.client.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Folding success into "ok" lets one comparison cover both outcomes, and error() is read only when
// there is an error.
std::string code_of(const Result<KeyUsage>& r) { return r.ok() ? "ok" : r.error().code; }
std::string code_of(const Result<RecentTokenUsage>& r) { return r.ok() ? "ok" : r.error().code; }

TEST(SiteSecret, AcceptsPrintableKeysUpToTheLimit) {
  // The limit counts bytes, so 4096 one-byte letters is the longest accepted key. The last entry
  // shows that printable text outside ASCII passes.
  for (std::string ok : {std::string("a"), std::string(4096, 'k'), std::string("ключ-密钥-🔑")}) {
    auto s = Secret::make(std::string(ok));
    ASSERT_TRUE(s.ok()) << ok.size();
    EXPECT_EQ(s->text(), ok);
  }
  // Each row breaks one rule. The no-break space, ideographic space and next line characters take
  // several bytes in UTF-8, so a check for ASCII blanks alone would let them through. The trailing
  // newline and leading blank show that a key is refused, not trimmed.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"empty", ""},
      {"4097 bytes", std::string(4097, 'k')},
      {"tab", "sk-a\tb"},
      {"newline", "sk-ab\n"},
      {"blank", " sk-ab"},
      {"no-break space", "sk-\u00a0ab"},
      {"ideographic space", "sk-\u3000ab"},
      {"next line", "sk-\u0085ab"},
      {"delete", "sk-\x7f"},
      {"not UTF-8", "sk-\xff"},
  };
  for (const auto& [name, text] : refused) {
    auto s = Secret::make(std::string(text));
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().code, "INPUT_INVALID") << name;
    EXPECT_EQ(s.error().message, "Key 不能为空、包含空白或控制字符，长度不能超过 4096 字节。");
    EXPECT_FALSE(s.error().retryable);
  }
}

TEST(SiteHttp, StatusMappingTable) {
  struct Row {
    int status;
    const char* code;
    bool retryable;
  };
  // The rows sit on the edges of each range: 300 and 399 are still redirects, 500 and 599 still
  // server failures, while 100, 199 and 600 fall through to the general rejection. Among these
  // rows only 429 and the 5xx codes are retryable.
  const std::vector<Row> rows = {
      {401, "KEY_INVALID", false},           {403, "KEY_PERMISSION_DENIED", false},
      {429, "SITE_RATE_LIMITED", true},      {300, "SITE_REDIRECT_BLOCKED", false},
      {302, "SITE_REDIRECT_BLOCKED", false}, {399, "SITE_REDIRECT_BLOCKED", false},
      {500, "SITE_UNAVAILABLE", true},       {503, "SITE_UNAVAILABLE", true},
      {599, "SITE_UNAVAILABLE", true},       {100, "SITE_REQUEST_REJECTED", false},
      {199, "SITE_REQUEST_REJECTED", false}, {400, "SITE_REQUEST_REJECTED", false},
      {404, "SITE_REQUEST_REJECTED", false}, {600, "SITE_REQUEST_REJECTED", false},
  };
  for (const auto& r : rows) {
    auto s = map_http_status(r.status);
    ASSERT_FALSE(s.ok()) << r.status;
    EXPECT_EQ(s.error().code, r.code) << r.status;
    EXPECT_EQ(s.error().retryable, r.retryable) << r.status;
  }
  for (int ok : {200, 204, 299}) EXPECT_TRUE(map_http_status(ok).ok()) << ok;
  EXPECT_EQ(map_http_status(401).error().message, "Key 无效或已失效，请检查后更换。");
  EXPECT_EQ(map_http_status(302).error().message, "用量接口返回重定向，已阻止转发凭据。");
}

TEST(SiteHttp, OneGetWithTheBearerKey) {
  TestServer site;
  site.on("/api/usage/token/", Reply::json(kBalance));
  // 1767225600 seconds after the Unix epoch is midnight UTC on 1 January 2026, which makes
  // fetched_at predictable down to the millisecond.
  ManualClock clock(*UtcTime::from_unix(1767225600));
  GatewayOptions o = options_for(site);
  o.clock = &clock;
  auto usage = fetch_key_usage(kKey, o);
  ASSERT_TRUE(usage.ok()) << usage.error().display();
  EXPECT_EQ(usage->total_available, "100");
  EXPECT_EQ(usage->total_used, "25");
  EXPECT_EQ(usage->total_granted, "125");
  EXPECT_EQ(usage->fetched_at, "2026-01-01T00:00:00.000Z");

  const auto seen = site.requests();
  // Exactly one request also rules out a silent retry, and the assertion must come before seen[0]
  // is read.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/usage/token/");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(SiteHttp, TokenLogIsTheSameRequestAtItsOwnPath) {
  TestServer site;
  site.on(
      "/api/log/token",
      Reply::json(R"({"success":true,"data":[{"type":2,"prompt_tokens":3,"completion_tokens":4,"created_at":0}]})"));
  auto usage = fetch_recent_token_usage(kKey, options_for(site));
  ASSERT_TRUE(usage.ok()) << usage.error().display();
  // The total is derived from the single record: 3 prompt tokens + 4 completion tokens = 7.
  EXPECT_EQ(usage->total_tokens, "7");
  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/log/token");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

TEST(SiteHttp, InvalidKeySendsNothing) {
  TestServer site;
  // A valid reply is ready, so a key that slipped through would show up as a different code as
  // well as a connection.
  site.otherwise(Reply::json(kBalance));
  EXPECT_EQ(code_of(fetch_key_usage("bad key", options_for(site))), "INPUT_INVALID");
  EXPECT_EQ(code_of(fetch_recent_token_usage("", options_for(site))), "INPUT_INVALID");
  EXPECT_EQ(site.connection_count(), 0u);
}

TEST(SiteHttp, StatusAnswersAreMappedWithoutReadingTheBody) {
  TestServer site;
  const std::vector<std::pair<int, const char*>> rows = {{401, "KEY_INVALID"},
                                                         {403, "KEY_PERMISSION_DENIED"},
                                                         {429, "SITE_RATE_LIMITED"},
                                                         {404, "SITE_REQUEST_REJECTED"},
                                                         {503, "SITE_UNAVAILABLE"}};
  for (const auto& [status, code] : rows) {
    Reply r = Reply::json(kBalance, status);
    // A body that would stall shows that it is never read.
    r.stall_after_bytes = 1;
    // The 5 s bound below covers both fetches of a row. Waiting for even one body would last until
    // the 15 s total timeout and break it.
    r.stall_for = 20s;
    site.on("/api/usage/token/", r);
    site.on("/api/log/token", r);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(fetch_key_usage(kKey, options_for(site))), code) << status;
    EXPECT_EQ(code_of(fetch_recent_token_usage(kKey, options_for(site))), code) << status;
    EXPECT_LT(seconds_since(t0), 5.0) << status;
  }
}

TEST(SiteHttp, RedirectTargetReceivesNothing) {
  TestServer target;
  // The target would answer with a good balance, so following the redirect would turn the first
  // result into "ok". Zero connections below shows that the key was not forwarded.
  target.otherwise(Reply::json(kBalance));
  TestServer site;
  site.on("/api/usage/token/", Reply::redirect(target.url("/api/usage/token/")));
  site.on("/api/log/token", Reply::redirect(target.url("/api/log/token"), 307));
  EXPECT_EQ(code_of(fetch_key_usage(kKey, options_for(site))), "SITE_REDIRECT_BLOCKED");
  EXPECT_EQ(code_of(fetch_recent_token_usage(kKey, options_for(site))), "SITE_REDIRECT_BLOCKED");
  EXPECT_EQ(site.request_count(), 2u);
  EXPECT_EQ(target.connection_count(), 0u);
}

// One server answering `reply` at both paths.
struct OneReply {
  TestServer site;
  explicit OneReply(const Reply& reply, ServerOptions options = {}) : site(options) {
    site.on("/api/usage/token/", reply);
    site.on("/api/log/token", reply);
  }
};

TEST(SiteHttp, BalanceBodyAtTheCapAndOneByteOver) {
  std::string at_cap = kBalance;
  // JSON allows trailing whitespace, so padding with spaces reaches exactly 65536 bytes (64 KiB)
  // and the body still parses.
  at_cap.resize(65536, ' ');
  {
    OneReply s(Reply::json(at_cap));
    auto r = fetch_key_usage(kKey, options_for(s.site));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->total_granted, "125");
  }
  // The same 65537 bytes are delivered in three ways. Without a length, or in chunks, the excess
  // shows only as the bytes are counted; the announced length already reveals it in the head.
  Reply over = Reply::json(at_cap + " ");
  over.no_length = true;
  Reply chunked = Reply::json(at_cap + " ");
  chunked.chunked = true;
  Reply announced = Reply::json(at_cap + " ");  // Content-Length 65537, all sent
  for (const Reply& r : {over, chunked, announced}) {
    OneReply s(r);
    auto got = fetch_key_usage(kKey, options_for(s.site));
    ASSERT_EQ(code_of(got), "SITE_RESPONSE_TOO_LARGE");
    EXPECT_EQ(got.error().message, "用量响应超过 64 KiB 安全上限。");
    EXPECT_FALSE(got.error().retryable);
  }
}

TEST(SiteHttp, TokenLogBodyAtTheCapAndOneByteOver) {
  std::string at_cap = R"({"success":true,"data":[]})";
  at_cap.resize(8 * 1024 * 1024, ' ');
  {
    OneReply s(Reply::json(at_cap));
    auto r = fetch_recent_token_usage(kKey, options_for(s.site));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->record_count, 0u);
  }
  // One byte over 8 MiB with no announced length is reported as TOKEN_USAGE_INVALID, unlike the
  // balance query, which gives SITE_RESPONSE_TOO_LARGE in the same situation.
  Reply over = Reply::json(at_cap + " ");
  over.no_length = true;
  OneReply s(over);
  EXPECT_EQ(code_of(fetch_recent_token_usage(kKey, options_for(s.site))), "TOKEN_USAGE_INVALID");
}

TEST(SiteHttp, AnnouncedLengthOverTheCapIsRefusedBeforeTheStalledBody) {
  // 65537 exceeds only the balance cap, and 8388609 exceeds both caps.
  for (std::uint64_t announced : {std::uint64_t{65537}, std::uint64_t{8 * 1024 * 1024 + 1}}) {
    Reply r = Reply::json("{");
    r.announced_length = announced;
    r.stall_after_bytes = 1;
    r.stall_for = 20s;
    OneReply s(r);
    const auto t0 = std::chrono::steady_clock::now();
    auto balance = fetch_key_usage(kKey, options_for(s.site));
    ASSERT_EQ(code_of(balance), "SITE_RESPONSE_TOO_LARGE") << announced;
    EXPECT_EQ(balance.error().message, "用量响应超过 64 KiB 安全上限。");
    // With 65537 announced, the token log would be within its own cap and would sit in the 20 s
    // stall, so it is queried only for the larger value.
    if (announced > 8 * 1024 * 1024) {
      auto log = fetch_recent_token_usage(kKey, options_for(s.site));
      ASSERT_EQ(code_of(log), "SITE_RESPONSE_TOO_LARGE");
      EXPECT_EQ(log.error().message, "站点用量响应超过大小限制。");
    }
    EXPECT_LT(seconds_since(t0), 5.0);
  }
}

TEST(SiteHttp, StallBeforeTheHeadIsATimeout) {
  Reply r = Reply::json(kBalance);
  r.stall_before_head = 20s;
  OneReply s(r);
  const auto t0 = std::chrono::steady_clock::now();
  // Two calls at 1.5 s each take about 3 s, which leaves room under the 8 s bound.
  auto balance = fetch_key_usage(kKey, options_for(s.site, 1500ms));
  ASSERT_EQ(code_of(balance), "NETWORK_TIMEOUT");
  EXPECT_EQ(balance.error().message, "额度查询超时，请稍后重试。");
  EXPECT_TRUE(balance.error().retryable);
  EXPECT_EQ(code_of(fetch_recent_token_usage(kKey, options_for(s.site, 1500ms))), "NETWORK_TIMEOUT");
  EXPECT_LT(seconds_since(t0), 8.0);
}

TEST(SiteHttp, StallInTheBodyIsAReadFailure) {
  Reply r = Reply::json(std::string(kBalance) + std::string(100, ' '));
  // Ten bytes arrive and then nothing. The same 1.5 s limit runs out as in the previous test, but
  // with the head already received the result is a read failure instead of a timeout.
  r.stall_after_bytes = 10;
  r.stall_for = 20s;
  OneReply s(r);
  const auto t0 = std::chrono::steady_clock::now();
  auto balance = fetch_key_usage(kKey, options_for(s.site, 1500ms));
  ASSERT_EQ(code_of(balance), "NETWORK_READ_FAILED");
  EXPECT_EQ(balance.error().message, "额度响应读取失败，请稍后重试。");
  EXPECT_TRUE(balance.error().retryable);
  auto log = fetch_recent_token_usage(kKey, options_for(s.site, 1500ms));
  ASSERT_EQ(code_of(log), "NETWORK_READ_FAILED");
  EXPECT_EQ(log.error().message, "Token 日志读取失败，请稍后重试。");
  EXPECT_LT(seconds_since(t0), 8.0);
}

TEST(SiteHttp, SilentServerIsATimeoutAndAClosedPortIsUnavailable) {
  {
    TestServer silent(ServerOptions{.silent = true});
    GatewayOptions o = options_for(silent);
    o.client.connect_timeout = 300ms;
    EXPECT_EQ(code_of(fetch_key_usage(kKey, o)), "NETWORK_TIMEOUT");
  }
  // Declared outside the block so that the options outlive the server. When the block ends the
  // server is destroyed, and the call then meets a closed port.
  GatewayOptions o;
  {
    TestServer gone;
    o = options_for(gone);
  }
  auto r = fetch_key_usage(kKey, o);
  ASSERT_EQ(code_of(r), "NETWORK_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "无法连接用量接口，请检查网络后重试。");
}

TEST(SiteHttp, PlainHttpOriginIsRefusedWithoutContact) {
  TestServer plain(ServerOptions{.tls = false});
  plain.otherwise(Reply::json(kBalance));
  GatewayOptions o = options_for(plain);
  // A plain HTTP origin fails before any connection is opened, so the bearer key does not travel
  // unencrypted. An origin that does not parse gives the same code.
  EXPECT_EQ(code_of(fetch_key_usage(kKey, o)), "NETWORK_UNAVAILABLE");
  EXPECT_EQ(plain.connection_count(), 0u);
  o.origin = "not a url";
  EXPECT_EQ(code_of(fetch_key_usage(kKey, o)), "NETWORK_UNAVAILABLE");
}

TEST(SiteHttp, DefaultOriginIsTheBuiltInRelay) {
  EXPECT_EQ(GatewayOptions{}.origin, ORTAVI_RELAY_ORIGIN);
  auto g = HttpGateway::make();
  ASSERT_TRUE(g.ok());
  auto key = Secret::make(std::string(kKey));
  // Building the request sends nothing, so the default origin can be inspected without contacting
  // it. The header checks go by position: the sensitive one first, then Accept.
  auto req = g->request(*key);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->url, std::string(ORTAVI_RELAY_ORIGIN) + "/api/usage/token/");
  ASSERT_EQ(req->headers.size(), 2u);
  EXPECT_TRUE(req->headers[0].sensitive);
  EXPECT_EQ(req->headers[1].name, "Accept");
}

TEST(SiteHttp, BadClientOptionsAreNetworkUnavailable) {
  GatewayOptions o;
  o.client.extra_ca_pem = "not a certificate";
  auto g = HttpGateway::make(o);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().code, "NETWORK_UNAVAILABLE");
  EXPECT_EQ(g.error().message, "无法初始化安全 HTTPS 客户端。");
  EXPECT_TRUE(g.error().retryable);
  // The origin is still the built-in one here, so the test depends on client setup failing before
  // a request goes out.
  EXPECT_EQ(code_of(fetch_key_usage(kKey, o)), "NETWORK_UNAVAILABLE");
}

}  // namespace
}  // namespace ortavi_infrastructure::site
