// Synchronous HTTPS client for worker-pool jobs (libcurl underneath).
//
//   auto client = http::Client::create({.total_timeout = 15s, .connect_timeout = 5s});
//   http::Request req{.url = origin + "/api/usage/token/"};
//   req.headers.push_back(http::bearer(key));
//   auto resp = client->send(req);           // returns once the head is in
//   if (!resp) ...resp.error().kind...
//   if (resp->status() / 100 != 2) ...       // 3xx come back as they are
//   if (resp->announced_over(64 * 1024)) ... // refuse before any body byte
//   auto body = resp->read_body(64 * 1024);  // error too_large past the cap
//
// Rules that always hold:
// - https only, unless a request allows plain http to loopback hosts (or
//   to one exact origin);
// - no redirect is ever followed;
// - server certificates are checked against the built-in root authorities
//   (ca_bundle.hpp, parsed once per process) plus only what
//   ClientOptions::extra_ca_pem adds; the system's trust store is not read;
// - proxies come from the proxy variables (proxy.hpp); loopback targets
//   never go through a proxy, and an https request's headers never reach
//   the proxy that tunnels it;
// - header values marked sensitive (bearer() always) never appear in an
//   error, and our copies of them are wiped when released;
// - every socket is close-on-exec.
// A Client is immutable and may be shared by any number of threads; a
// Response belongs to the thread that received it.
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
#include <variant>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/proxy.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_platform::http {

enum class ErrorKind {
  invalid_request,  // malformed URL, header name or value, option
  refused_scheme,   // not https, or plain http that the request does not allow
  resolve_failed,   // host name not found
  connect_failed,   // no connection (refused, unreachable)
  proxy_failed,     // the proxy could not be reached or refused the tunnel
  tls,              // handshake failed or the certificate was not trusted
  timeout_connect,  // a limit ran out before the connection (TLS included) stood
  timeout_head,     // a limit ran out after connecting, before the response head
  timeout_body,     // a limit ran out while reading the body
  send_failed,      // the request could not be sent
  receive_failed,   // the connection broke or closed early
  protocol,         // the answer is not well-formed HTTP
  too_large,        // the body (announced or received) exceeds the cap
  aborted,          // the body sink refused more data
  internal,         // the transport failed in itself
};

// Stable lower-snake name of a kind ("timeout_head").
std::string_view kind_name(ErrorKind kind);

// A transport failure. `detail` is a fixed English description and never
// holds a header value, a body byte or a URL.
using Error = Failure<ErrorKind>;

// Any of the three time-outs.
bool is_timeout(const Error& error);
// "kind: detail"
std::string describe(const Error& error);

// The value of an operation or its transport failure.
template <class T>
using Outcome = ortavi_platform::Outcome<T, ErrorKind>;

enum class Method { get, post };

// One request header. A sensitive value is wiped when the header is
// released and is never shown.
struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;

  Header() = default;
  Header(std::string n, std::string v, bool s = false) : name(std::move(n)), value(std::move(v)), sensitive(s) {}
  Header(const Header&) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(const Header&);
  Header& operator=(Header&&) noexcept;
  ~Header();
};

// "Authorization: Bearer <token>", marked sensitive.
Header bearer(std::string_view token);
// Any header, marked sensitive (e.g. "x-api-key").
Header sensitive_header(std::string name, std::string_view value);

enum class PlainHttp {
  refused,   // https only
  loopback,  // plain http also to localhost, 127.0.0.0/8 and ::1
};

struct Request {
  Method method = Method::get;
  std::string url{};              // absolute, as a URL parser serialised it
  std::vector<Header> headers{};  // sent as given, in order
  std::string body{};             // POST: sent as is (set Content-Type yourself)
  // Override the client's limits for this request.
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Abort when no byte arrives for this long (a timeout kind), so a long
  // download needs no tight total limit. nullopt: no such limit.
  std::optional<std::chrono::seconds> stall_timeout{};
  // Abort (a timeout kind) once fewer than `bytes_per_second` arrived on
  // average over `window`, head included (curl's low-speed limit), so a
  // trickling server cannot hold a long download. nullopt: no such limit.
  struct LowSpeed {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds window{0};
  };
  std::optional<LowSpeed> low_speed{};
  PlainHttp plain_http = PlainHttp::refused;
  // Plain http allowed to exactly this origin ("http://host:port", port
  // written), for an update server configured at build time. Empty: none.
  std::string plain_http_origin{};
};

struct ClientOptions {
  // Whole exchange, the reading of the body included.
  std::chrono::milliseconds total_timeout{15000};
  // Until the connection (TLS handshake included) stands; nullopt: only the
  // total limit applies.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // PEM certificates trusted in addition to the built-in authorities (tests).
  std::string extra_ca_pem{};
  // Where the proxy variables are read (once, by create); empty: the
  // process environment.
  proxy::Environment environment{};
};

// A response body read up to a cap; wiped when released.
struct Body {
  std::string bytes;

  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();
};

class Transfer;

// An answer whose head has arrived; its body is read on demand.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // abandons an unread body

  int status() const;
  // The head's fields in order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // First field of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The announced Content-Length, or nullopt when none was announced.
  std::optional<std::uint64_t> content_length() const;
  // True when the announced length exceeds `cap`.
  bool announced_over(std::uint64_t cap) const;

  // Reads the whole body, keeping at most cap + 1 bytes: more than `cap`
  // bytes, announced or received, is too_large. A time-out while reading is
  // timeout_body. The body can be read once.
  Outcome<Body> read_body(std::size_t cap);
  // Hands the body to `sink` piece by piece (returning false aborts, kind
  // aborted) and answers the byte count; more than `cap` bytes is too_large.
  Outcome<std::uint64_t> stream_body(std::uint64_t cap, const std::function<bool(std::string_view)>& sink);

 private:
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  // Fails (invalid_request) on an unreadable extra_ca_pem, (internal) when
  // the transport cannot start.
  static Outcome<Client> create(ClientOptions options = {});

  // Sends the request and waits for the response head. The first send of a
  // client builds its trusted authorities; should they not load, every send
  // fails (internal).
  Outcome<Response> send(const Request& request) const;

  // The proxy settings read at creation.
  const proxy::Settings& proxy_settings() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

}  // namespace ortavi_platform::http
