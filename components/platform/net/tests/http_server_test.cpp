/*
 * Runs the loopback test server against a real HTTP client, so that other tests can lean on its
 * behaviour. Each test builds its own server, gives it a reply or a handler, and sends through a
 * client that trusts that server's CA. Checked are the two ways a server ends, stop() and
 * max_lifetime, and that the handler and the record both see what was sent.
 */
#include "ortavi_platform_testing/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ortavi_platform/http.hpp"

namespace ortavi_platform_testing {
namespace {

using namespace std::chrono_literals;
namespace http = ortavi_platform::http;

// The lookup reports every variable as unset, so a proxy configured on the machine can't divert
// these requests.
http::Client trusting(const TestServer& s, std::chrono::milliseconds total) {
  auto c =
      http::Client::create({.total_timeout = total, .extra_ca_pem = s.ca_pem(), .environment = [](std::string_view) {
                              return std::optional<std::string>();
                            }});
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

TEST(TestServer, StopEndsAStallAtOnce) {
  TestServer site;
  Reply r = Reply::text("late");
  // Longer than the client's 30s limit, so within the 3s checked below only stop() can end the
  // exchange.
  r.stall_before_head = 60s;
  site.on("/", r);
  const auto client = trusting(site, 30s);
  std::optional<http::ErrorKind> kind;
  std::thread caller([&] {
    auto resp = client.send(get(site.url("/")));
    if (!resp) kind = resp.error().kind;
  });
  // Without this wait, stop() could run before the request arrived and would not meet a stalled
  // reply.
  ASSERT_TRUE(site.wait_for_requests(1, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  site.stop();
  // The caller thread writes kind without a lock; it may be read only after the join.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(kind, http::ErrorKind::receive_failed);
}

TEST(TestServer, RefusesConnectionsAfterItsLifetime) {
  // Generous: under a loaded sanitizer build the first request alone can take seconds.
  const auto started = std::chrono::steady_clock::now();
  TestServer site(ServerOptions{.max_lifetime = 6s});
  site.on("/", Reply::text("alive"));
  const auto client = trusting(site, 5s);
  ASSERT_TRUE(client.send(get(site.url("/"))).ok());
  // A fixed point in time, so a slow first request doesn't lengthen the test.
  std::this_thread::sleep_until(started + 7s);
  auto late = client.send(get(site.url("/")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, http::ErrorKind::connect_failed) << http::describe(late.error());
  EXPECT_EQ(site.request_count(), 1u);
}

TEST(TestServer, HandlerSeesTheRecordedRequest) {
  TestServer site;
  site.handle([](const RecordedRequest& req) {
    return Reply::json("{\"path\":\"" + req.path() + "\",\"n\":" + std::to_string(req.body.size()) + "}", 201)
        .with_header("X-Method", req.method);
  });
  const auto client = trusting(site, 5s);
  http::Request req = get(site.url("/a/b?c=d"));
  req.method = http::Method::post;
  req.body = "12345";
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), 201);
  EXPECT_EQ(resp->header("X-Method"), "POST");
  auto body = resp->read_body(100);
  ASSERT_TRUE(body.ok());
  // path() drops the query: /a/b?c=d gives /a/b. The n is the size of 12345.
  EXPECT_EQ(body->bytes, R"({"path":"/a/b","n":5})");
  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a/b?c=d");
  EXPECT_EQ(seen[0].path(), "/a/b");
  EXPECT_NE(seen[0].raw().find("POST /a/b?c=d"), std::string::npos);
}

}  // namespace
}  // namespace ortavi_platform_testing
