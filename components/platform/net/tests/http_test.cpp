/*
 * Checks the HTTP client against loopback servers that answer, stall, cut a body short or stay
 * silent on demand. A typical test scripts a TestServer, makes a client with client_for, sends a
 * request, then compares the client's result with what the server or the trap proxy recorded. A
 * failure can surface in two places: send() reports what goes wrong up to the response head,
 * read_body and stream_body what goes wrong after it, and the error kind tells the phases apart.
 * Time limits are chosen far apart, so that the elapsed time shows which of them ended an
 * exchange.
 */
#include "ortavi_platform/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "ortavi_platform/ca_bundle.hpp"
#include "ortavi_platform_testing/http_server.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_platform::http {
namespace {

using namespace std::chrono_literals;
using ortavi_platform_testing::RecordedRequest;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::ServerOptions;
using ortavi_platform_testing::TestCertificates;
using ortavi_platform_testing::TestServer;
using ortavi_platform_testing::TrapProxy;

// A distinctive marker that tests look for in recorded requests and error texts. The error test
// searches for a fragment of it, so a shortened copy would be caught too.
constexpr const char* kSecret = "sk-Corvana-SECRET-7f3a9c";

// The returned lookup owns its map, so it stays valid after the caller's variables are gone. Names
// match exactly, which keeps https_proxy and HTTPS_PROXY apart, and a missing name gives nullopt
// rather than an empty value.
proxy::Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A client that trusts the test CA and sees no proxy variables.
Client client_for(const std::string& ca_pem, ClientOptions o = {}) {
  // Replaces any extra_ca_pem already in the options. An environment set by the caller is kept,
  // which is how the proxy tests pass theirs.
  o.extra_ca_pem = ca_pem;
  if (!o.environment) o.environment = env_of({});
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : describe(c.error()));
  return std::move(c).value();
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Uses the steady clock, so a change of the system time can't upset the limits checked with it.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Http, GetWithBearerReadsStatusHeadersAndBody) {
  TestServer site;
  site.on("/api/usage/token/", Reply::json(R"({"code":true})").with_header("X-Request-Id", "r-1"));
  const Client client = client_for(site.ca_pem());
  Request req = get(site.url("/api/usage/token/"));
  req.headers.push_back(bearer(kSecret));
  req.headers.emplace_back("Accept", "application/json");

  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  EXPECT_EQ(resp->status(), 200);
  // The server sent X-Request-Id; the lookup has to ignore case.
  EXPECT_EQ(resp->header("x-request-id"), "r-1");
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_EQ(resp->content_length(), 13u);
  // The body is 13 bytes long and the comparison is strict: 13 is not over 13, but it is over 12.
  EXPECT_FALSE(resp->announced_over(13));
  EXPECT_TRUE(resp->announced_over(12));
  auto body = resp->read_body(64 * 1024);
  ASSERT_TRUE(body.ok()) << describe(body.error());
  EXPECT_EQ(body->bytes, R"({"code":true})");

  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/usage/token/");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // Headers the caller didn't ask for must stay off the wire. An Accept-Encoding, for one, would
  // invite a compressed body in place of the plain bytes expected above.
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(Http, PostSendsTheExactBodyBytes) {
  TestServer site;
  site.on("/v1/responses", Reply::json("{}"));
  const Client client = client_for(site.ca_pem());
  // Holds non-ASCII bytes and a NUL in the middle. The size comes from sizeof less the closing
  // NUL, since a length found by strlen would lose the tail.
  static const char kSmall[] = "{\"input\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\0tail";
  const std::string small(kSmall, sizeof kSmall - 1);
  const std::string large(2 * 1024 * 1024 + 3, 'z');  // past curl's Expect threshold
  // Each size has its own risk: the small one could be cut at its NUL, the large one could draw an
  // Expect header, and the empty one could lose its length or turn into another method.
  for (const std::string& payload : {small, large, std::string()}) {
    Request req;
    req.method = Method::post;
    req.url = site.url("/v1/responses?q=1");
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.push_back(sensitive_header("x-api-key", kSecret));
    req.body = payload;
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << describe(resp.error());
    EXPECT_EQ(resp->status(), 200);
  }
  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses?q=1");
  EXPECT_EQ(seen[0].body, small);
  EXPECT_EQ(seen[1].body, large);
  EXPECT_EQ(seen[2].body, "");
  // An empty POST must still announce its length, so the server knows that no body follows.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-api-key"), kSecret);
    EXPECT_FALSE(r.header("Expect"));
  }
}

TEST(Http, PostWithoutContentTypeSendsNone) {
  TestServer site;
  const Client client = client_for(site.ca_pem());
  Request req;
  req.method = Method::post;
  // Nothing is registered for this path: the server answers 404 but still records the request,
  // which is all this test needs.
  req.url = site.url("/x");
  req.body = "a=b";
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status(), 404);
  // By default libcurl labels a POST body as application/x-www-form-urlencoded. The client has to
  // suppress that, or a body of another type would go out mislabelled.
  EXPECT_FALSE(site.requests().at(0).header("Content-Type"));
}

// An ok() result means that the exchange worked, not that the server agreed. Callers must look at
// status() themselves, and can still read the body that explains an error.
TEST(Http, ErrorStatusesComeBackWithTheirBodies) {
  TestServer site;
  for (int status : {201, 204, 401, 403, 404, 429, 500, 503}) {
    site.on("/s" + std::to_string(status), Reply::text(status == 204 ? "" : "body", status));
  }
  const Client client = client_for(site.ca_pem());
  for (int status : {201, 204, 401, 403, 404, 429, 500, 503}) {
    auto resp = client.send(get(site.url("/s" + std::to_string(status))));
    ASSERT_TRUE(resp.ok()) << status << " " << describe(resp.error());
    EXPECT_EQ(resp->status(), status);
    auto body = resp->read_body(100);
    ASSERT_TRUE(body.ok()) << status;
    // A 204 has no body by definition, so reading it must succeed with nothing instead of waiting
    // for bytes.
    EXPECT_EQ(body->bytes, status == 204 ? "" : "body");
  }
}

TEST(Http, RedirectsAreNeverFollowed) {
  // A second server with its own counters, so that a followed redirect would leave a trace.
  // Following one would carry the bearer header to another origin.
  TestServer target;
  TestServer site;
  for (int status : {301, 302, 303, 307, 308}) {
    site.on("/r" + std::to_string(status), Reply::redirect(target.url("/stolen"), status));
  }
  const Client client = client_for(site.ca_pem());
  for (int status : {301, 302, 303, 307, 308}) {
    Request req = get(site.url("/r" + std::to_string(status)));
    req.headers.push_back(bearer(kSecret));
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << describe(resp.error());
    EXPECT_EQ(resp->status(), status);
    EXPECT_EQ(resp->header("Location"), target.url("/stolen"));
    auto body = resp->read_body(1024);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->bytes, "moved");
  }
  EXPECT_EQ(site.request_count(), 5u);
  // Stricter than the request count: a client that only connected, without sending anything, would
  // show here.
  EXPECT_EQ(target.connection_count(), 0u);
  EXPECT_EQ(target.request_count(), 0u);
}

TEST(Http, BodyCapIsExactInEveryFraming) {
  constexpr std::size_t cap = 65536;
  TestServer site;
  // The three ways an HTTP/1.1 body can end: after its announced length, when the connection
  // closes, or with a last chunk. Only the first tells the size ahead; in the others an excess
  // shows only while the bytes are counted.
  struct Framing {
    const char* name;
    bool no_length;
    bool chunked;
  };
  const Framing framings[] = {{"length", false, false}, {"close", true, false}, {"chunked", false, true}};
  for (const auto& f : framings) {
    // The cap itself is still allowed: 65536 bytes pass and 65537 are too_large. The largest size
    // goes over by more than a single byte.
    for (std::size_t size : {cap - 1, cap, cap + 1, cap + 4096}) {
      Reply r = Reply::text(std::string(size, 'b'));
      r.no_length = f.no_length;
      r.chunked = f.chunked;
      site.on("/" + std::string(f.name) + std::to_string(size), r);
    }
  }
  const Client client = client_for(site.ca_pem());
  for (const auto& f : framings) {
    for (std::size_t size : {cap - 1, cap, cap + 1, cap + 4096}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size));
      auto resp = client.send(get(site.url("/" + std::string(f.name) + std::to_string(size))));
      ASSERT_TRUE(resp.ok()) << describe(resp.error());
      // Only the length framing may report a content length. For the other two the value must be
      // absent, not zero.
      EXPECT_EQ(resp->content_length().has_value(), !f.no_length && !f.chunked);
      auto body = resp->read_body(cap);
      if (size <= cap) {
        ASSERT_TRUE(body.ok()) << describe(body.error());
        EXPECT_EQ(body->bytes.size(), size);
      } else {
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error().kind, ErrorKind::too_large);
      }
    }
  }
}

TEST(Http, StreamingStopsAtTheCapWithoutTakingMore) {
  TestServer site;
  Reply big = Reply::text(std::string(8 * 1024 * 1024, 'q'));
  // With no length announced, the client can't refuse the reply from its head and has to stop in
  // the middle of the stream.
  big.no_length = true;
  site.on("/big", big);
  const Client client = client_for(site.ca_pem());
  auto resp = client.send(get(site.url("/big")));
  ASSERT_TRUE(resp.ok());
  std::uint64_t delivered = 0;
  auto n = resp->stream_body(100000, [&](std::string_view piece) {
    delivered += piece.size();
    return true;
  });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, ErrorKind::too_large);
  // A piece from the network may straddle the cap. The callback must never be handed bytes beyond
  // it, even though the call as a whole fails.
  EXPECT_LE(delivered, 100000u);

  // A reader may stop on its own.
  auto again = client.send(get(site.url("/big")));
  ASSERT_TRUE(again.ok());
  // The cap of 1 GiB is far above the 8 MiB body, so only the callback's false can end this read.
  // That gets a kind of its own, so a caller can tell its own stop from a failure.
  auto stopped = again->stream_body(1u << 30, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::aborted);
}

TEST(Http, AnnouncedLengthOverTheCapIsRefusedBeforeTheStalledBody) {
  TestServer site;
  Reply r = Reply::json("{");
  // Promises 10 MiB, sends one byte and then falls silent for 20s. A client that waited for the
  // body would run into its 15s limit, so a refusal within 5s must come from the announced length
  // alone.
  r.announced_length = 10 * 1024 * 1024;
  r.stall_after_bytes = 1;
  r.stall_for = 20s;
  site.on("/huge", r);
  const Client client = client_for(site.ca_pem(), {.total_timeout = 15s});
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = client.send(get(site.url("/huge")));
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  EXPECT_EQ(resp->content_length(), 10u * 1024 * 1024);
  // The head is still delivered normally, so a caller can check the announced size before it asks
  // for the body.
  EXPECT_TRUE(resp->announced_over(65536));
  auto body = resp->read_body(65536);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, ErrorKind::too_large);
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(Http, StallBeforeTheHeadIsATimeoutBeforeTheHead) {
  TestServer site;
  Reply r = Reply::json("{}");
  r.stall_before_head = 20s;
  site.on("/slow", r);
  // The total limit is the shorter one here, so it ends the exchange although connecting went
  // well. The error kind follows the phase that was reached, not the option that expired.
  const Client client = client_for(site.ca_pem(), {.total_timeout = 1500ms, .connect_timeout = 5s});
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = client.send(get(site.url("/slow")));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::timeout_head) << describe(resp.error());
  EXPECT_TRUE(is_timeout(resp.error()));
  EXPECT_LT(seconds_since(t0), 5.0);
  // The request did arrive, so the time ran out while waiting for the answer, and the client did
  // not send it again after the timeout.
  EXPECT_EQ(site.request_count(), 1u);
}

TEST(Http, AStallLimitEndsSilenceButNotAShortPause) {
  TestServer site;
  Reply head = Reply::json("{}");
  head.stall_before_head = 20s;
  site.on("/head", head);
  Reply body = Reply::json(std::string(5000, 'a'));
  body.stall_after_bytes = 100;
  body.stall_for = 20s;
  site.on("/body", body);
  // A pause shorter than the limit is no stall.
  Reply slow = Reply::json(std::string(3000, 'b'));
  // 700ms of silence against a limit of 1s. The limit measures each silence, so this reply has to
  // arrive whole.
  slow.stall_after_bytes = 1000;
  slow.stall_for = 700ms;
  site.on("/slow", slow);
  // So long that it can't be what ends an exchange within the 6s checked below; that leaves the
  // stall limit.
  const Client client = client_for(site.ca_pem(), {.total_timeout = 60s});
  for (const auto& [path, kind] :
       {std::pair{"/head", ErrorKind::timeout_head}, std::pair{"/body", ErrorKind::timeout_body}}) {
    Request req = get(site.url(path));
    req.stall_timeout = 1s;
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = client.send(req);
    // The silence before the head fails in send(), the one in the body in read_body. Both errors
    // are gathered here, so that one check of the kind serves both paths.
    std::optional<Error> err;
    if (!resp.ok()) {
      err = resp.error();
    } else {
      auto b = resp->read_body(1 << 20);
      if (!b.ok()) err = b.error();
    }
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->kind, kind) << path << " " << describe(*err);
    EXPECT_LT(seconds_since(t0), 6.0) << path;
  }
  Request req = get(site.url("/slow"));
  req.stall_timeout = 1s;
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  auto b = resp->read_body(1 << 20);
  ASSERT_TRUE(b.ok()) << describe(b.error());
  EXPECT_EQ(b->bytes.size(), 3000u);
  // Zero is refused rather than read as no limit; nullopt is the way to switch the limit off.
  req.stall_timeout = 0s;
  EXPECT_EQ(client.send(req).error().kind, ErrorKind::invalid_request);
  // Cleared first, so that the refusals below can only come from low_speed.
  req.stall_timeout = std::nullopt;
  // Both halves of the floor must be positive: a rate of 0 with 1s is refused, and so is a rate of
  // 1024 with 0s.
  for (Request::LowSpeed floor : {Request::LowSpeed{0, 1s}, Request::LowSpeed{1024, 0s}}) {
    req.low_speed = floor;
    EXPECT_EQ(client.send(req).error().kind, ErrorKind::invalid_request);
  }
}

TEST(Http, StallInTheBodyIsATimeoutWhileReading) {
  TestServer site;
  // Both framings are tried, as a chunked body is read by other rules than one of known length,
  // and a stall in either must give the same kind.
  for (bool chunked : {false, true}) {
    Reply r = Reply::json(std::string(5000, 'a'));
    r.chunked = chunked;
    r.stall_after_bytes = 100;
    r.stall_for = 20s;
    site.on(chunked ? "/chunked" : "/plain", r);
  }
  // The per-request limit overrides the client's.
  const Client client = client_for(site.ca_pem(), {.total_timeout = 30s});
  for (const char* path : {"/plain", "/chunked"}) {
    Request req = get(site.url(path));
    // The limit spans the whole exchange: the head arrives at once, and what is left of the 1500ms
    // goes on running during read_body.
    req.total_timeout = 1500ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << path << " " << describe(resp.error());
    EXPECT_EQ(resp->status(), 200);
    auto body = resp->read_body(65536);
    ASSERT_FALSE(body.ok()) << path;
    EXPECT_EQ(body.error().kind, ErrorKind::timeout_body) << describe(body.error());
    EXPECT_LT(seconds_since(t0), 5.0);
  }
}

TEST(Http, SilentServerIsAConnectTimeout) {
  TestServer silent(ServerOptions{.silent = true});
  // The connect limit is far below the total of 10s, so the kind and the elapsed time both show
  // which of the two ended the attempt.
  const Client client = client_for(silent.ca_pem(), {.total_timeout = 10s, .connect_timeout = 300ms});
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = client.send(get(silent.url("/")));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::timeout_connect) << describe(resp.error());
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(Http, ClosedPortIsAConnectFailureNotATimeout) {
  std::string url;
  {
    // Built and destroyed at once to obtain a port that was just in use and on which nothing
    // listens any more.
    TestServer gone;
    url = gone.url("/");
  }
  // The server is gone by now, so the CA comes from the shared certificates. The refused
  // connection ends the attempt before any certificate is looked at.
  const Client client = client_for(TestCertificates::shared().ca_pem, {.total_timeout = 5s});
  auto resp = client.send(get(url));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::connect_failed) << describe(resp.error());
  EXPECT_FALSE(is_timeout(resp.error()));
}

TEST(Http, BodyShorterThanAnnouncedIsAReadFailure) {
  TestServer site;
  Reply r = Reply::text("short");
  // The server sends 5 bytes of the promised 100. Unless the client reports that, a cut-off body
  // would pass for a complete one.
  r.announced_length = 100;
  site.on("/short", r);
  const Client client = client_for(site.ca_pem());
  auto resp = client.send(get(site.url("/short")));
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  EXPECT_EQ(resp->content_length(), 100u);
  auto body = resp->read_body(1000);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, ErrorKind::receive_failed) << describe(body.error());
}

TEST(Http, CertificateOfAnUnknownAuthorityIsRefused) {
  // The server takes this by pointer, so it is declared first and is destroyed only after the
  // server.
  const TestCertificates other = TestCertificates::generate("Unknown Test CA");
  TestServer stranger(ServerOptions{.certificates = &other});
  stranger.on("/", Reply::text("hello"));

  // Trusting another CA, or only the built-in ones: refused.
  for (const std::string& extra : {TestCertificates::shared().ca_pem, std::string()}) {
    ClientOptions o;
    o.extra_ca_pem = extra;
    o.environment = env_of({});
    auto client = Client::create(o);
    ASSERT_TRUE(client.ok());
    auto resp = client->send(get(stranger.url("/")));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind, ErrorKind::tls) << describe(resp.error());
  }
  // The handshake fails before any request is written, so no header has reached the unknown
  // server. Connections are not counted here, because TCP itself does connect.
  EXPECT_EQ(stranger.request_count(), 0u);

  // Its own CA, given explicitly: accepted, by address and by name.
  const Client trusting = client_for(other.ca_pem);
  for (const std::string& url : {stranger.url("/"), stranger.localhost_url("/")}) {
    auto resp = trusting.send(get(url));
    ASSERT_TRUE(resp.ok()) << url << " " << describe(resp.error());
    EXPECT_EQ(resp->status(), 200);
  }
}

TEST(Http, SystemTrustStoreIsNeverConsulted) {
  TestServer site;
  site.on("/", Reply::text("hello"));
  ortavi_platform_testing::TempDir dir;
  // The variables below name the very CA that signed the site, so a client that consulted them
  // would succeed. That makes the refusal at the end meaningful.
  const auto ca_file = dir.write("ca.pem", site.ca_pem());
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", ca_file.c_str(), 1);
  // Created while the variables are set, and they stay set through send(), since a client might
  // load authorities at either step.
  auto client = Client::create({.environment = env_of({})});
  ASSERT_TRUE(client.ok());
  auto resp = client->send(get(site.url("/")));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  // Checked only after the variables are unset: a failing ASSERT returns at once and would leave
  // them set for the later tests in this process.
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::tls);
}

TEST(Http, ExtraCaMustParse) {
  for (const std::string& pem :
       {std::string("not a certificate"), std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        TestCertificates::shared().ca_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    // The inputs are text without a PEM block, a block that holds no certificate, and a good
    // certificate followed by a broken one. The last shows that a partly usable bundle is refused
    // as a whole. The error comes from create(), not from a later send().
    auto client = Client::create({.extra_ca_pem = pem});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind, ErrorKind::invalid_request);
  }
}

TEST(Http, BuiltInAuthoritiesAreEmbedded) {
  // A lower bound, so that an empty or badly truncated bundle fails even if its count agrees with
  // its contents.
  EXPECT_GT(ca_bundle::count(), 50u);
  const std::string pem(ca_bundle::pem());
  // The BIO reads from the string's memory without copying it, so pem has to outlive the loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t parsed = 0;
  // The loop ends at the first block that can't be read. A damaged certificate in the middle
  // therefore leaves parsed below count(). Each certificate returned belongs to the caller and is
  // freed here.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++parsed;
  }
  BIO_free(bio);
  EXPECT_EQ(parsed, ca_bundle::count());
}

TEST(Http, PlainHttpOnlyWhenAllowedAndLoopback) {
  TestServer plain(ServerOptions{.tls = false});
  plain.on("/", Reply::text("plain"));
  TestServer plain6(ServerOptions{.tls = false, .ipv6 = true});
  plain6.on("/", Reply::text("plain6"));
  const Client client = client_for("");

  // Refused by default, before any connection.
  for (const std::string& url : {plain.url("/"), plain.localhost_url("/"), plain6.url("/")}) {
    auto resp = client.send(get(url));
    ASSERT_FALSE(resp.ok()) << url;
    EXPECT_EQ(resp.error().kind, ErrorKind::refused_scheme);
  }
  // Refusing the scheme must cost no connection at all, so the counters show that the check comes
  // before any network step.
  EXPECT_EQ(plain.connection_count(), 0u);
  EXPECT_EQ(plain6.connection_count(), 0u);

  // Allowed to loopback.
  for (const std::string& url : {plain.url("/"), plain.localhost_url("/"), plain6.url("/")}) {
    Request req = get(url);
    // The permission is given per request. The same client refused these URLs a moment ago.
    req.plain_http = PlainHttp::loopback;
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << url << " " << describe(resp.error());
    EXPECT_EQ(resp->status(), 200);
  }

  // Never to another host, even when allowed for loopback; never another scheme.
  for (const char* url : {"http://corvana-test.invalid/", "http://localhost.corvana-test.invalid/", "ftp://127.0.0.1/",
                          "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    // The name that begins with localhost catches a mere prefix comparison, and the ftp and gopher
    // URLs show that a loopback host doesn't open other schemes. Names under .invalid never
    // resolve, so the kind also shows that the refusal comes before any lookup.
    Request req = get(url);
    req.plain_http = PlainHttp::loopback;
    auto resp = client.send(req);
    ASSERT_FALSE(resp.ok()) << url;
    EXPECT_EQ(resp.error().kind, ErrorKind::refused_scheme) << url;
  }
}

TEST(Http, PlainHttpToOneExactOrigin) {
  TestServer plain(ServerOptions{.tls = false});
  plain.on("/ortavi/latest.json", Reply::json("{}"));
  const Client client = client_for("");
  // Scheme, host and port without a path. The permission covers the origin, while the request asks
  // for a path below it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(plain.port());

  Request req = get(plain.url("/ortavi/latest.json"));
  req.plain_http_origin = origin;
  auto ok = client.send(req);
  ASSERT_TRUE(ok.ok()) << describe(ok.error());
  EXPECT_EQ(ok->status(), 200);

  // Each entry differs from the request in one part: the port, the host, then the scheme. The
  // second host is a loopback address too, so being loopback does not replace an exact match.
  for (const std::string& other : {"http://127.0.0.1:" + std::to_string(plain.port() + 1),
                                   std::string("http://127.0.0.2:") + std::to_string(plain.port()),
                                   "https://127.0.0.1:" + std::to_string(plain.port())}) {
    req.plain_http_origin = other;
    auto refused = client.send(req);
    ASSERT_FALSE(refused.ok()) << other;
    EXPECT_EQ(refused.error().kind, ErrorKind::refused_scheme);
  }
  // Only the first request arrived; the refused ones never reached the server.
  EXPECT_EQ(plain.request_count(), 1u);
}

TEST(Http, LoopbackTargetsBypassEveryProxy) {
  TrapProxy trap;
  TestServer site;
  site.on("/", Reply::text("direct"));
  TestServer plain(ServerOptions{.tls = false});
  plain.on("/", Reply::text("direct"));
  // One variable at a time, so that a spelling which does divert loopback traffic is named in the
  // trace and not hidden by another.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(var);
    // The environment goes in with the client's options, so each variable needs a client of its
    // own.
    const Client client = client_for(site.ca_pem(), {.environment = env_of({{var, trap.url()}})});
    for (const std::string& url : {site.url("/"), site.localhost_url("/"), plain.url("/")}) {
      Request req = get(url);
      req.plain_http = PlainHttp::loopback;
      auto resp = client.send(req);
      ASSERT_TRUE(resp.ok()) << url << " " << describe(resp.error());
      EXPECT_EQ(resp->status(), 200);
    }
  }
  EXPECT_FALSE(trap.contacted());
}

TEST(Http, OtherHostsGoThroughTheProxyWithoutOurHeaders) {
  TrapProxy trap;
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    const Client client = client_for("", {.environment = env_of({{var, trap.url()}})});
    // Makes sure the variable was picked up at all. ALL_PROXY may fill another field than the two
    // https spellings, so either field will do.
    EXPECT_EQ(client.proxy_settings().https.empty() && client.proxy_settings().all.empty(), false);
    // This name never resolves, so the client must leave the lookup to the proxy. Looking it up
    // locally would end the attempt before the proxy saw it.
    Request req = get("https://corvana-test.invalid/api/usage/token/");
    req.headers.push_back(bearer(kSecret));
    auto resp = client.send(req);
    ASSERT_FALSE(resp.ok()) << var;
    EXPECT_EQ(resp.error().kind, ErrorKind::proxy_failed) << describe(resp.error());
  }
  const auto seen = trap.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    // The URL has no port; CONNECT needs one, and https supplies 443.
    EXPECT_EQ(r.target, "corvana-test.invalid:443");
    // Our headers belong inside the tunnel, which the trap never opens. The raw text is searched,
    // so the value would be found under any header name.
    EXPECT_EQ(r.raw().find(kSecret), std::string::npos);
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST(Http, UnreachableProxyIsAProxyFailure) {
  std::string closed;
  {
    TestServer gone(ServerOptions{.tls = false});
    // The same closed-port device as above, this time used as the proxy's address.
    closed = gone.origin();
  }
  const Client client = client_for("", {.environment = env_of({{"ALL_PROXY", closed}})});
  auto resp = client.send(get("https://corvana-test.invalid/"));
  ASSERT_FALSE(resp.ok());
  // The cause is a refused connection, as with a closed target port, but the kind must point to
  // the proxy and not to the site.
  EXPECT_EQ(resp.error().kind, ErrorKind::proxy_failed) << describe(resp.error());
}

TEST(Http, UpperCaseHttpProxyIsHonoured) {
  TrapProxy trap;
  // libcurl itself ignores HTTP_PROXY in upper case, because a CGI server would fill it from a
  // request header. The client has to read the variable and pass the proxy on.
  const Client client = client_for("", {.environment = env_of({{"HTTP_PROXY", trap.url()}})});
  Request req = get("http://update.corvana-test.invalid:18009/ortavi/latest.json");
  req.plain_http_origin = "http://update.corvana-test.invalid:18009";
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  // Plain HTTP needs no tunnel, so the proxy's answer comes back as an ordinary response. The same
  // refusal of a CONNECT is a proxy_failed error.
  EXPECT_EQ(resp->status(), 403);  // the trap's own refusal
  const auto seen = trap.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // A proxy receives the full URL in the request line, where a server gets only the path.
  EXPECT_EQ(seen[0].target, "http://update.corvana-test.invalid:18009/ortavi/latest.json");
}

TEST(Http, SensitiveValuesNeverAppearInErrors) {
  TestServer site;
  Reply slow_head = Reply::json("{}");
  slow_head.stall_before_head = 20s;
  site.on("/slow-head", slow_head);
  Reply slow_body = Reply::json(std::string(1000, 'x'));
  slow_body.stall_after_bytes = 10;
  slow_body.stall_for = 20s;
  site.on("/slow-body", slow_body);
  site.on("/big", Reply::json(std::string(5000, 'x')));
  const TestCertificates other = TestCertificates::generate("Other CA");
  TestServer stranger(ServerOptions{.certificates = &other});
  TrapProxy trap;
  std::string closed_url;
  {
    TestServer gone;
    closed_url = gone.url("/");
  }

  // A short limit, so that both stalls end soon. The proxied client keeps its default, because the
  // trap answers by itself.
  const Client client = client_for(site.ca_pem(), {.total_timeout = 1500ms});
  const Client proxied = client_for(site.ca_pem(), {.environment = env_of({{"HTTPS_PROXY", trap.url()}})});
  std::vector<Error> errors;
  // Puts the secret into two headers, then keeps the error of whichever step fails, send() or
  // read_body. An attempt that succeeds adds nothing, which the count of errors below would
  // reveal.
  auto attempt = [&](const Client& c, Request req, std::optional<std::size_t> cap) {
    req.headers.push_back(bearer(kSecret));
    req.headers.push_back(sensitive_header("x-api-key", kSecret));
    auto resp = c.send(req);
    if (!resp) {
      errors.push_back(resp.error());
      return;
    }
    auto body = resp->read_body(cap.value_or(1u << 20));
    if (!body) errors.push_back(body.error());
  };
  attempt(client, get(site.url("/slow-head")), {});
  attempt(client, get(site.url("/slow-body")), {});
  // A cap of 100 against a body of 5000 bytes gives the too_large case.
  attempt(client, get(site.url("/big")), 100);
  attempt(client, get(stranger.url("/")), {});
  attempt(client, get(closed_url), {});
  // Here the secret is in the URL, so an error that quoted the refused address would expose it.
  // Plain HTTP is not allowed on this request, so nothing is sent.
  attempt(client, get(std::string("http://127.0.0.1:1/?k=") + kSecret), {});
  attempt(proxied, get("https://corvana-test.invalid/"), {});
  Request bad = get(site.url("/"));
  // The line break would turn one header into two. The secret stands in the same value, so the
  // refusal must not quote what it refused.
  bad.headers.push_back(sensitive_header("x-token", std::string(kSecret) + "\r\nX-Injected: 1"));
  attempt(client, bad, {});

  ASSERT_EQ(errors.size(), 8u);
  std::set<ErrorKind> kinds;
  for (const Error& e : errors) {
    kinds.insert(e.kind);
    EXPECT_EQ(describe(e).find("SECRET"), std::string::npos) << describe(e);
    EXPECT_EQ(describe(e).find("Bearer"), std::string::npos) << describe(e);
    // The host of the proxied request must stay out of the text as well, not only the credentials.
    EXPECT_EQ(describe(e).find("corvana-test"), std::string::npos) << describe(e);
  }
  // Eight errors and eight different kinds: each attempt contributed one, so none of them failed
  // early for the reason meant for another.
  EXPECT_EQ(kinds, (std::set<ErrorKind>{ErrorKind::timeout_head, ErrorKind::timeout_body, ErrorKind::too_large,
                                        ErrorKind::tls, ErrorKind::connect_failed, ErrorKind::refused_scheme,
                                        ErrorKind::proxy_failed, ErrorKind::invalid_request}));
  // The injected header never left.
  for (const auto& r : site.requests()) EXPECT_FALSE(r.header("X-Injected"));
}

TEST(Http, MalformedRequestsAreRefusedBeforeSending) {
  TestServer site;
  const Client client = client_for(site.ca_pem());
  std::vector<Request> bad;
  bad.push_back(get("not a url"));
  bad.push_back(get(""));
  Request name = get(site.url("/"));
  // A space is not allowed in a header name, and the next case shows that an empty name isn't
  // either.
  name.headers.emplace_back("Bad Name", "v");
  bad.push_back(name);
  Request empty_name = get(site.url("/"));
  empty_name.headers.emplace_back("", "v");
  bad.push_back(empty_name);
  Request value = get(site.url("/"));
  // A bare line feed is enough to be refused; it need not follow a carriage return.
  value.headers.emplace_back("X-A", "line\nbreak");
  bad.push_back(value);
  Request zero = get(site.url("/"));
  // libcurl takes a timeout of 0 to mean no limit. Refusing it keeps a miscalculated limit from
  // turning into an endless wait.
  zero.total_timeout = 0ms;
  bad.push_back(zero);
  for (const auto& r : bad) {
    auto resp = client.send(r);
    ASSERT_FALSE(resp.ok()) << r.url;
    EXPECT_EQ(resp.error().kind, ErrorKind::invalid_request) << r.url;
  }
  // Counts connections, not requests, so even an attempt that broke off after connecting would
  // show.
  EXPECT_EQ(site.connection_count(), 0u);
  // The same rule holds for the client's default limit, and is applied when the client is made.
  auto bad_client = Client::create({.total_timeout = 0ms});
  ASSERT_FALSE(bad_client.ok());
}

TEST(Http, EmptyHeaderValueIsSentEmpty) {
  TestServer site;
  const Client client = client_for(site.ca_pem());
  Request req = get(site.url("/"));
  // Given a name and a colon with no value, libcurl drops the header instead of sending it. An
  // empty value needs the form that ends in a semicolon.
  req.headers.emplace_back("X-Empty", "");
  ASSERT_TRUE(client.send(req).ok());
  // The recorded value is present and empty, which differs from the nullopt of a header that never
  // came.
  EXPECT_EQ(site.requests().at(0).header("X-Empty"), "");
}

TEST(Http, Ipv6LoopbackOverTls) {
  // The plain IPv6 case above checks no certificate; this one runs the same kind of listener with
  // verification on.
  TestServer site(ServerOptions{.ipv6 = true});
  site.on("/", Reply::text("six"));
  const Client client = client_for(site.ca_pem());
  auto resp = client.send(get(site.url("/")));
  ASSERT_TRUE(resp.ok()) << describe(resp.error());
  auto body = resp->read_body(10);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->bytes, "six");
}

// The listing includes the descriptor that reads the directory. It is closed again on return, so a
// number in the set may no longer be open.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

TEST(Http, DescriptorsAreCloseOnExec) {
  TestServer site;
  Reply r = Reply::json(std::string(1000, 'x'));
  // The stall holds the exchange open after its head, so the connection's descriptors still exist
  // while they are inspected.
  r.stall_after_bytes = 10;
  r.stall_for = 20s;
  site.on("/stall", r);
  const Client client = client_for(site.ca_pem(), {.total_timeout = 10s});
  // Taken after the server and the client exist, so only what the exchange opens is checked. The
  // server runs in this process, so its side of the connection is included.
  const std::set<int> before = open_fds();
  auto resp = client.send(get(site.url("/stall")));
  ASSERT_TRUE(resp.ok());
  std::size_t checked = 0;
  for (int fd : open_fds()) {
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "fd " << fd << " "
                                     << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    ++checked;
  }
  // Without a minimum, the test would pass even if the loop had found nothing to check.
  EXPECT_GE(checked, 1u);  // at least the socket
}

// Parsing the built-in authorities takes tens of milliseconds, once per
// process; clients are made at start-up, before any window shows. Run in a
// fresh process of this program: in this one another test may have parsed them.
TEST(Http, AClientIsMadeAtOnceAndItsFirstExchangeLoadsTheAuthorities) {
  // The variable tells the two roles apart. The parent doesn't have it: it starts the program
  // again with this one test selected and only judges the exit status. The child has it, so it
  // skips this branch and measures instead of forking again.
  if (std::getenv("ORTAVI_HTTP_FRESH_PROCESS") == nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ORTAVI_HTTP_FRESH_PROCESS", "1", 1);
      ::execl("/proc/self/exe", "http_child",
              "--gtest_filter=Http.AClientIsMadeAtOnceAndItsFirstExchangeLoadsTheAuthorities",
              static_cast<char*>(nullptr));
      // Reached only if execl failed. The status fails the parent's check, and _exit skips the
      // exit handlers and buffered output copied from the parent.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's failed expectations reach the parent only this way, as a nonzero exit status.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  TestServer site;
  site.on("/", Reply::text("hello"));
  auto t0 = std::chrono::steady_clock::now();
  auto client = Client::create({.environment = env_of({})});
  const double made = seconds_since(t0);
  ASSERT_TRUE(client.ok());
  t0 = std::chrono::steady_clock::now();
  // The loopback site's authority is none of the built-in ones: refused, but
  // only after they were loaded to check it.
  auto resp = client->send(get(site.url("/")));
  const double first = seconds_since(t0);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::tls);
  std::printf("client made in %.2f ms, first exchange %.2f ms\n", made * 1000, first * 1000);
  // A ratio rather than a fixed time, so the speed of the machine matters little: a client made in
  // 2 ms needs a first exchange of more than 8 ms.
  EXPECT_LT(made * 4, first);
}

TEST(Http, OneClientServesManyThreads) {
  TestServer site;
  // Atomic because the handler may run for several connections at once.
  std::atomic<int> n{0};
  site.handle([&n](const RecordedRequest& req) {
    ++n;
    return Reply::text(req.target);
  });
  // All threads share this one const client without a lock, so send() must keep the state of each
  // exchange apart.
  const Client client = client_for(site.ca_pem());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Every request has its own path and the server echoes it, so a response handed to the
        // wrong thread shows as a mismatch.
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.send(get(site.url(path)));
        // A failure is not reported on the spot; it leaves the count below 8 x 4 = 32.
        if (!resp) continue;
        auto body = resp->read_body(100);
        if (body && body->bytes == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 32);
  // The server saw each request once, so no success came from a silent second try.
  EXPECT_EQ(n.load(), 32);
}

TEST(Http, BodyCanBeReadOnce) {
  TestServer site;
  site.on("/", Reply::text("once"));
  const Client client = client_for(site.ca_pem());
  auto resp = client.send(get(site.url("/")));
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(resp->read_body(10).ok());
  // The first call used the body up. The second must fail, because an empty success would look
  // like a reply without content.
  auto again = resp->read_body(10);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::invalid_request);
}

}  // namespace
}  // namespace ortavi_platform::http
