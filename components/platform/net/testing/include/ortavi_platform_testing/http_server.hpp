// Loopback HTTP(S) servers for tests: scripted answers, a record of every
// request, stalls, and a trap proxy.
//
//   TestServer site;                              // https on 127.0.0.1
//   site.on("/api/usage/token/", Reply::json(R"({"code":true})"));
//   ... client with extra_ca_pem = site.ca_pem(), request site.url("/api/usage/token/") ...
//   auto seen = site.requests();                  // method, target, headers, body
//
//   TestServer target;                            // a redirect must never reach it
//   site.on("/moved", Reply::redirect(target.url("/x")));
//   EXPECT_EQ(target.connection_count(), 0u);
//
// One request per connection (answers carry "Connection: close"). Every
// loop is bounded: sockets have 5-second read and write limits, a stall
// ends when the server stops, and the server stops by itself when its
// destructor runs or its lifetime (default 120 s) is over. SIGPIPE is
// ignored in the process once a server starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ortavi_platform_testing/test_certificates.hpp"

namespace ortavi_platform_testing {

struct RecordedRequest {
  std::string method;                                        // "GET", "POST", "CONNECT"...
  std::string target;                                        // as sent: path and query (absolute form through a proxy)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // exact bytes (chunked bodies decoded)

  // Path without the query.
  std::string path() const;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header line and the body, as one text (to look for leaks).
  std::string raw() const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length written instead of body.size() (say more or less than is sent).
  std::optional<std::uint64_t> announced_length;
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
  bool chunked = false;    // Transfer-Encoding: chunked
  // Wait this long after reading the request, before the head.
  std::chrono::milliseconds stall_before_head{0};
  // After the head and this many body bytes, wait `stall_for` before the rest.
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall_for{0};

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  Reply& with_header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  bool tls = true;
  bool ipv6 = false;                               // listen on ::1 instead of 127.0.0.1
  const TestCertificates* certificates = nullptr;  // null: TestCertificates::shared()
  // Accept connections but never answer (TLS handshake included): for
  // connect time-outs.
  bool silent = false;
  std::chrono::seconds max_lifetime{120};
  std::size_t max_connections = 512;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers for a path (query ignored); later calls replace earlier ones.
  void on(std::string path, Reply reply);
  // Answers for everything else (default: 404).
  void otherwise(Reply reply);
  // Decides every answer itself; routes set by on() are then ignored.
  void handle(Handler handler);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" ("http://...", "[::1]" as configured).
  std::string origin() const;
  std::string url(std::string_view path_and_query) const;
  // The same through the name "localhost".
  std::string localhost_url(std::string_view path_and_query) const;
  // The CA that signed this server's certificate.
  const std::string& ca_pem() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // TCP connections accepted so far, with or without a request.
  std::size_t connection_count() const;
  // Waits (at most `limit`) until `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

  // Stops accepting, ends stalls, closes connections, joins threads.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A plain-http listener standing in for a proxy: it records every contact
// and refuses with 403, so nothing passes through it.
class TrapProxy {
 public:
  TrapProxy();
  // "http://127.0.0.1:PORT"
  std::string url() const { return server_.origin(); }
  bool contacted() const { return server_.connection_count() > 0; }
  std::size_t connection_count() const { return server_.connection_count(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  TestServer server_;
};

}  // namespace ortavi_platform_testing
